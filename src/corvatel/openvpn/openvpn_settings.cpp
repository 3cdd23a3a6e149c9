#include "corvatel/openvpn/openvpn_settings.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "base/address.h"
#include "base/files.h"
#include "base/record_file.h"
#include "base/record_guard.h"
#include "base/record_io.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/host/host.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/host/panel_services.h"
#include "corvatel/networks/networks.h"
#include "corvatel/networks/networks_validation.h"
#include "corvatel/networks/ports.h"
#include "corvatel/networks/service_relations.h"
#include "corvatel/networks/vpn_options.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "corvatel/system/system_settings.h"

extern char** environ;

namespace corvatel {

LiveOpenVpnConf OpenVPNConf;
LiveOpenVpnSettings OpenVPNSettings;

namespace {

constexpr int64_t kDefaultPortStart = 1194;
constexpr int64_t kMinFragment = 68;

// A PEM field and the PKI file it mirrors, in loading order.
struct PemFile {
  std::string OpenVpnConf::*field;
  const char* file;
};
constexpr std::array<PemFile, 7> kPemFiles = {{
    {&OpenVpnConf::CaCert, "/ca.crt"},
    {&OpenVpnConf::CaKey, "/private/ca.key"},
    {&OpenVpnConf::ServerCert, "/issued/server.crt"},
    {&OpenVpnConf::ServerKey, "/private/server.key"},
    {&OpenVpnConf::DhPem, "/dh.pem"},
    {&OpenVpnConf::TaKey, "/ta.key"},
    {&OpenVpnConf::CrlPem, "/crl.pem"},
}};

bool InRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

// The service's records are written whole, so a file that cannot be read
// is never replaced: what it held (the switch, the settings every server
// runs with) is known only to the operator.
template <class R>
Outcome SaveOverReadable(const R& record, const std::string& file, mode_t mode) {
  Outcome saved = SaveSettingsFile(file, record, record.File, mode, kOpenVpnWhat);
  if (!saved.IsDone()) LogERROR("OpenVPN: " + saved.message());
  return saved;
}

// Reads `file` over `record` as ReadSettingsFile does, `firstStart` writing
// a missing one. A file that cannot be read is named in the log; `what`
// says what the service keeps meanwhile.
template <class R, class FirstStart>
SettingsFileRead ReadKeepingUnreadable(R& record, const std::string& file, FirstStart firstStart,
                                       const std::string& what) {
  const SettingsFileRead read = ReadSettingsFile(file, record, record.File, firstStart);
  if (read.Unreadable()) LogERROR(*record.File.unreadable + ": " + what);
  return read;
}

// The live record's problem, or the one its file has now.
template <class R>
std::optional<std::string> UnreadableNowOrAtRead(const R& live, const std::string& file) {
  if (live.File.unreadable) return live.File.unreadable;
  return UnreadableRecordProblem<R>(file);
}

}  // namespace

std::string OpenVpnPkiDir() { return Config.DataDir + "openvpn/pki"; }
std::string ServerCrlFile() { return std::string(kOpenVpnConfDir) + "/crl.pem"; }
std::string OpenVpnConfFile() { return Config.DataDir + "openvpn/OpenVPN.conf"; }
std::string OpenVpnSettingsFile() { return Config.DataDir + "openvpn/OpenVpnSettings.conf"; }

const RecordFields<OpenVpnService>& OpenVpnService::Fields() {
  static const RecordFields<OpenVpnService> fields = {
      Field("openvpn", &OpenVpnService::OpenVpn),
      Field("easy_rsa", &OpenVpnService::EasyRsa),
  };
  return fields;
}

void OpenVpnService::Checking() {
  OpenVpn = Host().CheckPackageVersion("openvpn");
  EasyRsa = FileExists(kEasyRsaProgram) ? "installed" : "";
}

const RecordFields<OpenVpnConf>& OpenVpnConf::Fields() {
  static const RecordFields<OpenVpnConf> fields = {
      Field("enabled", &OpenVpnConf::Enabled),
      Field("ca_cert", &OpenVpnConf::CaCert),
      Field("ca_key", &OpenVpnConf::CaKey),
      Field("server_cert", &OpenVpnConf::ServerCert),
      Field("server_key", &OpenVpnConf::ServerKey),
      Field("dh_pem", &OpenVpnConf::DhPem),
      Field("ta_key", &OpenVpnConf::TaKey),
      Field("crl_pem", &OpenVpnConf::CrlPem),
      Field("ca_common_name", &OpenVpnConf::CaCommonName),
      Field("ca_organization", &OpenVpnConf::CaOrganization),
      Field("ca_organizational_unit", &OpenVpnConf::CaOrganizationalUnit),
      Field("ca_locality", &OpenVpnConf::CaLocality),
      Field("ca_state_or_province_name", &OpenVpnConf::CaStateOrProvinceName),
      Field("ca_country_name", &OpenVpnConf::CaCountryName),
      Field("server_common_name", &OpenVpnConf::ServerCommonName),
  };
  return fields;
}

std::span<const std::string_view> OpenVpnConf::JsonOnlyKeys() {
  static constexpr std::string_view keys[] = {"ca_cert", "ca_key", "server_cert", "server_key",
                                              "dh_pem",  "ta_key", "crl_pem"};
  return keys;
}

bool OpenVpnConf::Read() {
  // The directories are made again, and their failure answered, by every
  // step that writes into them; a read needs none of them.
  (void)CreateServerDirectories();
  // A missing file is written from the first start's record, never from
  // what memory holds (perhaps the keys of a folder a restore replaced).
  const SettingsFileRead read = ReadKeepingUnreadable(
      *this, OpenVpnConfFile(),
      [this] {
        *this = OpenVpnConf{};
        (void)Write();
      },
      "the OpenVPN service record is not changed, and the servers keep running as they are");
  std::string serverName = SysConf.Get().VPNDomain;
  if (serverName.empty()) serverName = Host().GetExternalIP();
  if (!FileExists(OpenVpnPkiDir() + "/ca.crt")) {
    CaCommonName = serverName + " CA";
    CaOrganization = serverName;
  }
  if (!FileExists(OpenVpnPkiDir() + "/issued/server.crt")) ServerCommonName = serverName;
  loadCertsFromPKI();
  return read.Read();
}

Outcome OpenVpnConf::Save() const { return SaveOverReadable(*this, OpenVpnConfFile(), kModeSecret); }

bool OpenVpnConf::Write() const { return Save().IsDone(); }

void OpenVpnConf::loadCertsFromPKI() {
  const std::string pki = OpenVpnPkiDir();
  for (const PemFile& pem : kPemFiles) {
    if (auto text = ReadWholeFile(pki + pem.file)) this->*pem.field = *text;
  }
}

bool OpenVpnConf::Complete() const {
  return !CaCert.empty() && !ServerCert.empty() && !DhPem.empty() && !TaKey.empty();
}

OpenVpnConf OpenVpnConf::Public() const {
  OpenVpnConf shown = *this;
  shown.CaKey.clear();
  shown.ServerKey.clear();
  return shown;
}

const RecordFields<OpenVpnSettings>& OpenVpnSettings::Fields() {
  static const RecordFields<OpenVpnSettings> fields = {
      Field("proto", &OpenVpnSettings::Proto),
      Field("cipher", &OpenVpnSettings::Cipher),
      Field("auth", &OpenVpnSettings::Auth),
      Field("tls_cipher", &OpenVpnSettings::TlsCipher),
      Field("compress", &OpenVpnSettings::Compress),
      Field("keepalive", &OpenVpnSettings::Keepalive),
      Field("keepalive_timeout", &OpenVpnSettings::KeepaliveTimeout),
      Field("max_clients", &OpenVpnSettings::MaxClients),
      Field("verb", &OpenVpnSettings::Verb),
      Field("mtu", &OpenVpnSettings::Mtu),
      Field("mssfix", &OpenVpnSettings::MssFix),
      Field("fragment", &OpenVpnSettings::Fragment),
      Field("client_to_client", &OpenVpnSettings::ClientToClient),
      Field("duplicate_cn", &OpenVpnSettings::DuplicateCn),
      Field("persist_key", &OpenVpnSettings::PersistKey),
      Field("persist_tun", &OpenVpnSettings::PersistTun),
      Field("port_start", &OpenVpnSettings::PortStart),
  };
  return fields;
}

void OpenVpnSettings::SetDefault() {
  *this = OpenVpnSettings{};
  Proto = "udp";
  Cipher = "AES-256-GCM";
  Auth = "SHA256";
  Compress = "none";
  Keepalive = 10;
  KeepaliveTimeout = 120;
  MaxClients = 100;
  Verb = 3;
  Mtu = 1420;
  PersistKey = true;
  PersistTun = true;
  PortStart = kDefaultPortStart;
}

bool OpenVpnSettings::Read() {
  OpenVpnSettings before = *this;
  const SettingsFileRead read = ReadKeepingUnreadable(
      *this, OpenVpnSettingsFile(),
      [this, &before] {
        SetDefault();
        (void)Write();
        before = *this;
      },
      "the OpenVPN settings are not changed, and the servers keep running as they are");
  if (!read.Read()) return false;
  // Read: what is known of the file stays, whatever values are put back.
  before.File = File;
  // Every value goes into each server's configuration: a file edited by hand
  // into something the edit would refuse is not applied. Values that only
  // stop the servers from starting (stored before the edit knew of them)
  // still load, and are reported.
  if (Outcome checked = CheckValues(); !checked.IsDone()) {
    LogERROR("OpenVPN settings in " + OpenVpnSettingsFile() + " not applied: " + checked.message());
    *this = before;
  } else if (Outcome starts = ServerStartProblem(); !starts.IsDone()) {
    LogERROR("OpenVPN settings in " + OpenVpnSettingsFile() + ": no server starts with them: " + starts.message());
  }
  return true;
}

Outcome OpenVpnSettings::Save() const { return SaveOverReadable(*this, OpenVpnSettingsFile(), kModePublic); }

bool OpenVpnSettings::Write() const { return Save().IsDone(); }

std::optional<std::string> OpenVpnConfUnreadable() {
  return UnreadableNowOrAtRead(OpenVPNConf.Get(), OpenVpnConfFile());
}

std::optional<std::string> OpenVpnSettingsUnreadable() {
  return UnreadableNowOrAtRead(OpenVPNSettings.Get(), OpenVpnSettingsFile());
}

std::optional<std::string> OpenVpnUnreadable() {
  if (auto conf = OpenVpnConfUnreadable()) return conf;
  return OpenVpnSettingsUnreadable();
}

Outcome OpenVpnSettings::Check() const {
  if (Outcome values = CheckValues(); !values.IsDone()) return values;
  return ServerStartProblem();
}

Outcome OpenVpnSettings::CheckValues() const {
  if (std::string why = OpenVPNProtoProblem(Proto); !why.empty()) return Outcome::Refused(why, "proto");
  if (std::string why = OpenVPNCipherProblem(Cipher); !why.empty()) return Outcome::Refused(why, "cipher");
  if (std::string why = OpenVPNAuthProblem(Auth); !why.empty()) return Outcome::Refused(why, "auth");
  if (std::string why = OpenVPNCompressProblem(Compress); !why.empty()) return Outcome::Refused(why, "compress");
  if (!InRange(Keepalive, 1, 3600)) return Outcome::Refused("Keepalive must be 1-3600", "keepalive");
  if (!InRange(KeepaliveTimeout, 1, 86400)) {
    return Outcome::Refused("Keepalive timeout must be 1-86400", "keepalive_timeout");
  }
  if (!InRange(MaxClients, 1, 65535)) return Outcome::Refused("Max clients must be 1-65535", "max_clients");
  if (!InRange(Verb, 0, 11)) return Outcome::Refused("Verb must be 0-11", "verb");
  if (std::string why = OpenVPNMtuProblem(Mtu); !why.empty()) return Outcome::Refused(why, "mtu");
  if (!InRange(PortStart, 1, 65535)) return Outcome::Refused("Port start must be 1-65535", "port_start");
  if (std::string why = OpenVPNTlsCipherProblem(TlsCipher); !why.empty()) return Outcome::Refused(why, "tls_cipher");
  if (std::string why = OpenVPNMssFixProblem(MssFix); !why.empty()) return Outcome::Refused(why, "mssfix");
  if (!InRange(Fragment, 0, 65535)) return Outcome::Refused("Fragment must be 0-65535", "fragment");
  return Outcome::Done();
}

Outcome OpenVpnSettings::ServerStartProblem() const {
  // OpenVPN exits at start on each of these (its own option checks): a
  // peer would be dropped before its second keep-alive could arrive; no
  // IPv4 datagram is smaller than 68 bytes; TCP never loses a fragment.
  if (KeepaliveTimeout < 2 * Keepalive) {
    return Outcome::Refused("Keepalive timeout must be at least twice the keepalive", "keepalive_timeout");
  }
  if (Fragment != 0 && Fragment < kMinFragment) {
    return Outcome::Refused("Fragment must be 0 or from 68 to 65535", "fragment");
  }
  if (Fragment != 0 && Proto != "udp") return Outcome::Refused("Fragment needs proto udp", "fragment");
  return Outcome::Done();
}

Outcome LiveOpenVpnConf::Edit(const OpenVpnConf& candidate) {
  if (auto problem = OpenVpnUnreadable()) return KeptUnreadable(*problem);
  if (candidate.Enabled && !Get().Complete()) return Outcome::Refused(kOpenVpnIncomplete);
  if (Outcome saved = Change([&](OpenVpnConf& record) { record.Enabled = candidate.Enabled; }); !saved.IsDone()) {
    return saved;
  }
  const Result<void> servers = Commit();
  // Stored either way: the servers' ports in INPUT follow the switch.
  PanelServicesChanged();
  return OpenVpnApplied(servers);
}

Outcome OpenVpnApplied(const Result<void>& servers) {
  if (servers) return Outcome::Done();
  return Outcome::Failed(std::string(kCouldNotApplyOpenVpn) + ": " + servers.error().message);
}

namespace {

// While a file of the service cannot be read, whether it is on and what
// its servers run with are not known: the servers keep running on the files
// they have, and the record (its switch included) is not written.
Result<void> KeptServers() {
  if (auto problem = OpenVpnUnreadable()) return Error{KeptUnreadable(*problem).message()};
  return Ok();
}

}  // namespace

Result<void> LiveOpenVpnConf::Commit() {
  if (Result<void> kept = KeptServers(); !kept) return kept;
  stopAllInstances();
  const OpenVpnConf record = Get();
  HostSteps steps;
  if (record.Enabled && record.Complete()) {
    steps.Note(CommitAuthScript());
    if (record.CrlPem.empty()) genCRL();
    PublishCrlToServers();
    steps.Note(CommitNetworkConfigs());
  } else if (record.Enabled) {
    (void)Change([](OpenVpnConf& live) { live.Enabled = false; });
  }
  (void)Change([](OpenVpnConf&) {});
  return steps.Answer();
}

Result<void> LiveOpenVpnConf::Reload() {
  if (Result<void> kept = KeptServers(); !kept) return kept;
  stopAllInstances();
  if (!Get().Enabled) return Ok();
  HostSteps steps;
  steps.Note(CommitAuthScript());
  PublishCrlToServers();
  steps.Note(CommitNetworkConfigs());
  return steps.Answer();
}

void LiveOpenVpnConf::SetServerStartedHook(OpenVpnServerStarted hook) {
  std::lock_guard lock(hook_mu_);
  hook_ = std::move(hook);
}

void LiveOpenVpnConf::RunServerStartedHook(const Network& nw) const {
  OpenVpnServerStarted hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = hook_;
  }
  if (hook) hook(nw);
}

