/*
 * Turns the IKEv2 settings, networks and clients into the text of strongSwan's configuration,
 * connection and secrets files, and writes them. The text builders work on values handed to them,
 * while the Commit functions fetch those values from the global settings and the store.
 * Connections and secrets depend on each other: a client logs in through its connection block with
 * the EAP line that carries the same user name. Entries kept from unreadable records are appended
 * to the generated text, so a rewrite does not lose them.
 */
#include "corvatel/ikev2/ipsec_files.h"

#include <filesystem>
#include <system_error>

#include "base/address.h"
#include "base/record_file.h"
#include "config/log.h"
#include "corvatel/ikev2/ikev2_conf.h"
#include "corvatel/ikev2/ikev2_gateways.h"
#include "corvatel/networks/networks_off_host.h"
#include "corvatel/networks/networks_validation.h"
#include "corvatel/wireguard/online_sessions.h"

namespace corvatel {

namespace {

std::string Seconds(int64_t value) { return std::to_string(value) + "s"; }

// The separator goes in once there is text before it, so leading empty parts leave no stray
// separator: {"", "a"} joined with "," gives "a".
std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

// The list contains blanks and commas, so it is written in double quotes to stay one value, as in
// "dmn 1, mgr 1".
std::string Charondebug(const Ikev2AdvancedSettings& s) {
  const std::pair<const char*, int64_t> levels[] = {
      {"dmn", s.CharondebugDmn}, {"mgr", s.CharondebugMgr}, {"ike", s.CharondebugIke},
      {"chd", s.CharondebugChd}, {"job", s.CharondebugJob}, {"cfg", s.CharondebugCfg},
      {"knl", s.CharondebugKnl}, {"net", s.CharondebugNet}, {"asn", s.CharondebugAsn},
      {"enc", s.CharondebugEnc}, {"lib", s.CharondebugLib}, {"esp", s.CharondebugEsp},
      {"tls", s.CharondebugTls}, {"tnc", s.CharondebugTnc}, {"imc", s.CharondebugImc},
      {"imv", s.CharondebugImv}, {"pts", s.CharondebugPts},
  };
  std::vector<std::string> pairs;
  for (const auto& [facility, level] : levels) pairs.push_back(std::string(facility) + " " + std::to_string(level));
  return "\"" + Join(pairs, ", ") + "\"";
}

// A value that ends up alone on its line of a strongSwan file: a blank, a
// "#" or a control character would cut the line or start a comment.
bool IsLineValue(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there,
    // compare below the blank and be refused.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '#' || c == '"') return false;
  }
  return true;
}

std::string Gateway(const Network& nw) {
  std::string gateway = Ikev2GatewayIPv4(nw);
  // The address is stored with its prefix, which leftsourceip must not carry: "fd00::1/64" becomes
  // "fd00::1". Without a slash, find gives npos and substr keeps the whole text.
  if (nw.IPv6) gateway += "," + nw.AddressIPv6.Text().substr(0, nw.AddressIPv6.Text().find('/'));
  return gateway;
}

// `lines` as one block of the connection file, or "" (logged) when a value
// would break its line.
std::string Block(const Network& nw, const Client& client, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // The value starts after the first blank or "=", so "conn ikev2-anna" is checked as
    // "ikev2-anna", and a later "=" belongs to the value. A line with neither is checked whole,
    // since npos + 1 wraps to 0.
    std::string_view value = std::string_view(line).substr(line.find_first_of(" =") + 1);
    if (!IsLineValue(value)) {
      LogERROR("IKEv2: client " + client.Name.Text() + " of network " + nw.Name.Text() +
               " left out of the connection file: a value would break its line");
      return "";
    }
  }
  // The tab puts the settings under their "conn" line. The blank line at the end is part of the
  // format: KeepIpsecEntries splits the file there when it reads the blocks back.
  return Join(lines, "\n\t") + "\n\n";
}

