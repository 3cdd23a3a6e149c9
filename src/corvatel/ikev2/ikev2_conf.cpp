#include "corvatel/ikev2/ikev2_conf.h"

#include <algorithm>

#include "base/address.h"
#include "base/files.h"
#include "base/record_file.h"
#include "base/record_guard.h"
#include "base/record_reading.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/host/host.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/host/panel_services.h"
#include "corvatel/ikev2/ikev2_advanced.h"
#include "corvatel/ikev2/ikev2_gateways.h"
#include "corvatel/ikev2/ipsec_files.h"
#include "corvatel/networks/networks.h"
#include "corvatel/networks/networks_validation.h"
#include "corvatel/system/system_settings.h"
#include "corvatel/wireguard/online_sessions.h"

namespace corvatel {

LiveIkev2Conf IKEv2Conf;

namespace {

constexpr const char* kIpsecDirectories[] = {
    "/etc/ipsec.d/corvatel", "/etc/ipsec.d/aacerts",   "/etc/ipsec.d/acerts",    "/etc/ipsec.d/cacerts",
    "/etc/ipsec.d/certs",    "/etc/ipsec.d/crls",      "/etc/ipsec.d/ipsec",     "/etc/ipsec.d/ocspcerts",
    "/etc/ipsec.d/policies", "/etc/ipsec.d/private",   "/etc/ipsec.d/reqs",
};

// Whether the starter or charon runs; the package query of Checking is
// left out, the commits run on every network and client change.
bool StrongSwanRunning() {
  return !Host().ServicePid("starter").empty() || !Host().ServicePid("charon").empty();
}

bool SomeNetworkHasIKEv2() {
  return SNetworks.WithNetworks([](const auto& networks) {
    return std::any_of(networks.begin(), networks.end(), [](const auto& entry) { return entry.second.IKEv2On(); });
  });
}

// strongSwan's identity of the server: one word of ipsec.conf and one
// alternative name of its certificate.
bool IsServerDomain(std::string_view text) { return text.size() <= 253 && IsHostOrAddress(text); }

// Runs `ipsec ARGS` and logs it; `action` names the run in the INFO line
// and the output (logged at ERROR whatever the exit status: strongSwan
// prints its ordinary start-up there too). Fails when ipsec is missing, or
// does not run or exits non-zero.
// The ipsec script's exit status when the daemon an action signals (the
// starter for reload and update, charon for secrets) has no pid file: it is
// still starting, or has just stopped.
constexpr int kIpsecDaemonNotRunning = 7;

enum class WhenNotRunning { kFailure, kNoFailure };

Result<void> RunIpsec(const std::vector<std::string>& args, const std::string& action,
                      WhenNotRunning notRunning = WhenNotRunning::kFailure) {
  auto path = Host().LookPathOrLog("ipsec");
  if (!path) return Error{"Package not found: ipsec"};
  auto run = Host().RunToEnd(*path, args);
  LogINFO("Service: " + *path + " Action: " + action);
  std::string output(TrimSpace(run ? run->output : run.error().message));
  if (!output.empty()) LogERROR("ipsec " + JoinWords(args) + " | Output: " + output);
  if (run && run->Success()) return Ok();
  if (run && run->exited && run->exit_status == kIpsecDaemonNotRunning && notRunning == WhenNotRunning::kNoFailure) {
    return Ok();
  }
  return Error{"ipsec " + action + " failed: " + cmdStderr(run)};
}

// Has a running strongSwan re-read what Reload wrote. One that is still
// starting reads the files itself when it comes up, so finding it without
// its pid file is no failure.
Result<void> Reread(const std::string& action) { return RunIpsec({action}, action, WhenNotRunning::kNoFailure); }

// Whether strongSwan reports an established session of `connection`; false
// also when it cannot be asked (it does not run, or ipsec is missing).
bool SessionUp(const std::string& connection) {
  auto path = Host().Find("ipsec");
  if (!path) return false;
  const std::string status = Host().OutputOf(*path, {"status", connection});
  // "ikev2-alice[3]: ESTABLISHED ..." and "ikev2-alice{5}:  INSTALLED ...":
  // the name closed by its bracket, so that alice is not alice2.
  for (std::string_view line : SplitString(status, '\n')) {
    const bool ours = Contains(line, connection + "[") || Contains(line, connection + "{");
    if (ours && (Contains(line, "ESTABLISHED") || Contains(line, "INSTALLED"))) return true;
  }
  return false;
}

// What a commit or reload answers while `problem`'s file cannot be read:
// the record in memory is not what the file held, and strongSwan runs (or
// not) from what that file held, so nothing of it is touched.
Error StrongSwanKept(const std::string& problem) {
  return Error{problem + ": strongSwan keeps its files, keys and connections"};
}

}  // namespace

std::filesystem::path Ikev2ConfFile() { return Config.DataDir + "ikev2/IKEv2.conf"; }

const RecordFields<Ikev2Conf>& Ikev2Conf::Fields() {
  static const RecordFields<Ikev2Conf> fields = {
      Field("enabled", &Ikev2Conf::Enabled),
      Field("ca_key", &Ikev2Conf::CaKey),
      Field("ca_cert", &Ikev2Conf::CaCert),
      Field("ca_common_name", &Ikev2Conf::CaCommonName),
      Field("ca_organizational_unit", &Ikev2Conf::CaOrganizationalUnit),
      Field("ca_organization", &Ikev2Conf::CaOrganization),
      Field("ca_locality", &Ikev2Conf::CaLocality),
      Field("ca_state_or_province_name", &Ikev2Conf::CaStateOrProvinceName),
      Field("ca_country_name", &Ikev2Conf::CaCountryName),
      Field("server_key", &Ikev2Conf::ServerKey),
      Field("server_cert", &Ikev2Conf::ServerCert),
      Field("server_domain", &Ikev2Conf::ServerDomain),
      Field("server_ip", &Ikev2Conf::ServerIP),
      Field("server_ipv6", &Ikev2Conf::ServerIPv6),
      Field("server_common_name", &Ikev2Conf::ServerCommonName),
      Field("server_organizational_unit", &Ikev2Conf::ServerOrganizationalUnit),
      Field("server_organization", &Ikev2Conf::ServerOrganization),
      Field("server_locality", &Ikev2Conf::ServerLocality),
      Field("server_state_or_province_name", &Ikev2Conf::ServerStateOrProvinceName),
      Field("server_country_name", &Ikev2Conf::ServerCountryName),
  };
  return fields;
}

bool Ikev2Conf::Read() {
  for (const char* dir : kIpsecDirectories) (void)MakeDirectories(dir);
  const std::filesystem::path file = Ikev2ConfFile();
  // A file that could not be written is found missing just below.
  // A missing file is written from the first start's record, never from
  // what memory holds (perhaps the keys of a folder a restore replaced).
  std::string domain_before = ServerDomain;
  const SettingsFileRead read = ReadSettingsFile(file, *this, File, [this, &domain_before] {
    *this = Ikev2Conf{};
    (void)Write();
    domain_before = ServerDomain;
  });
  if (read.Unreadable()) {
    // Read as empty, the record would switch the service off and empty
    // the CA and server keys at the next commit.
    LogERROR(*File.unreadable + ": the IKEv2 service record is not changed, and strongSwan keeps its files and keys");
    return false;
  }
  if (!read.Read()) return false;
  if (!ServerDomain.empty() && !IsServerDomain(ServerDomain)) {
    LogERROR("IKEv2: server_domain in " + Ikev2ConfFile().string() + " is no host name or address; not applied");
    ServerDomain = IsServerDomain(domain_before) ? domain_before : "";
  }
  const std::string external = Host().GetExternalIP();
  const std::string vpn_domain = SysConf.Get().VPNDomain;
  const std::string host_name = vpn_domain.empty() ? external : vpn_domain;
  if (CaCert.empty()) {
    CaCommonName = host_name;
    CaOrganization = host_name;
  }
  if (ServerCert.empty()) {
    ServerIP = external;
    ServerDomain = host_name;
    ServerCommonName = host_name;
  }
  return true;
}

std::vector<std::string> ServerAddressIdentities(const Ikev2Conf& record) {
  std::vector<std::string> addresses;
  if (IsIPv4Address(record.ServerIP) && record.ServerIP != record.ServerDomain) addresses.push_back(record.ServerIP);
  if (isIPv6Address(record.ServerIPv6) && record.ServerIPv6 != record.ServerDomain) {
    addresses.push_back(record.ServerIPv6);
  }
  return addresses;
}

Result<void> Ikev2Conf::Write() const {
  // Also when the file has been mended meanwhile: this record is not what
  // it holds.
  if (File.unreadable) return Error{KeptUnreadable(*File.unreadable).message()};
  return WriteRecordFileOverReadable(Ikev2ConfFile(), *this, kModeSecret);
}

bool Ikev2Conf::HasAllKeys() const {
  return !CaKey.empty() && !CaCert.empty() && !ServerKey.empty() && !ServerCert.empty();
}

Ikev2Conf Ikev2Conf::WithoutPrivateKeys() const {
  Ikev2Conf copy = *this;
  copy.CaKey.clear();
  copy.ServerKey.clear();
  return copy;
}

const RecordFields<IKEv2Service>& IKEv2Service::Fields() {
  static const RecordFields<IKEv2Service> fields = {
      Field("strongswan", &IKEv2Service::Strongswan),
      Field("pid_starter", &IKEv2Service::PidStarter),
      Field("pid_charon", &IKEv2Service::PidCharon),
  };
  return fields;
}

void IKEv2Service::Checking() {
  Strongswan = Host().CheckPackageVersion("strongswan");
  // The "strongswan" package only pulls in the parts; a host may have the
  // parts alone, and the starter is the one the service drives.
  if (Strongswan.empty()) Strongswan = Host().CheckPackageVersion("strongswan-starter");
  // Clients log in by EAP-MSCHAPv2, whose plugin Debian ships apart from the
  // daemon; without it charon answers every login with EAP_FAILURE. Such a
  // strongSwan is not the one the service needs, and reads as missing.
  if (!Strongswan.empty() && Host().CheckPackageVersion(kEapMschapv2Package).empty()) Strongswan.clear();
  PidStarter = Host().ServicePid("starter");
  PidCharon = Host().ServicePid("charon");
}

const RecordFields<IKEv2ClientInfo>& IKEv2ClientInfo::Fields() {
  static const RecordFields<IKEv2ClientInfo> fields = {
      Field("name", &IKEv2ClientInfo::Name),
      Field("username", &IKEv2ClientInfo::Username),
      Field("network", &IKEv2ClientInfo::Network),
      Field("status", &IKEv2ClientInfo::Status),
  };
  return fields;
}

const RecordFields<Ikev2CertStatus>& Ikev2CertStatus::Fields() {
  static const RecordFields<Ikev2CertStatus> fields = {
      Field("valid", &Ikev2CertStatus::Valid),
      Field("message", &Ikev2CertStatus::Message),
      Field("info", &Ikev2CertStatus::Info),
      Field("exists", &Ikev2CertStatus::Exists),
  };
  return fields;
}

const RecordFields<Ikev2Status>& Ikev2Status::Fields() {
  static const RecordFields<Ikev2Status> fields = {
      Field("strongswan", &Ikev2Status::Strongswan),
      Field("pid_starter", &Ikev2Status::PidStarter),
      Field("pid_charon", &Ikev2Status::PidCharon),
      Field("enabled", &Ikev2Status::Enabled),
      Field("server_domain", &Ikev2Status::ServerDomain),
      Field("server_ip", &Ikev2Status::ServerIP),
      Field("server_ipv6", &Ikev2Status::ServerIPv6),
      Field("ca_cert", &Ikev2Status::CaCert),
      Field("server_cert", &Ikev2Status::ServerCert),
      Field("network_count", &Ikev2Status::NetworkCount),
      Field("client_count", &Ikev2Status::ClientCount),
      Field("online_count", &Ikev2Status::OnlineCount),
  };
  return fields;
}

bool LiveIkev2Conf::Read() {
  std::lock_guard serialised(service_mu_);
  return LiveRecord<Ikev2Conf>::Read();
}

Result<void> LiveIkev2Conf::CommitPrepareLocked() {
  if (auto kept = Ikev2UnreadableFile()) return StrongSwanKept(*kept);
  // Every step runs whatever the others did: the files and addresses follow
  // the record as far as the host lets them.
  HostSteps steps;
  if (StrongSwanRunning()) steps.Note(ipsec("stop"));
  Ikev2Conf record = Get();
  if (record.CaKey.empty() || record.CaCert.empty()) {
    record.CaKey.clear();
    record.CaCert.clear();
    record.ServerKey.clear();
    record.ServerCert.clear();
    steps.Note(record.Write());
  }
  steps.Note(CommitRsaCAKeyCert(record));
  steps.Note(CommitRsaServerKeyCert(record));
  Set(record);
  steps.Note(CommitIPsecConfig());
  steps.Note(CommitServersIPsecConfig());
  steps.Note(CommitServersIPsecSecrets());
  if (!record.HasAllKeys()) {
    record.Enabled = false;
    steps.Note(record.Write());
    Set(record);
  }
  steps.Note(CommitIkev2GatewayAddresses(record.Enabled));
  return steps.Answer();
}

Result<void> LiveIkev2Conf::CommitStartLocked() {
  if (auto kept = Ikev2UnreadableFile()) return StrongSwanKept(*kept);
  if (Get().Enabled && SomeNetworkHasIKEv2()) return ipsec("start");
  return Ok();
}

Result<void> LiveIkev2Conf::CommitPrepare() {
  std::lock_guard serialised(service_mu_);
  return CommitPrepareLocked();
}

Result<void> LiveIkev2Conf::CommitStart() {
  std::lock_guard serialised(service_mu_);
  return CommitStartLocked();
}

Result<void> LiveIkev2Conf::Commit() {
  std::lock_guard serialised(service_mu_);
  HostSteps steps;
  steps.Note(CommitPrepareLocked());
  steps.Note(CommitStartLocked());
  return steps.Answer();
}

Result<void> LiveIkev2Conf::Reload() {
  std::lock_guard serialised(service_mu_);
  if (auto kept = Ikev2UnreadableFile()) return StrongSwanKept(*kept);
  const bool running = StrongSwanRunning();
  // The files follow the networks also when strongSwan stops: a network
  // switched off must not keep its connections, nor its clients their
  // passwords in the secrets file, until some later start.
  HostSteps steps;
  steps.Note(CommitIPsecConfig());
  steps.Note(CommitServersIPsecConfig());
  steps.Note(CommitServersIPsecSecrets());
  steps.Note(CommitIkev2GatewayAddresses(Get().Enabled));
  if (Get().Enabled && SomeNetworkHasIKEv2()) {
    if (running) {
      steps.Note(Reread("reload"));
      steps.Note(Reread("update"));
      steps.Note(Reread("secrets"));
    } else {
      steps.Note(ipsec("start"));
    }
  } else if (running) {
    steps.Note(ipsec("stop"));
  }
  return steps.Answer();
}

Outcome Ikev2NotApplied(const std::string& what, const Error& why) {
  LogERROR("IKEv2: " + what + " not applied: " + why.message);
  return Outcome::Failed("Could not apply the IKEv2 " + what + ": " + why.message);
}

Outcome Ikev2NotSaved(const std::string& what, const Error& why) {
  LogERROR("IKEv2: " + what + " not saved: " + why.message);
  // A file damaged since its last Read is kept as one found so there.
  if (auto problem = UnreadableRecordProblem<Ikev2Conf>(Ikev2ConfFile())) return KeptUnreadable(*problem);
  if (auto problem = UnreadableRecordProblem<Ikev2AdvancedSettings>(Ikev2AdvancedSettingsFile())) {
    return KeptUnreadable(*problem);
  }
  return Outcome::CouldNotSave("Could not save the IKEv2 " + what);
}

namespace {

// The switch is all an edit changes: the names and keys belong to the
// certificates and change when those are made again. A value sent that
// differs from the one held is refused with the reason rather than
// answered as if taken; an empty one (a form's blank key field) asks for
// nothing.
Outcome OnlySwitchChanged(const Ikev2Conf& candidate, const Ikev2Conf& held) {
  const Json asked = JsonCodec<Ikev2Conf>::Encode(candidate);
  const Json stored = JsonCodec<Ikev2Conf>::Encode(held);
  for (const auto& [key, value] : asked.items()) {
    if (key == "enabled" || value == stored[key] || value == "") continue;
    const bool root = key.starts_with("ca_");
    return Outcome::Refused(std::string("Set with the ") + (root ? "ROOT" : "SERVER") +
                                " certificate: make the certificate again to change it",
                            key);
  }
  return Outcome::Done();
}

}  // namespace

Outcome LiveIkev2Conf::Edit(const Ikev2Conf& candidate) {
  std::lock_guard serialised(service_mu_);
  if (Outcome kept = UnlessIkev2FilesReadable(); !kept.IsDone()) return kept;
  Ikev2Conf record = Get();
  if (Outcome unchanged = OnlySwitchChanged(candidate, record); !unchanged.IsDone()) return unchanged;
  if (record.CaCert.empty()) return Outcome::Refused("The ROOT certificate is not present in the system");
  if (record.ServerCert.empty()) return Outcome::Refused("The SERVER certificate is not present in the system");
  {
    // Checked and switched under the census lock: a forward of 500 or 4500
    // added meanwhile is either in the census or refused for the switch.
    auto census = LockPortCensus();
    if (candidate.Enabled && !record.Enabled) {
      if (Outcome free = CheckIKEv2SwitchOn(); !free.IsDone()) return free;
    }
    record.Enabled = candidate.Enabled;
    if (auto written = record.Write(); !written) return Ikev2NotSaved("service", written.error());
    Set(record);
  }
  const Result<void> committed = Commit();
  // Stored either way: IKEv2's ports in INPUT follow the switch.
  PanelServicesChanged();
  if (!committed) return Ikev2NotApplied("service", committed.error());
  return Outcome::Done();
}

std::optional<std::string> Ikev2UnreadableFile() {
  if (auto service = IKEv2Conf.Get().File.unreadable) return service;
  return IKEv2AdvancedSettings.Get().File.unreadable;
}

Outcome UnlessIkev2FilesReadable(bool rewritesIkev2) {
  if (!rewritesIkev2) return Outcome::Done();
  if (auto kept = Ikev2UnreadableFile()) return KeptUnreadable(*kept);
  return Outcome::Done();
}

Outcome CheckIKEv2SwitchOn() {
  if (std::optional<HeldPort> held = IKEv2PortsHeld(BuildPortCensus(SNetworks))) {
    return Outcome::Refused("Port " + std::to_string(held->port) + " already in use by " + held->owner.owner,
                            "enabled");
  }
  return Outcome::Done();
}

Result<void> LiveIkev2Conf::ipsec(const std::string& action) { return RunIpsec({action}, action); }

Result<void> LiveIkev2Conf::IpsecDown(const std::string& peer) {
  HostSteps steps;
  for (const std::string& connection : ClientConnectionNames(peer, ServerAddressIdentities(Get()))) {
    Result<void> down = RunIpsec({"down", connection}, "down " + connection);
    // strongSwan exits non-zero when the connection has no session, or
    // when it does not run at all: nothing was there to end, which is no
    // failure. Only a session still up after the run is one.
    if (!down && !SessionUp(connection)) continue;
    steps.Note(down);
  }
  return steps.Answer();
}

std::string LiveIkev2Conf::IpsecDump(const std::string& peer) {
  auto path = Host().LookPathOrLog("ipsec");
  if (!path) return "Package not found: ipsec";
  return Host().OutputOf(*path, {"status", "ikev2-" + peer});
}

std::vector<IKEv2ClientInfo> GetAllIKEv2Clients() {
  std::vector<IKEv2ClientInfo> rows;
  SNetworks.WithNetworks([&](const auto& networks) {
    for (const auto& [network_name, nw] : networks) {
      if (!nw.IKEv2On()) continue;
      for (const auto& [name, client] : nw.Clients) {
        rows.push_back({client.Name.Text(), client.Username, network_name, client.Status.Text()});
      }
    }
  });
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return rows;
}

std::string cmdStderr(const Result<ProcessResult>& run) {
  if (!run) return run.error().message;
  std::string_view stderr_text = TrimSpace(run->error_output);
  if (run->exited && run->exit_status != 0 && !stderr_text.empty()) return std::string(stderr_text);
  return run->Describe();
}

}  // namespace corvatel