namespace {

// The servers of the stored networks start with the candidate's values
// where they have none of their own.
Outcome CheckAgainstNetworks(const OpenVpnSettings& candidate) {
  const std::vector<NetworkSettings> networks = SNetworks.GetAllSettings();
  if (Outcome mtu = CheckServiceMTUForIPv6(candidate.Mtu, IPv6NetworkOnOpenVPNMTU(networks)); !mtu.IsDone()) {
    return mtu;
  }
  if (candidate.Fragment == 0) return Outcome::Done();
  if (auto tcp = OpenVPNNetworkOnOwnTcp(networks)) {
    return Outcome::Refused("Fragment needs proto udp (network " + *tcp + " runs tcp)", "fragment");
  }
  return Outcome::Done();
}

}  // namespace

Outcome LiveOpenVpnSettings::Edit(const OpenVpnSettings& candidate) {
  // The candidate is bound over values that could not be read: checking it
  // would judge them, not the request.
  if (auto problem = OpenVpnUnreadable()) return KeptUnreadable(*problem);
  if (Outcome checked = candidate.Check(); !checked.IsDone()) return checked;
  if (Outcome networks = CheckAgainstNetworks(candidate); !networks.IsDone()) return networks;
  return Replace(candidate);
}

Outcome LiveOpenVpnSettings::CommitSetDefault() {
  OpenVpnSettings defaults;
  defaults.SetDefault();
  return Replace(defaults);
}