std::string ClientBlock(const Network& nw, const Client& client, const std::string& connection) {
  // Dereferenced without a test: NetworkConnectionsText gets here only for networks with IKEv2 on,
  // and a new caller must check the same.
  const NetworkIKEv2& section = *nw.IKEv2;
  std::vector<std::string> lines = {
      "conn " + connection,
      "auto=add",
      "eap_identity=" + client.Username,
  };
  // A setting that is empty or zero is left out, which lets the value from "conn %default" apply.
  // Writing "esp=" or "lifetime=0s" would override that default instead.
  if (!section.Esp.empty()) lines.push_back("esp=" + section.Esp);
  if (!section.Ike.empty()) lines.push_back("ike=" + section.Ike);
  if (section.Ikelifetime > 0) lines.push_back("ikelifetime=" + Seconds(section.Ikelifetime));
  if (section.Lifetime > 0) lines.push_back("lifetime=" + Seconds(section.Lifetime));
  if (section.Dpddelay > 0) lines.push_back("dpddelay=" + std::to_string(section.Dpddelay));
  if (section.Dpdtimeout > 0) lines.push_back("dpdtimeout=" + Seconds(section.Dpdtimeout));
  lines.push_back("leftsourceip=" + Gateway(nw));
  // The client's own addresses serve as its pool, so it gets the same ones at every login. IPv6
  // needs both the network's switch and an address on the client.
  std::string right = client.IPv4.Text();
  if (nw.IPv6 && !client.IPv6.empty()) right += "," + client.IPv6.Text();
  lines.push_back("rightsourceip=" + right);
  std::vector<std::string> dns;
  for (const HostAddress* server : {&nw.DNS1, &nw.DNS2, &nw.DNS1IPv6, &nw.DNS2IPv6}) {
    if (!server->empty()) dns.push_back(server->Text());
  }
  if (!dns.empty()) lines.push_back("rightdns=" + Join(dns, ","));
  if (!nw.Routes.empty()) {
    std::vector<std::string> subnets = {nw.Address.Network()};
    for (const NetworkRoute& route : nw.Routes) subnets.push_back(route.Destination);
    if (nw.IPv6 && !nw.AddressIPv6.empty()) subnets.push_back(nw.AddressIPv6.Network());
    lines.push_back("leftsubnet=" + Join(subnets, ","));
  }
  return Block(nw, client, lines);
}

// The client's own connection, then one per server address that takes
// everything from it but the server's identity.
std::string ClientBlocks(const Network& nw, const Client& client, const std::vector<std::string>& serverAddresses) {
  const std::vector<std::string> connections = ClientConnectionNames(client.Name.Text(), serverAddresses);
  std::string text = ClientBlock(nw, client, connections.front());
  // An address connection without the section it names would make
  // strongSwan refuse the whole file.
  if (text.empty()) return "";
  // The client's own connection is the first name, so the name for serverAddresses[i] is at i + 1.
  // "also=" pulls in the settings of the first block, leaving leftid as the one difference.
  for (size_t i = 0; i < serverAddresses.size(); ++i) {
    text += Block(nw, client,
                  {"conn " + connections[i + 1], "also=" + connections.front(), "leftid=" + serverAddresses[i]});
  }
  return text;
}

// Backslashes first, so that the backslashes put before quotes stay single.
std::string EscapeSecret(std::string_view password) {
  // The password is read once and backslashes go to a separate string, so an added one is not
  // escaped again: a"b\c becomes a\"b\\c.
  std::string escaped;
  for (char c : password) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The user name stands unquoted before " : EAP ", so a blank or colon in it would end the name
// early. The password is quoted and escaped, which leaves control characters as its one danger.
bool IsSecretLineSafe(const Client& client) {
  return IsLineValue(client.Username) && client.Username.find(':') == std::string::npos &&
         !HasControlCharacter(client.Password);
}

Result<void> WriteIpsecFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  if (auto written = WriteFileAtomically(path, text, mode); !written) {
    LogERROR("IKEv2: cannot write " + path.string() + ": " + written.error().message);
    return Error{"cannot write " + path.string() + ": " + written.error().message};
  }
  return Ok();
}

}  // namespace

// The name must keep matching the "ipsec.*.conf" pattern that IpsecConfigText includes, or
// strongSwan would not load the file.
std::string IpsecConnectionFile(std::string_view networkName) {
  return std::string(kIpsecConnectionDir) + "/ipsec." + std::string(networkName) + ".conf";
}

std::string IpsecConfigText(const Ikev2AdvancedSettings& s, std::string_view serverDomain) {
  // What every client connection inherits unless its block says otherwise. Some values are tied to
  // the other files: leftcert belongs to the server-key.pem line of the secrets file, and
  // rightauth=eap-mschapv2 is what the EAP lines there serve.
  const std::vector<std::string> defaults = {
      "authby=" + s.Authby,
      "closeaction=" + s.Closeaction,
      "compress=" + s.Compress,
      "dpdaction=" + s.Dpdaction,
      "dpddelay=" + std::to_string(s.Dpddelay),
      "dpdtimeout=" + Seconds(s.Dpdtimeout),
      "inactivity=" + Seconds(s.Inactivity),
      "esp=" + s.Esp,
      "forceencaps=" + s.Forceencaps,
      "fragmentation=" + s.Fragmentation,
      "ike=" + s.Ike,
      "ikelifetime=" + Seconds(s.Ikelifetime),
      "installpolicy=" + s.Installpolicy,
      "keyexchange=ikev2",
      "keyingtries=" + std::to_string(s.Keyingtries),
      "lifetime=" + Seconds(s.Lifetime),
      "margintime=" + Seconds(s.Margintime),
      "mobike=" + s.Mobike,
      "modeconfig=" + s.Modeconfig,
      "reauth=" + s.Reauth,
      "rekey=" + s.Rekey,
      "rekeyfuzz=" + std::to_string(s.Rekeyfuzz) + "%",
      "type=" + s.Type,
      "left=%any",
      "leftid=" + std::string(serverDomain),
      "leftsubnet=0.0.0.0/0,::/0",
      "leftcert=server-cert.pem",
      "leftsendcert=always",
      "right=%any",
      "rightid=%any",
      "rightauth=eap-mschapv2",
      "rightsendcert=never",
  };
  std::string text = "config setup\n";
  text += "    charondebug=" + Charondebug(s) + "\n";
  text += "    uniqueids=" + s.Uniqueids + "\n";
  text += "    strictcrlpolicy=" + s.Strictcrlpolicy + "\n";
  text += "\n";
  text += "conn %default\n";
  for (const std::string& line : defaults) text += "\t" + line + "\n";
  text += "\t\n";
  text += "include /etc/ipsec.d/corvatel/ipsec.*.conf\n";
  return text;
}

