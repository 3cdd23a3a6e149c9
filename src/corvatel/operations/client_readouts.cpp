// The read-outs of one client: its live WireGuard peer, its mark rules and
// traffic classes as the kernel holds them, and the profiles it connects
// with (WireGuard configuration text and QR code, IKEv2 profile).
//
// Nothing is cached and nothing changed. The network is copied out of the
// store under its read lock; the host programs run on that copy, with
// argument vectors, and where a listing needs filtering (the peer line, the
// rules of one client, one class) the filtering is done here rather than by
// a shell pipeline.
#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>

#include "base/address.h"
#include "base/encoding.h"
#include "base/pem.h"
#include "base/record_codec.h"
#include "base/qr_png.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/networks/clients.h"
#include "corvatel/host/host.h"
#include "corvatel/firewall/client_mark_comments.h"
#include "corvatel/firewall/mangle_listing.h"
#include "corvatel/ikev2/ikev2_conf.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/networks/networks.h"
#include "corvatel/system/system_settings.h"
#include "corvatel/shaping/traffic_control.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

namespace {

constexpr const char* kDumpKeys[] = {"endpoint",    "allowed_ips", "latest_handshake",
                                     "transfer_rx", "transfer_tx", "keepalive"};
// The namespace of the profiles' name-based identifiers: this panel's own,
// so that its identifiers are not those of another program's names.
constexpr unsigned char kProfileIdNamespace[16] = {0x52, 0x5c, 0xea, 0x26, 0x5b, 0xf3, 0x44, 0x24,
                                                   0x91, 0xbe, 0x8d, 0xbe, 0xb1, 0x3a, 0x23, 0x36};
constexpr int kQrImageSize = 500;

// `value` when above 0, else `fallback`.
int64_t OwnOrDefault(int64_t value, int64_t fallback) { return value > 0 ? value : fallback; }

// The prefix length of an address in prefix form; nullopt without a "/".
std::optional<std::string> PrefixLengthOf(std::string_view address) {
  size_t slash = address.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(address.substr(slash + 1));
}

std::string AddressLine(const Client& client, const Network& nw) {
  std::string line = "Address = " + client.IPv4.Text() + "/" + SubnetPrefixLen(nw.Address.Text());
  // A client of an IPv6 network without an address of its own would give
  // "/64" alone, which no WireGuard client accepts.
  std::optional<std::string> length6 = PrefixLengthOf(nw.AddressIPv6.Text());
  if (nw.IPv6 && length6 && !client.IPv6.empty()) line += "," + client.IPv6.Text() + "/" + *length6;
  return line;
}

std::string DNSLine(const Network& nw) {
  std::string line = "DNS = " + nw.DNS1.Text();
  if (!nw.DNS2.empty()) line += "," + nw.DNS2.Text();
  if (nw.IPv6) {
    if (!nw.DNS1IPv6.empty()) line += "," + nw.DNS1IPv6.Text();
    if (!nw.DNS2IPv6.empty()) line += "," + nw.DNS2IPv6.Text();
  }
  return line;
}

// With routes, the client reaches the network itself and the routed
// prefixes only; without, whatever the network or the settings allow,
// else everything.
std::string AllowedIPs(const Network& nw, const WireGuardSettings& settings) {
  if (nw.Routes.empty()) {
    if (!nw.WireGuard->AllowedIPs.empty()) return nw.WireGuard->AllowedIPs;
    if (!settings.AllowedIPs.empty()) return settings.AllowedIPs;
    return nw.IPv6 ? "0.0.0.0/0, ::/0" : "0.0.0.0/0";
  }
  std::string list = nw.Address.Network();
  if (nw.IPv6) {
    if (std::string prefix6 = nw.AddressIPv6.Network(); !prefix6.empty()) list += ", " + prefix6;
  }
  for (const NetworkRoute& route : nw.Routes) list += ", " + route.Destination;
  return list;
}

// The strongSwan app replaces a connection imported again under the same
// uuid and adds a second one under a new uuid. So the identifier is
// name-based (version 5: SHA-1 over the namespace and the name): the same
// for every download of one client of this server, another for another
// client. Client names are unique and hold no line break; a new server
// domain (a new server identity, on which the old connection fails anyway)
// gives new identifiers.
std::string ProfileId(const std::string& serverDomain, const ClientName& client) {
  std::string input(reinterpret_cast<const char*>(kProfileIdNamespace), sizeof kProfileIdNamespace);
  input += serverDomain + "\n" + client.Text();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 digest failed");
  }
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);  // version 5
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = LowerHex(digest, 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// The line of `tc -s class show` output naming `classId` ("class htb 1:5
// ...") with the two lines after it, each ending in "\n"; "" when the
// device has no such class.
std::string ClassBlock(const std::string& listing, const std::string& classId) {
  std::vector<std::string> lines = SplitString(listing, '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    auto fields = Fields(lines[i]);
    if (fields.size() < 3 || fields[0] != "class" || fields[2] != classId) continue;
    std::string block;
    for (size_t j = i; j < lines.size() && j < i + 3; ++j) block += lines[j] + "\n";
    return block;
  }
  return "";
}

}  // namespace