Outcome LiveOpenVpnSettings::Replace(const OpenVpnSettings& settings) {
  std::lock_guard update(update_mu_);
  const OpenVpnSettings before = Get();
  if (auto problem = OpenVpnUnreadable()) return KeptUnreadable(*problem);
  if (Outcome saved = settings.Save(); !saved.IsDone()) return saved;
  Set(settings);
  Result<void> servers = OpenVPNConf.Commit();
  if (servers) return Outcome::Done();
  // Some server does not start with the new values (a network's own proto
  // over a service-wide fragment, a device the kernel refuses the MTU of):
  // the old values go back, with the servers they ran, so that the failure
  // answered leaves nothing changed.
  if (!before.Write()) LogERROR("OpenVPN settings could not be put back in " + OpenVpnSettingsFile());
  Set(before);
  if (Result<void> again = OpenVPNConf.Commit(); !again) {
    LogERROR("OpenVPN settings put back; a server still does not start: " + again.error().message);
  }
  return OpenVpnApplied(servers);
}

int64_t OpenVPNPortStart() {
  const int64_t start = OpenVPNSettings.Get().PortStart;
  return start == 0 ? kDefaultPortStart : start;
}

std::optional<int64_t> OpenVPNNextPort(const PortCensus& census, std::string_view protocol) {
  for (int64_t port = OpenVPNPortStart(); port <= Port::kMax; ++port) {
    if (!OpenVpnPortOwner(static_cast<int>(port), protocol, "", census).in_use) return port;
  }
  return std::nullopt;
}