std::vector<std::string> ClientConnectionNames(std::string_view client,
                                               const std::vector<std::string>& serverAddresses) {
  const std::string connection = std::string(kIkev2ConnectionPrefix) + std::string(client);
  std::vector<std::string> names = {connection};
  for (const std::string& address : serverAddresses) {
    names.push_back(connection + kIkev2AddressConnectionMark + (IsIPv4Address(address) ? "ipv4" : "ipv6"));
  }
  return names;
}

std::string NetworkConnectionsText(const Network& nw, const std::vector<std::string>& serverAddresses) {
  if (!nw.IKEv2On()) return "";
  std::string text;
  // Disabled clients get their blocks as well. What keeps them out is the secrets file, where
  // IpsecSecretsText leaves out their password.
  for (const auto& [_, client] : nw.Clients) text += ClientBlocks(nw, client, serverAddresses);
  return text;
}

std::string IpsecSecretsText(const std::vector<Network>& networks) {
  std::string text = ": RSA \"server-key.pem\"\n";
  for (const Network& nw : networks) {
    if (!nw.IKEv2On()) continue;
    for (const auto& [_, client] : nw.Clients) {
      if (!client.Status.IsEnabled()) continue;
      if (!IsSecretLineSafe(client)) {
        LogERROR("IKEv2: client " + client.Name.Text() +
                 " left out of the secrets file: its user name or password would break its line");
        continue;
      }
      text += client.Username + " : EAP \"" + EscapeSecret(client.Password) + "\"\n";
    }
  }
  return text;
}

std::vector<Network> Ikev2Networks() {
  return SNetworks.WithNetworks([](const auto& networks) {
    std::vector<Network> copies;
    for (const auto& [_, nw] : networks) {
      // The pool of a network left off the host would hand the host's own
      // neighbours' addresses to clients.
      if (nw.IKEv2On() && OnHost(nw.Name.Text())) copies.push_back(nw);
    }
    return copies;
  });
}

Result<void> CommitIPsecConfig() {
  // Takes the advanced settings and the server's domain, so a change to a client or network does
  // not alter this file.
  return WriteIpsecFile(kIpsecConfFile, IpsecConfigText(IKEv2AdvancedSettings.Get(), IKEv2Conf.Get().ServerDomain),
                        kModePublic);
}

Result<void> CommitServersIPsecConfig() {
  std::error_code ignored;
  // Clears out the files of networks that were deleted or switched off, which the include pattern
  // would otherwise go on loading. Kept entries come from memory, so KeepIpsecEntries must have
  // read the old files before this runs.
  std::filesystem::remove_all(kIpsecConnectionDir, ignored);
  // A folder that could not be made fails each file below.
  (void)MakeDirectories(kIpsecConnectionDir);
  const std::vector<std::string> serverAddresses = ServerAddressIdentities(IKEv2Conf.Get());
  const KeptIpsecEntries kept = KeptIpsecEntriesNow();
  Result<void> first = Ok();
  // A failed write does not stop the others: the remaining networks still get their files, and the
  // first error is the one returned.
  auto write = [&](const std::string& network, const std::string& text) {
    Result<void> written = WriteIpsecFile(IpsecConnectionFile(network), text, kModePublic);
    if (first && !written) first = written;
  };
  for (const Network& nw : Ikev2Networks()) {
    std::string text = NetworkConnectionsText(nw, serverAddresses);
    // Generated blocks end with a blank line, so the kept ones can follow directly. They are
    // looked up by network, so those of a network that is off or not on the host are not written.
    if (auto blocks = kept.blocks.find(nw.Name.Text()); blocks != kept.blocks.end()) text += blocks->second;
    write(nw.Name.Text(), text);
  }
  for (const auto& [network, text] : kept.files) write(network, text);
  return first;
}

Result<void> CommitServersIPsecSecrets() {
  std::string text = IpsecSecretsText(Ikev2Networks());
  // The kept lines were split at their newlines, so each gets one back here.
  for (const std::string& line : KeptIpsecEntriesNow().secretLines) text += line + "\n";
  return WriteIpsecFile(kIpsecSecretsFile, text, kModeSecret);
}

}  // namespace corvatel