std::map<std::string, std::string> Client::GetWgDump() const {
  std::map<std::string, std::string> dump;
  for (const char* key : kDumpKeys) dump[key] = "error";
  if (!WireGuard) return dump;
  std::optional<Network> nw = GetNetwork();
  if (!nw || !nw->WireGuard || nw->WireGuard->InterfaceName.empty()) return dump;
  auto wg = Host().LookPathOrLog("wg");
  if (!wg) return dump;
  const std::string output = Host().OutputOrEmpty(*wg, {"show", nw->WireGuard->InterfaceName, "dump"});
  // The link's own line has four fields and never matches; a peer line
  // has eight.
  for (const std::string& line : SplitString(output, '\n')) {
    if (line.empty()) continue;
    std::vector<std::string> fields = SplitString(line, '\t');
    if (fields.size() <= 7 || fields[0] != WireGuard->PublicKey) continue;
    for (size_t i = 0; i < std::size(kDumpKeys); ++i) dump[kDumpKeys[i]] = fields[i + 2];
    break;
  }
  return dump;
}

std::string Client::GetFirewallMangle() const {
  auto iptables = Host().LookPathOrLog("iptables");
  if (!iptables) return "error";
  // The client's rules stand in the block chain of its mark.
  const std::optional<int> block = MarkBlockOf(Mangle);
  const std::string chain = block ? MarkBlockChain(NetworkName.Text(), *block)
                                  : ChainName(kMangleChainPrefix, NetworkName.Text());
  std::string rules = filterMangleOutput(*iptables, chain,
                                         {ClientMarkComment(MarkDirection::kDownload, IpFamily::kIPv4, Name.Text()),
                                          ClientMarkComment(MarkDirection::kUpload, IpFamily::kIPv4, Name.Text())});
  std::optional<Network> nw = GetNetwork();
  if (!nw || !nw->IPv6) return rules;
  auto ip6tables = Host().LookPathOrLog("ip6tables");
  if (!ip6tables) return rules;
  return rules + "\n" +
         filterMangleOutput(*ip6tables, chain,
                            {ClientMarkComment(MarkDirection::kDownload, IpFamily::kIPv6, Name.Text()),
                             ClientMarkComment(MarkDirection::kUpload, IpFamily::kIPv6, Name.Text())});
}

std::string filterMangleOutput(const std::string& program, const std::string& chain,
                               const std::vector<std::string>& comments) {
  const std::string listing = Host().OutputOrEmpty(program, {"-nxvL", chain, "-t", "mangle"});
  const std::set<std::string_view> wanted(comments.begin(), comments.end());
  std::string result;
  for (const std::string& line : SplitString(listing, '\n')) {
    std::optional<MangleMarkRule> rule = ParseMangleMarkRule(line);
    if (!rule || !wanted.contains(rule->Comment)) continue;
    result += std::string(rule->Source) + " -> " + std::string(rule->Destination) + " MARK " +
              std::string(rule->Mark) + " Pkt:" + std::string(rule->Packets) +
              " Bytes:" + std::string(rule->Bytes) + "\n";
  }
  return result;
}