std::pair<std::string, std::string> parseNetworkCIDR(const std::string& cidr) {
  auto prefix = IpPrefix::Parse(cidr);
  if (prefix && prefix->Is4()) {
    const int length = prefix->length();
    const uint32_t mask = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
    std::string dotted;
    for (int shift = 24; shift >= 0; shift -= 8) {
      if (!dotted.empty()) dotted += '.';
      dotted += std::to_string((mask >> shift) & 0xff);
    }
    std::string network = prefix->Masked().ToString();
    return {network.substr(0, network.find('/')), dotted};
  }
  return {cidr.substr(0, cidr.find('/')), "255.255.255.0"};
}

int SmallestDhBits() {
  constexpr int kDefaultDhBits = 2048;
  const char* size = std::getenv("EASYRSA_KEY_SIZE");
  const std::optional<int64_t> bits = size != nullptr ? ParseDecimal(size) : std::nullopt;
  return bits && *bits > 0 && *bits < kDefaultDhBits ? static_cast<int>(*bits) : kDefaultDhBits;
}

std::vector<std::string> easyrsaEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  // easy-rsa looks for its settings in the PKI folder first: a "vars" file
  // there is sourced by the shell, and "openssl-easyrsa.cnf" and
  // "x509-types/" become the configuration openssl runs with (engines
  // included). The folder holds data that came from outside (a restored
  // archive), so its settings are always the package's own.
  std::vector<std::string> added = {"EASYRSA_PKI=" + OpenVpnPkiDir(), "EASYRSA_BATCH=1", "EASYRSA_NO_VARS=1",
                                    std::string("EASYRSA_SSL_CONF=") + kEasyRsaDirectory + "openssl-easyrsa.cnf",
                                    std::string("EASYRSA_EXT_DIR=") + kEasyRsaDirectory + "x509-types"};
  added.insert(added.end(), extra.begin(), extra.end());
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  auto overridden = [&](const std::string& entry) {
    return std::any_of(added.begin(), added.end(),
                       [&](const std::string& a) { return nameOf(a) == nameOf(entry); });
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  // Of two extra entries of one name the later one is the one kept.
  for (size_t i = 0; i < added.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < added.size(); ++j) later = later || nameOf(added[j]) == nameOf(added[i]);
    if (!later) env.push_back(added[i]);
  }
  return env;
}

}  // namespace corvatel
