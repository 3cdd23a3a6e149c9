#include "corvatel/wireguard/upstreams.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "base/address.h"
#include "base/files.h"
#include "base/record_file.h"
#include "base/record_guard.h"
#include "base/record_io.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "base/utf8.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/host/host.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/host/listening_sockets.h"
#include "corvatel/host/live_network.h"
#include "corvatel/host/owned_links.h"
#include "corvatel/host/panel_services.h"
#include "corvatel/host/wireguard_keys.h"
#include "corvatel/networks/networks.h"
#include "corvatel/networks/networks_validation.h"
#include "corvatel/networks/vpn_options.h"

namespace corvatel {

WgUpstreamStore SWgUpstreams;

namespace {

constexpr std::string_view kIfacePrefix = "wgup";
constexpr std::string_view kFileSuffix = ".json";
constexpr const char* kDefaultAllowedIPs = "0.0.0.0/0";

bool IsDnsList(std::string_view text) {
  if (HasControlCharacter(text)) return false;
  for (const std::string& entry : SplitString(text, ',')) {
    if (!IsHostOrAddress(TrimSpace(entry))) return false;
  }
  return true;
}

// What an add or an edit takes for `dns`: addresses and host names, never
// a mistyped address such as 999.1.1.1 (IsHostOrAddress reads that as a
// name). A stored list IsDnsList takes is kept as it is: it is never applied.
bool IsDnsServerList(std::string_view text) {
  if (HasControlCharacter(text)) return false;
  for (const std::string& entry : SplitString(text, ',')) {
    const std::string_view server = TrimSpace(entry);
    if (!IpAddress::Parse(server) && !IsHostName(server)) return false;
  }
  return true;
}

Outcome CheckNewDnsServers(const WgUpstream& record) {
  if (record.DNS.empty() || IsDnsServerList(record.DNS)) return Outcome::Done();
  return Outcome::Refused("Invalid DNS servers", "dns");
}

bool IsPlainText(std::string_view text) { return !HasControlCharacter(text); }

// A text of the record that reaches a command line, a file or a log line,
// with what it must look like when it is not empty and how long it may be
// (a list of many prefixes is still a line of `wg set`).
struct TextCheck {
  const char* key;
  std::string WgUpstream::*member;
  bool (*valid)(std::string_view);
  size_t max_length;
  const char* message;
};

constexpr size_t kMaxListLength = 4096;
constexpr size_t kMaxDescriptionLength = 255;

const std::vector<TextCheck>& TextChecks() {
  static const std::vector<TextCheck> checks = {
      {"endpoint", &WgUpstream::Endpoint, IsWGEndpoint, kMaxListLength,
       "Endpoint must be a host or address and a port (host:port)"},
      {"public_key", &WgUpstream::PublicKey, WGValidKeyFormat, kMaxListLength,
       "Public key is not a valid WireGuard key"},
      {"private_key", &WgUpstream::PrivateKey, WGValidKeyFormat, kMaxListLength,
       "Private key is not a valid WireGuard key"},
      {"preshared_key", &WgUpstream::PresharedKey, WGValidKeyFormat, kMaxListLength,
       "Pre-shared key is not a valid WireGuard key"},
      {"address", &WgUpstream::Address, IsAddressOrPrefix, kMaxListLength,
       "Tunnel address must be an IP address or prefix"},
      {"allowed_ips", &WgUpstream::AllowedIPs, IsAddressList, kMaxListLength, "Invalid allowed IPs"},
      {"dns", &WgUpstream::DNS, IsDnsList, kMaxListLength, "Invalid DNS servers"},
      {"description", &WgUpstream::Description, IsPlainText, kMaxDescriptionLength,
       "Description must be one line of at most 255 characters"},
  };
  return checks;
}

// wg takes a keep-alive interval of up to 65535 seconds; 0 is none.
constexpr int64_t kMaxPersistentKeepalive = 65535;

// The name becomes a file name and part of log lines.
bool IsValidUpstreamName(std::string_view name) {
  if (name.empty() || HasControlCharacter(name)) return false;
  return name.find_first_of(" /\\.:") == std::string_view::npos;
}

std::filesystem::path UpstreamFile(const std::string& name) {
  return wgUpstreamDir() / (name + std::string(kFileSuffix));
}

TaskGroup& ConnectTasks() {
  static TaskGroup tasks;
  return tasks;
}

UpstreamLinkUpHook& LinkUpHook() {
  static UpstreamLinkUpHook hook;
  return hook;
}

void StartConnect(const WgUpstream& record) {
  // Nobody waits for the answer of a connect in the background: its failure
  // is logged, and the status route shows the link disconnected.
  ConnectTasks().Start([record](std::stop_token) { (void)wgUpstreamConnect(record); });
}

// Imported configurations write "0.0.0.0/0, ::/0"; `wg set` takes the
// list as one argument without the blanks.
std::string AllowedIPsArgument(std::string_view list) {
  std::string argument;
  for (const std::string& entry : SplitString(list, ',')) {
    if (!argument.empty()) argument += ',';
    argument += TrimSpace(entry);
  }
  return argument;
}

// Loading the folder.
// The records of the upstream files; the files there that cannot be read
// go to `unreadable` (upstream name from the file name -> why).
std::vector<WgUpstream> DecodeUpstreamFiles(std::map<std::string, std::string>& unreadable);
void DropUnsafeValues(WgUpstream& record, const std::string& file);
void AssignLinkNames(std::vector<WgUpstream>& records);

}  // namespace

const RecordFields<WgUpstream>& WgUpstream::Fields() {
  static const RecordFields<WgUpstream> fields = {
      Field("name", &WgUpstream::Name),
      Field("description", &WgUpstream::Description),
      Field("enabled", &WgUpstream::Enabled),
      Field("endpoint", &WgUpstream::Endpoint),
      Field("public_key", &WgUpstream::PublicKey),
      Field("preshared_key", &WgUpstream::PresharedKey),
      Field("private_key", &WgUpstream::PrivateKey),
      Field("address", &WgUpstream::Address),
      Field("dns", &WgUpstream::DNS),
      Field("mtu", &WgUpstream::MTU),
      Field("allowed_ips", &WgUpstream::AllowedIPs),
      Field("persistent_keepalive", &WgUpstream::PersistentKeepalive),
      Field("interface_name", &WgUpstream::InterfaceName),
  };
  return fields;
}

Outcome WgUpstream::Validate() {
  if (Name.empty()) return Outcome::Refused("Name is required", "name");
  if (!IsValidUpstreamName(Name)) return Outcome::Refused("Name contains invalid characters", "name");
  if (Endpoint.empty()) return Outcome::Refused("Endpoint is required", "endpoint");
  if (PublicKey.empty()) return Outcome::Refused("Public key is required", "public_key");
  if (PrivateKey.empty()) return Outcome::Refused("Private key is required", "private_key");
  if (Address.empty()) return Outcome::Refused("Tunnel address is required", "address");
  if (Outcome mtu = CheckLinkMTU(MTU); !mtu.IsDone()) return mtu;
  if (PersistentKeepalive < 0 || PersistentKeepalive > kMaxPersistentKeepalive) {
    return Outcome::Refused("Persistent keep-alive must be from 0 to 65535 seconds", "persistent_keepalive");
  }
  std::string allowed = AllowedIPs.empty() ? kDefaultAllowedIPs : AllowedIPs;
  WgUpstream checked = *this;
  checked.AllowedIPs = allowed;
  for (const TextCheck& check : TextChecks()) {
    const std::string& value = checked.*check.member;
    if (CharacterCount(value) > check.max_length || (!value.empty() && !check.valid(value))) {
      return Outcome::Refused(check.message, check.key);
    }
  }
  // The address is a valid one by now: a colon makes it IPv6.
  if (Address.find(':') != std::string::npos) {
    if (std::string why = IPv6MTUProblem(MTU); !why.empty()) return Outcome::Refused(why, "mtu");
  }
  AllowedIPs = allowed;
  return Outcome::Done();
}

const RecordFields<WgUpstreamStatus>& WgUpstreamStatus::Fields() {
  static const RecordFields<WgUpstreamStatus> fields = [] {
    RecordFields<WgUpstreamStatus> all;
    for (const FieldDef<WgUpstream>& base : WgUpstream::Fields()) {
      all.push_back(FieldDef<WgUpstreamStatus>{
          base.key, base.omit_empty,
          [encode = base.encode](const WgUpstreamStatus& s) { return encode(s); },
          [decode = base.decode](const Json& value, WgUpstreamStatus& s) {
            return decode(value, s);
          },
          [is_empty = base.is_empty](const WgUpstreamStatus& s) { return is_empty(s); },
      });
    }
    all.push_back(Field("status", &WgUpstreamStatus::Status));
    all.push_back(Field("latest_handshake", &WgUpstreamStatus::LatestHandshake));
    all.push_back(Field("transfer_rx", &WgUpstreamStatus::TransferRx));
    all.push_back(Field("transfer_tx", &WgUpstreamStatus::TransferTx));
    return all;
  }();
  return fields;
}

std::filesystem::path wgUpstreamDir() { return Config.DataDir + "upstreams/"; }

bool IsUpstreamIfaceName(std::string_view name) {
  if (!name.starts_with(kIfacePrefix)) return false;
  std::string_view index = name.substr(kIfacePrefix.size());
  if (index.empty() || index.size() > 2) return false;
  if (index.size() == 2 && index[0] == '0') return false;
  return IsDigits(index);
}

// The files are decoded before the lock is taken; the map is then replaced
// in one step.
void WgUpstreamStore::Read() {
  std::map<std::string, std::string> unreadable;
  std::vector<WgUpstream> records = DecodeUpstreamFiles(unreadable);
  AssignLinkNames(records);
  std::map<std::string, WgUpstream> loaded;
  for (WgUpstream& record : records) loaded[record.Name] = std::move(record);
  std::unique_lock lock(Mu);
  Upstreams = std::move(loaded);
  Unreadable = std::move(unreadable);
}


Result<void> WgUpstreamStore::WriteOne(const WgUpstream& record) {
  if (!IsValidUpstreamName(record.Name)) return Error{"invalid upstream name"};
  return WriteRecordFileOverReadable(UpstreamFile(record.Name), record, kModeSecret, /*indented=*/true);
}

void WgUpstreamStore::DeleteFile(const std::string& name) {
  if (!IsValidUpstreamName(name)) return;
  std::error_code ignored;
  std::filesystem::remove(UpstreamFile(name), ignored);
}

std::string WgUpstreamStore::nextIfaceName() const {
  std::shared_lock lock(Mu);
  return FirstFreeIfaceName(Upstreams, !Unreadable.empty());
}

std::string WgUpstreamStore::FirstFreeIfaceName(const std::map<std::string, WgUpstream>& upstreams,
                                                bool passOverLiveLinks) {
  std::set<std::string> used;
  for (const auto& [name, upstream] : upstreams) used.insert(upstream.InterfaceName);
  for (int index = 0; index < kMaxWgUpstreams; ++index) {
    std::string candidate = std::string(kIfacePrefix) + std::to_string(index);
    if (used.contains(candidate)) continue;
    // A bridge or veth of the host under the name is never the tunnel's.
    if (ForeignLinkKind(candidate)) continue;
    // No file tells the link of an upstream whose file cannot be read; a
    // link the host holds may be its tunnel, which a new one would tear
    // down.
    if (passOverLiveLinks && InterfaceExists(candidate)) continue;
    return candidate;
  }
  return "";
}

std::optional<WgUpstream> WgUpstreamStore::Get(const std::string& name) const {
  std::shared_lock lock(Mu);
  auto it = Upstreams.find(name);
  if (it == Upstreams.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> WgUpstreamStore::UnreadableNames() const {
  std::shared_lock lock(Mu);
  std::vector<std::string> names;
  for (const auto& [name, _] : Unreadable) names.push_back(name);
  return names;
}

std::vector<WgUpstream> WgUpstreamStore::All() const {
  std::shared_lock lock(Mu);
  std::vector<WgUpstream> all;
  all.reserve(Upstreams.size());
  for (const auto& [name, upstream] : Upstreams) all.push_back(upstream);
  return all;
}

Outcome WgUpstreamStore::Insert(WgUpstream& record) {
  std::unique_lock lock(Mu);
  if (Upstreams.contains(record.Name)) return Outcome::Refused("Upstream with this name already exists", "name");
  // A file of the name that cannot be read (or a file where the folder
  // belongs) is an upstream still, whose tunnel a new one would take over.
  if (auto problem = UnreadableRecordProblem<WgUpstream>(UpstreamFile(record.Name))) return KeptUnreadable(*problem);
  // Two upstreams on one link would tear down each other's tunnel, so the
  // add is refused rather than handing out a taken name.
  std::string link = FirstFreeIfaceName(Upstreams, !Unreadable.empty());
  if (link.empty()) return Outcome::Refused("No free upstream link: wgup0 to wgup99 are all in use");
  record.InterfaceName = link;
  if (!WriteOne(record)) return WriteFailed<WgUpstream>(UpstreamFile(record.Name), kCouldNotSaveUpstream);
  Upstreams[record.Name] = record;
  return Outcome::Done();
}

Outcome WgUpstreamStore::Replace(WgUpstream& record) {
  std::unique_lock lock(Mu);
  auto it = Upstreams.find(record.Name);
  if (it == Upstreams.end()) return Outcome::Refused(kUpstreamNotFound);
  record.InterfaceName = it->second.InterfaceName;
  if (!WriteOne(record)) return WriteFailed<WgUpstream>(UpstreamFile(record.Name), kCouldNotSaveUpstream);
  it->second = record;
  return Outcome::Done();
}

std::optional<WgUpstream> WgUpstreamStore::Remove(const std::string& name) {
  std::unique_lock lock(Mu);
  auto it = Upstreams.find(name);
  if (it == Upstreams.end()) return std::nullopt;
  WgUpstream removed = std::move(it->second);
  Upstreams.erase(it);
  return removed;
}

Outcome WgUpstreamAdd(WgUpstream record) {
  // The name becomes a file name: one longer than a name of anything else
  // the panel stores would fail there. Upstreams already stored under a
  // longer name keep working.
  if (record.Name.size() > kMaxNameLength) return Outcome::Refused("Name must be at most 64 characters", "name");
  if (Outcome checked = record.Validate(); !checked.IsDone()) return checked;
  if (Outcome dns = CheckNewDnsServers(record); !dns.IsDone()) return dns;
  if (Outcome stored = SWgUpstreams.Insert(record); !stored.IsDone()) return stored;
  LogINFO("WG Upstream Add: " + record.Name);
  if (record.Enabled) StartConnect(record);
  return Outcome::Done();
}

Outcome WgUpstreamEdit(const std::string& name, WgUpstream record) {
  auto stored = SWgUpstreams.Get(name);
  if (!stored) return Outcome::Refused(kUpstreamNotFound);
  record.Name = name;
  record.InterfaceName = stored->InterfaceName;
  if (Outcome checked = record.Validate(); !checked.IsDone()) return checked;
  if (Outcome dns = CheckNewDnsServers(record); !dns.IsDone()) return dns;
  // A delete that ran meanwhile wins: the edit does not bring the upstream
  // back. The link is taken down only once the new record is on disk, so a
  // failed write leaves the tunnel running as stored.
  if (Outcome replaced = SWgUpstreams.Replace(record); !replaced.IsDone()) return replaced;
  wgUpstreamDisconnect(*stored);
  LogINFO("WG Upstream Edit: " + name);
  if (record.Enabled) StartConnect(record);
  return Outcome::Done();
}

Outcome WgUpstreamDelete(const std::string& name) {
  // The network store's lock is released before the upstream store's is
  // taken: the two are never held together.
  std::string user = SNetworks.WithNetworks([&](const std::map<std::string, Network>& networks) {
    for (const auto& [network_name, network] : networks) {
      if (network.Upstream == name) return network_name;
    }
    return std::string();
  });
  if (!user.empty()) return Outcome::Refused("Cannot delete: used by network " + user);
  auto removed = SWgUpstreams.Remove(name);
  if (!removed) return Outcome::Refused(kUpstreamNotFound);
  wgUpstreamDisconnect(*removed);
  WgUpstreamStore::DeleteFile(name);
  LogINFO("WG Upstream Delete: " + name);
  return Outcome::Done();
}

WGKeyPair WgUpstreamGenKeys() { return WGGenKeys(); }

Result<void> wgUpstreamConnect(const WgUpstream& record) {
  auto ip = Host().Find("ip");
  auto wg = Host().Find("wg");
  if (!ip || !wg) {
    LogERROR("WG Upstream Connect " + record.Name + ": missing ip/wg");
    return Error{"missing ip/wg"};
  }
  // A record is checked at every entry, but this is where its texts meet
  // the command line: a file edited by hand must not steer `ip` at another
  // link.
  WgUpstream checked = record;
  std::string problem = checked.Validate().message();
  if (problem.empty() && !IsUpstreamIfaceName(record.InterfaceName)) problem = "invalid link name";
  if (!problem.empty()) {
    LogERROR("WG Upstream Connect " + record.Name + ": " + problem);
    return Error{problem};
  }
  const std::string& link = record.InterfaceName;
  LogINFO("WG Upstream Connect: " + record.Name + " dev=" + link);

  if (std::optional<std::string> kind = ForeignLinkKind(link)) {
    const std::string problem = ForeignLinkProblem(link, *kind);
    LogERROR("WG Upstream Connect " + record.Name + ": " + problem);
    return Error{problem};
  }
  int64_t mtu = record.MTU == 0 ? kDefaultUpstreamMTU : record.MTU;
  // A link left from before goes first; mostly there is none.
  Host().RunIgnoringOutcome(*ip, {"link", "del", "dev", link});
  HostSteps steps;
  steps.Note(Host().RunStep(*ip, {"link", "add", "dev", link, "type", "wireguard"}));
  steps.Note(Host().RunStep(*ip, {"link", "set", "dev", link, "mtu", std::to_string(mtu)}));
  steps.Note(Host().RunStep(*ip, {"address", "add", record.Address, "dev", link}));

  // The key files live until this function returns, whatever happens below.
  auto key = writeTempKey(record.PrivateKey);
  if (!key) {
    LogERROR("WG Upstream " + record.Name + " failed to write key: " + key.error().message);
    return Error{"failed to write key: " + key.error().message};
  }
  std::optional<TempKeyFile> psk;
  if (!record.PresharedKey.empty()) {
    auto written = writeTempKey(record.PresharedKey);
    if (!written) {
      LogERROR("WG Upstream " + record.Name + " failed to write psk: " + written.error().message);
      return Error{"failed to write psk: " + written.error().message};
    }
    psk.emplace(std::move(*written));
  }

  std::vector<std::string> args = {"set", link, "private-key", key->path(),
                                   "peer", record.PublicKey, "endpoint", record.Endpoint,
                                   "allowed-ips", AllowedIPsArgument(record.AllowedIPs)};
  if (psk) {
    args.push_back("preshared-key");
    args.push_back(psk->path());
  }
  if (record.PersistentKeepalive > 0) {
    args.push_back("persistent-keepalive");
    args.push_back(std::to_string(record.PersistentKeepalive));
  }
  auto run = Host().RunToEnd(*wg, args);
  if (!run || !run->Success()) {
    std::string failure = run ? run->Describe() : run.error().message;
    std::string output = run ? std::string(TrimSpace(run->output)) : "";
    LogERROR("WG Upstream " + record.Name + " wg set failed: " + failure + " " + output);
    return Error{"wg set " + link + " failed: " + std::string(TrimSpace(failure + " " + output))};
  }
  steps.Note(Host().RunStep(*ip, {"link", "set", "up", "dev", link}));
  if (!steps.ok()) {
    LogERROR("WG Upstream " + record.Name + ": " + steps.Answer().error().message);
    return steps.Answer();
  }
  LogINFO("WG Upstream Connected: " + record.Name + " dev=" + link +
          " endpoint=" + record.Endpoint);
  if (LinkUpHook()) LinkUpHook()(record);
  // The link's port is the kernel's choice, known only now.
  PanelServicesChanged();
  return Ok();
}

void SetUpstreamLinkUpHook(UpstreamLinkUpHook hook) { LinkUpHook() = std::move(hook); }

void wgUpstreamDisconnect(const WgUpstream& record) {
  auto ip = Host().Find("ip");
  if (!ip) return;
  if (!IsUpstreamIfaceName(record.InterfaceName)) {
    LogERROR("WG Upstream Disconnect " + record.Name + ": invalid link name");
    return;
  }
  // A host device under the name was never this tunnel.
  if (ForeignLinkKind(record.InterfaceName)) return;
  Host().RunIgnoringOutcome(*ip, {"link", "del", "dev", record.InterfaceName});
  LogINFO("WG Upstream Disconnected: " + record.Name + " dev=" + record.InterfaceName);
  PanelServicesChanged();
}

Outcome WgUpstreamConnectByName(const std::string& name) {
  auto record = SWgUpstreams.Get(name);
  if (!record) return Outcome::Refused(kUpstreamNotFound);
  if (Result<void> connected = wgUpstreamConnect(*record); !connected) {
    return Outcome::Failed("Could not connect the upstream " + name + ": " + connected.error().message);
  }
  return Outcome::Done();
}

Outcome WgUpstreamDisconnectByName(const std::string& name) {
  auto record = SWgUpstreams.Get(name);
  if (!record) return Outcome::Refused(kUpstreamNotFound);
  wgUpstreamDisconnect(*record);
  return Outcome::Done();
}

WgUpstreamStatus WgUpstreamGetStatus(const WgUpstream& record) {
  WgUpstreamStatus status;
  static_cast<WgUpstream&>(status) = record;
  status.Status = "disconnected";
  if (!InterfaceExists(record.InterfaceName)) return status;
  // Without wg, or when it fails, there is no dump and the link counts as
  // disconnected.
  auto run = Host().OutputOrError("wg", {"show", record.InterfaceName, "dump"});
  std::string dump = run ? std::string(TrimSpace(*run)) : "";
  // The first line is the link itself, the second the remote peer.
  std::vector<std::string> lines = SplitString(dump, '\n');
  if (lines.size() < 2) return status;
  std::vector<std::string> fields = SplitString(lines[1], '\t');
  if (fields.size() < 7) return status;
  status.LatestHandshake = ParseDecimal(fields[4]).value_or(0);
  status.TransferRx = ParseDecimal(fields[5]).value_or(0);
  status.TransferTx = ParseDecimal(fields[6]).value_or(0);
  status.Status = status.LatestHandshake > 0 ? "connected" : "no_handshake";
  return status;
}

std::vector<UpstreamPort> UpstreamListenPorts() {
  std::map<std::string, std::string> upstreamOfLink;
  for (const WgUpstream& record : SWgUpstreams.All()) upstreamOfLink[record.InterfaceName] = record.Name;
  // No file tells the link of an upstream whose file cannot be read: every
  // upstream link of the host that no readable upstream has may be its
  // tunnel, and its port is held for it.
  const std::vector<std::string> unreadable = SWgUpstreams.UnreadableNames();
  std::string unreadableOwner;
  for (const std::string& name : unreadable) unreadableOwner += (unreadableOwner.empty() ? "" : ", ") + name;
  if (upstreamOfLink.empty() && unreadable.empty()) return {};
  std::vector<UpstreamPort> ports;
  for (const auto& [link, port] : WireGuardLinkPorts()) {
    auto upstream = upstreamOfLink.find(link);
    const std::string owner = upstream != upstreamOfLink.end() ? upstream->second
                              : IsUpstreamIfaceName(link)      ? unreadableOwner
                                                               : "";
    if (!owner.empty()) ports.push_back({owner, port});
  }
  return ports;
}

std::vector<WgUpstreamStatus> WgUpstreamGetAllStatuses() {
  std::vector<WgUpstreamStatus> statuses;
  for (const WgUpstream& record : SWgUpstreams.All()) {
    statuses.push_back(WgUpstreamGetStatus(record));
  }
  return statuses;
}

Result<void> WgUpstreamCommit() {
  HostSteps steps;
  for (const WgUpstream& record : SWgUpstreams.All()) {
    if (!record.Enabled) continue;
    Result<void> connected = wgUpstreamConnect(record);
    if (!connected) steps.Note(Error{"upstream " + record.Name + ": " + connected.error().message});
  }
  return steps.Answer();
}

void WaitForWgUpstreamConnects() {
  // The connect tasks do not look at the stop request; Stop only waits.
  (void)ConnectTasks().Stop(std::chrono::hours(1));
}

namespace {

int64_t NumberOrZero(std::string_view text) { return ParseDecimal(text).value_or(0); }

}  // namespace

WgUpstream ParseWgConf(std::string_view text) {
  WgUpstream record;
  record.AllowedIPs = kDefaultAllowedIPs;
  record.PersistentKeepalive = 25;
  enum class Section { kNone, kInterface, kPeer } section = Section::kNone;
  for (const std::string& raw : SplitString(text, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    std::string lower = AsciiLower(line);
    if (lower == "[interface]") {
      section = Section::kInterface;
      continue;
    }
    if (lower == "[peer]") {
      section = Section::kPeer;
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string_view::npos || section == Section::kNone) continue;
    std::string key = AsciiLower(TrimSpace(line.substr(0, equals)));
    std::string value(TrimSpace(line.substr(equals + 1)));
    if (section == Section::kInterface) {
      if (key == "privatekey") record.PrivateKey = value;
      else if (key == "address") record.Address = value;
      else if (key == "dns") record.DNS = value;
      else if (key == "mtu") record.MTU = NumberOrZero(value);
    } else {
      if (key == "publickey") record.PublicKey = value;
      else if (key == "presharedkey") record.PresharedKey = value;
      else if (key == "endpoint") record.Endpoint = value;
      else if (key == "allowedips") record.AllowedIPs = value;
      else if (key == "persistentkeepalive") record.PersistentKeepalive = NumberOrZero(value);
    }
  }
  return record;
}

int64_t UpstreamRoutingTable(std::string_view network_name) {
  uint64_t h = 0;
  for (size_t pos = 0; pos < network_name.size();) {
    h = h * 31 + NextCodePoint(network_name, pos);
  }
  // The magnitude of the signed value h stands for: 2^63 for the most
  // negative one, which has no positive counterpart.
  bool negative = (h >> 63) != 0;
  uint64_t magnitude = negative ? ~h + 1 : h;
  return 30000 + static_cast<int64_t>(magnitude % 10000);
}

namespace {

std::vector<WgUpstream> DecodeUpstreamFiles(std::map<std::string, std::string>& unreadable) {
  const std::filesystem::path dir = wgUpstreamDir();
  if (!FileExists(dir)) {
    (void)MakeDirectories(dir);
    return {};
  }
  auto entries = ListDirectory(dir);
  if (!entries) return {};
  std::sort(entries->begin(), entries->end());
  std::vector<WgUpstream> records;
  for (const std::string& file : *entries) {
    // Leftovers of an interrupted atomic write start with ".".
    if (file.starts_with(".") || !file.ends_with(kFileSuffix)) continue;
    WgUpstream record;
    RecordFileRead read = ReadRecordFileChecked(dir / file, record);
    if (read.Unreadable()) {
      LogERROR("WG Upstream file " + file + " not loaded: " + read.problem);
      unreadable[file.substr(0, file.size() - kFileSuffix.size())] = std::move(read.problem);
    }
    if (!read.Read() || record.Name.empty()) continue;
    if (!IsValidUpstreamName(record.Name)) {
      LogERROR("WG Upstream file " + file + ": the name is not valid; skipped");
      continue;
    }
    DropUnsafeValues(record, file);
    // A later file of the same name replaces the earlier one.
    std::erase_if(records, [&](const WgUpstream& r) { return r.Name == record.Name; });
    records.push_back(std::move(record));
  }
  return records;
}

void DropUnsafeValues(WgUpstream& record, const std::string& file) {
  for (const TextCheck& check : TextChecks()) {
    std::string& value = record.*check.member;
    if (value.empty() || check.valid(value)) continue;
    LogERROR("WG Upstream " + record.Name + ": " + check.key + " in " + file +
             " is not valid; not applied");
    value.clear();
  }
  if (!CheckLinkMTU(record.MTU).IsDone()) {
    LogERROR("WG Upstream " + record.Name + ": mtu in " + file + " is not valid; not applied");
    record.MTU = 0;
  }
  if (!record.InterfaceName.empty() && !IsUpstreamIfaceName(record.InterfaceName)) {
    LogERROR("WG Upstream " + record.Name + ": interface_name in " + file +
             " is not valid; not applied");
    record.InterfaceName.clear();
  }
}

// Records that carry a link name keep it unless a record read before them
// holds it already; the others then get the first free names in file order.
// So no two upstreams share a link, whatever the files say, and a file's
// link only moves when another file claims the same one. Names given here
// stay in memory; the files are left as they were.
void AssignLinkNames(std::vector<WgUpstream>& records) {
  std::set<std::string> used;
  for (WgUpstream& record : records) {
    if (record.InterfaceName.empty()) continue;
    if (used.insert(record.InterfaceName).second) continue;
    LogERROR("WG Upstream " + record.Name + ": link " + record.InterfaceName +
             " is used by another upstream; another link is given");
    record.InterfaceName.clear();
  }
  std::vector<WgUpstream> placed;
  for (WgUpstream& record : records) {
    if (record.InterfaceName.empty()) {
      for (int index = 0; index < kMaxWgUpstreams && record.InterfaceName.empty(); ++index) {
        std::string candidate = std::string(kIfacePrefix) + std::to_string(index);
        if (used.insert(candidate).second) record.InterfaceName = candidate;
      }
    }
    if (record.InterfaceName.empty()) {
      LogERROR("WG Upstream " + record.Name + ": no free link name; skipped");
      continue;
    }
    placed.push_back(std::move(record));
  }
  records = std::move(placed);
}

}  // namespace

}  // namespace corvatel