std::string Client::GetTcClass() const {
  auto tc = Host().LookPathOrLog("tc");
  if (!tc) return "error";
  std::optional<Network> nw = GetNetwork();
  const ClientInterfaces ifs = TC.collectClientInterfaces(*this);
  const std::vector<std::string> upload = UploadDevices(ifs);
  const std::vector<std::string> download = DownloadDevices(ifs);
  struct Class {
    int64_t offset;
    const std::vector<std::string>& devices;
  };
  std::vector<Class> classes = {{kUploadIPv4MarkOffset, upload}, {kDownloadIPv4MarkOffset, download}};
  if (nw && nw->IPv6) {
    classes.push_back({kUploadIPv6MarkOffset, upload});
    classes.push_back({kDownloadIPv6MarkOffset, download});
  }
  std::map<std::string, std::string> listings;  // by device, each asked once
  std::string result;
  for (const Class& cls : classes) {
    const std::string classId = TcClassId(cls.offset, Mangle);
    for (const std::string& dev : cls.devices) {
      if (!listings.contains(dev)) {
        listings[dev] = Host().OutputOrEmpty(*tc, {"-s", "class", "show", "dev", dev});
      }
      std::string block = ClassBlock(listings[dev], classId);
      if (!block.empty()) result += dev + " --> " + block + "\n";
    }
  }
  return result;
}

std::string Client::GetConfigText() const {
  std::optional<Network> nw = GetNetwork();
  if (!nw) {
    LogERROR("Unable to find network: " + NetworkName.Text() + " (config generation)");
    return "";
  }
  if (!nw->WireGuardOn() || !WireGuard) return "";
  // "Endpoint = :51820" would connect nowhere; the API answers why
  // (WireGuardProfileServerKnown).
  const std::string endpoint = nw->ProfileServerHost();
  if (endpoint.empty()) return "";
  return WireGuardConfigText(*this, *nw, WGSettings.Get(), endpoint, Config.DeleteTabsFromConfig == "yes");
}

std::string WireGuardConfigText(const Client& client, const Network& nw,
                                const WireGuardSettings& settings, std::string_view endpointHost,
                                bool deleteTabs) {
  if (!nw.WireGuard || !client.WireGuard) return "";
  const std::string tab = deleteTabs ? "" : "\t";
  std::vector<std::string> lines = {"[Interface]", tab + AddressLine(client, nw),
                                    tab + DNSLine(nw)};
  if (int64_t mtu = OwnOrDefault(nw.WireGuard->MTU, settings.MTU); mtu != 0) {
    lines.push_back(tab + "MTU = " + std::to_string(mtu));
  }
  lines.push_back(tab + "PrivateKey = " + client.WireGuard->PrivateKey);
  lines.push_back("\t");
  lines.push_back("[Peer]");
  if (int64_t keepAlive = OwnOrDefault(nw.WireGuard->KeepAlive, settings.KeepAlive);
      keepAlive != 0) {
    lines.push_back(tab + "PersistentKeepalive = " + std::to_string(keepAlive));
  }
  lines.push_back(tab + "Endpoint = " + std::string(endpointHost) + ":" +
                  nw.WireGuard->ListenPort.Text());
  lines.push_back(tab + "PublicKey = " + nw.WireGuard->PublicKey);
  lines.push_back(tab + "AllowedIPs = " + AllowedIPs(nw, settings));

  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

std::string Client::GetConfigQR() const {
  const std::string text = GetConfigText();
  if (text.empty()) return "";
  Result<std::string> png = QrCodePng(text, kQrImageSize);
  return png ? Base64Encode(*png) : "";
}

Result<std::string> Client::GetIKEv2Profile() const {
  const Ikev2Conf service = IKEv2Conf.Get();
  const std::string& serverDomain = service.ServerDomain;
  std::string remote = serverDomain;
  std::optional<Network> nw = GetNetwork();
  if (nw && !nw->VPNDomain.empty()) {
    remote = nw->VPNDomain;
  } else if (std::string domain = SysConf.Get().VPNDomain; !domain.empty()) {
    remote = domain;
  }
  return IKEv2ProfileText(ProfileId(serverDomain, Name), serverDomain, remote, service.CaCert, Username);
}

Result<std::string> IKEv2ProfileText(std::string_view uuid, std::string_view serverDomain,
                                     std::string_view remoteAddress, std::string_view caCertPem,
                                     std::string_view eapId) {
  std::string cert;
  if (!caCertPem.empty()) {
    auto der = CertificateDerBase64(caCertPem);
    if (!der) return Error{"Profile not made: the IKEv2 CA certificate " + der.error().message};
    cert = std::move(*der);
  }
  const Json profile = {
      {"uuid", std::string(uuid)},
      {"name", std::string(serverDomain)},
      {"type", "ikev2-eap"},
      {"remote", {{"addr", std::string(remoteAddress)}, {"id", std::string(serverDomain)}, {"cert", cert}}},
      {"local", {{"eap_id", std::string(eapId)}}},
  };
  return profile.dump(2);
}

}  // namespace corvatel
