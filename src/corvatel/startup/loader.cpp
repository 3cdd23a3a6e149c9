#include "corvatel/startup/loader.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/record_file.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/accounts/api_tokens.h"
#include "corvatel/accounts/permissions.h"
#include "corvatel/dns/adblock.h"
#include "corvatel/dns/dns_conf.h"
#include "corvatel/firewall/firewall.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/firewall/peering.h"
#include "corvatel/firewall/routing.h"
#include "corvatel/firewall/service_accepts.h"
#include "corvatel/host/panel_services.h"
#include "corvatel/ikev2/ikev2_advanced.h"
#include "corvatel/ikev2/ikev2_conf.h"
#include "corvatel/ikev2/ipsec_files.h"
#include "corvatel/integrity/integrity.h"
#include "corvatel/logging/traffic_logging.h"
#include "corvatel/networks/networks.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "corvatel/openvpn/openvpn_settings.h"
#include "corvatel/operations/client_operations.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/otl/otl.h"
#include "corvatel/shaping/traffic_control.h"
#include "corvatel/startup/held_records.h"
#include "corvatel/startup/legacy_layout.h"
#include "corvatel/system/status.h"
#include "corvatel/system/system_settings.h"
#include "corvatel/wireguard/upstreams.h"
#include "corvatel/wireguard/wireguard.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

namespace {

constexpr const char* kReloadNotOK = "CORVATEL status not OK";

// Runs the steps in order, numbered from `first` of `total` in the status
// record's progress; false when a stop request cut the run short.
// The rows whose host steps did not all take in the running load: the load
// goes on (a later row or the audit may mend it), and the log says what.
std::atomic<int> rows_not_applied{0};

void Noted(const std::string& row, const Result<void>& applied) {
  if (applied) return;
  ++rows_not_applied;
  LogERROR("Loading (" + row + "): not applied: " + applied.error().message);
}

bool RunSteps(const std::vector<LoadStep>& steps, std::stop_token stop, size_t first,
              size_t total) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const LoadStep& step = steps[i];
    if (stop.stop_requested()) return false;
    PanelStatus.SetLoadStep(step.name, static_cast<int64_t>(first + i), static_cast<int64_t>(total));
    if (step.log) LogINFO("Loading (" + step.name + ")");
    if (step.run) step.run();
  }
  return true;
}

// The load-and-commit whose rows are steps `first` and on of `total`.
void LoadAndCommitFrom(std::stop_token stop, const std::vector<LoadStep>& rows, size_t first,
                       size_t total) {
  LogINFO("Loading all configuration...");
  rows_not_applied = 0;
  if (!RunSteps(rows, stop, first, total)) return;
  // "OK" lets changes in again; what did not apply is in the log above and
  // in the audit that follows.
  PanelStatus.SetStatus(kStatusOK);
  if (const int failed = rows_not_applied.load(); failed > 0) {
    LogERROR("All configuration loaded; " + std::to_string(failed) + " steps not applied (see above)");
  } else {
    LogINFO("All configuration loaded successfully");
  }
  // Runs on a task of its own; a run already in progress (started through
  // the API during the load) stands for it.
  Integrity.RunAudit();
}

void CreateDataDirectories() {
  for (const char* dir : kDataDirectories) {
    if (auto made = MakeDirectories(Config.DataDir + dir); !made) {
      LogERROR(made.error().message);
    }
  }
  // Keys, password hashes and token digests live below it: the service's
  // own account only.
  if (::chmod(Config.DataDir.c_str(), 0700) != 0) LogERROR("Cannot make " + Config.DataDir + " private");
}

// The policy-routing rules of networks whose record cannot be read, taken
// from the host before the flush and put back with the chains; the load's
// own task only.
std::vector<std::vector<std::string>> kept_routing_rules;

// The built-in chains are emptied and the VPN-subnet set removed before the
// global rules and every network's chains are written again.
void FlushBuiltInChains() {
  const std::set<std::string> unreadable = SNetworks.Unreadable().NetworkNames();
  KeptStartRules kept =
      KeepStartRulesOnDisk(unreadable, {ListIntraNetworkAccepts(unreadable), ListKeptRoutingRules(unreadable)});
  kept_routing_rules = std::move(kept.mangle);
  KeepIntraNetworkAccepts(std::move(kept.forward));
  KeepPeeringAccepts();
  FRules.KeepUnreadableListRules();
  for (const char* chain : {"INPUT", "FORWARD", "OUTPUT"}) FirewallRules::DeleteAllRulesFilter(chain);
  for (const char* chain : {"INPUT", "OUTPUT", "POSTROUTING", "PREROUTING"}) {
    FirewallRules::DeleteAllRulesNat(chain);
  }
  for (const char* chain : {"PREROUTING", "INPUT", "FORWARD", "OUTPUT", "POSTROUTING"}) {
    FirewallRules::DeleteAllRulesMangle(chain);
  }
  destroyVpnNetsIpset();
}

// The networks are copied under the store's read lock; the chain commands
// run outside it, all networks' chains in one batch per table.
void RebuildNetworkChains() {
  const std::map<std::string, Network> networks = SNetworks.GetNetworks();
  // Chains of a network whose delete a crash cut short: no record names
  // them any more, so nothing else ever would. A record that is there but
  // cannot be read still names its chains.
  std::set<std::string> known;
  for (const auto& [name, nw] : networks) known.insert(name);
  const NetworkStore::UnreadableRecords unreadable = SNetworks.Unreadable();
  known.merge(unreadable.NetworkNames());
  // The mark rules of a client whose record cannot be read are taken from
  // the host before its chains are made again, and put back with them.
  KeepMarkRules(ListHeldMarkRules(known, unreadable.HeldClientNames()));
  Noted("Per-network firewall chains", RemoveOrphanNetworkChains(OrphanNetworkChains(known)));
  // What the NAT rules hold is what they keep while the host has no public
  // address (a start before the uplink's lease).
  KeepHeldNatAddresses(networks);
  RemoveAllNetworkChains(networks, /*withRouting=*/true);
  Noted("Per-network firewall chains", CreateAllNetworkChains(networks, NetworkChainsFill::kEmpty));
  HookKeptNetworkChains(unreadable.NetworkNames(), /*filterOnly=*/false);
  Noted("Per-network firewall chains", PutBackRoutingRules(std::exchange(kept_routing_rules, {})));
  // The flush removed the VPN-subnet set; the isolation rules match on it.
  Noted("Per-network firewall chains", createVpnNetsIpset());
}

// A change cut short by a crash can leave a client of an OpenVPN network
// without its certificate (killed after the record, before the issue) or a
// deleted client's certificate valid; the servers start only after both
// are mended, and with the new revocation list. A client whose record (or
// its network's) cannot be read is not a deleted one: its certificate stays.
void ConvergeOpenVpnCertificates() {
  std::set<std::string> clients = SNetworks.Unreadable().HeldClientNames();
  std::vector<ClientName> needCerts;
  for (const auto& [name, nw] : SNetworks.GetNetworks()) {
    for (const auto& [clientName, client] : nw.Clients) {
      clients.insert(clientName);
      if (nw.OpenVPNOn()) needCerts.push_back(client.Name);
    }
  }
  OpenVPNConf.ConvergeClientCerts(clients, needCerts);
}

// The names of the networks whose records were read.
std::set<std::string> ReadNetworkNames() {
  std::set<std::string> networks;
  for (const NetworkSettings& nw : SNetworks.GetAllSettings()) networks.insert(nw.Name.Text());
  return networks;
}

// The servers' files are written again from the records: those of a client
// whose record cannot be read are taken from the host first.
void KeepUnreadableClientsFiles() {
  KeepOpenVpnClientFiles(ReadNetworkNames(), SNetworks.Unreadable().HeldClientNames());
}

// The traffic classes of clients whose record cannot be read, as the host
// holds them: the links, servers and roots made again below take them with
// them, and the shaping puts them back after the clients that have records.
// The mark rules, still in their block chains, tell their marks.
std::vector<tcRule> held_classes;  // the load's own task only

std::vector<tcRule> HeldTrafficClasses() {
  const NetworkStore::UnreadableRecords unreadable = SNetworks.Unreadable();
  if (unreadable.empty()) return {};
  std::set<std::string> networks = ReadNetworkNames();
  networks.merge(unreadable.NetworkNames());
  TC.GetIpInterfaces();
  return TC.HeldClassesOf(MarksOf(ListHeldMarkRules(networks, unreadable.HeldClientNames())));
}

// The connection files and the secrets file are written again from the
// records: what they hold for a record that cannot be read is taken from
// the host first.
void KeepUnreadableIpsecEntries() {
  const NetworkStore::UnreadableRecords unreadable = SNetworks.Unreadable();
  KeepIpsecEntries(ReadNetworkNames(), unreadable.NetworkNames(), unreadable.HeldClientNames());
}

// One reload at a time. An atomic flag rather than a mutex: the request that
// takes it is not the task that gives it back.
std::atomic<bool> reloading{false};
std::mutex reload_task_mu;
std::jthread reload_task;  // guarded by reload_task_mu

}  // namespace

std::vector<LoadStep> LoaderSteps() {
  return {
      // Older layouts are moved before the new folders exist.
      {"Data path migration", true, migrateDataPaths},
      {"Creation of system directories", false, CreateDataDirectories},
      {"Permission groups read", true, [] {
         PermGroups.read();
         PermGroups.CreateDefaults();
       }},
      {"Users read", true, [] {
         Users.read();
         Users.CreateDefaultUser();
       }},
      {"API Tokens read", true, [] { ApiTokens.read(); }},
      {"Migration check", true, [] {
         ApiTokens.MigrateOldApiHashes();
         MigrateLegacyWireguard();
       }},
  };
}

std::vector<LoadStep> LoadAndCommitSteps() {
  // Rows whose service is not part of this build yet keep their place and
  // status text, so the order never changes as services arrive.
  return {
      {"SysConf read", true, [] { SysConf.Read(); }},
      {"Users read", true, [] { Users.read(); }},
      {"Permission groups read", true, [] { PermGroups.read(); }},
      {"API Tokens read", true, [] { ApiTokens.read(); }},
      {"WireGuard conf read", true,
       [] {
         WGConf.Read();
         WGSettings.Read();
       }},
      {"OpenVPN conf read", true,
       [] {
         OpenVPNConf.Read();
         OpenVPNSettings.Read();
       }},
      {"IKEv2 conf read", true,
       [] {
         IKEv2Conf.Read();
         IKEv2AdvancedSettings.Read();
       }},
      {"WG Upstreams read", true,
       [] {
         SWgUpstreams.Read();
         SetUpstreamLinkUpHook([](const WgUpstream& upstream) {
           Noted("WG Upstream routing", fillUpstreamTables(upstream.Name, upstream.InterfaceName));
         });
       }},
      {"Networks read", true,
       [] {
         SNetworks.Read();
         HoldUnreadableRecordsFromHost();
         ReportStoredNetworks();
         ReportStoredClients();
       }},
      {"Peering read", true, [] { SPeerings.Read(); }},
      // The LOG rules follow the settings when the chains are built below.
      {"Traffic logging conf read", true,
       [] {
         TLConfig.Read();
         Noted("Traffic logging conf read", TLConfig.CommitServices());
       }},
      {"IKEv2 prepare", true,
       [] {
         KeepUnreadableIpsecEntries();
         Noted("IKEv2 prepare", IKEv2Conf.CommitPrepare());
       }},
      {"OTL conf read", true,
       [] {
         Otl.Read();
         OLTs.Read();
         OLTs.CleanupExpired();
       }},
      {"DNS conf read", true, [] { DnsReadLive(); }},
      {"DNS commit", true,
       [] {
         Noted("DNS commit", DnsCommitLive());
         AdBlockAutoUpdateStart();
       }},
      {"WireGuard commit", true,
       [] {
         held_classes = HeldTrafficClasses();
         Noted("WireGuard commit", WGConf.Commit());
       }},
      {"WG Upstreams commit", true, [] { Noted("WG Upstreams commit", WgUpstreamCommit()); }},
      {"Firewall config read", true, [] { FConfig.Read(); }},
      {"Firewall commit", true, [] { Noted("Firewall commit", FConfig.Commit()); }},
      {"Firewall rules read", true, [] { FRules.Read(); }},
      {"Firewall flush", true, FlushBuiltInChains},
      {"Firewall global rules", true,
       [] {
         FRules.SetSystemsRulesFilter();
         for (const auto& rule : FRules.PreRules()) Noted("Firewall global rules", rule.CommitAdd(false));
         // INPUT's policy is set already: the panel's services stay reachable
         // until the peerings' rebuild writes the filter whole.
         Noted("Firewall global rules", CommitPanelServiceAccepts());
       }},
      {"Per-network firewall chains", true, RebuildNetworkChains},
      {"Peering commit", true, [] { Noted("Peering commit", SPeerings.Commit()); }},
      {"IKEv2 start", true, [] { Noted("IKEv2 start", IKEv2Conf.CommitStart()); }},
      {"OpenVPN commit", true,
       [] {
         ConvergeOpenVpnCertificates();
         KeepUnreadableClientsFiles();
         Noted("OpenVPN commit", OpenVPNConf.Commit());
       }},
      {"Traffic control", true,
       [] {
         TC.GetIpInterfaces();
         // Roots that are not there are what the removal wants.
         (void)TC.DeleteAllInterface();
         Noted("Traffic control", TC.AddAllInterface());
         Noted("Traffic control", TC.AddAllSpeedLimit());
         Noted("Traffic control", TC.PutBackClasses(std::exchange(held_classes, {})));
       }},
  };
}

void Start(std::stop_token stop) {
  // The OpenVPN service sits below the firewall and shaping areas: a
  // started server's chains, routing and classes are handed in here.
  OpenVPNConf.SetServerStartedHook(CommitOpenVPNServerStarted);
  // So do IKEv2, whose switch the census of the host's ports reads, and
  // the upstream links, whose ports it counts.
  // A service whose record cannot be read may be serving: its ports stay held.
  SetCensusIKEv2Switch([] {
    const Ikev2Conf service = IKEv2Conf.Get();
    return service.Enabled || service.File.unreadable.has_value();
  });
  SetCensusUpstreamPorts(UpstreamListenPorts);
  // The services' INPUT accepts follow their changes, the DNS server's
  // switch among them.
  SetDnsServingReader([] {
    std::lock_guard lock(DnsMutex());
    return DNS.Enabled;
  });
  SetPanelServicesChangedHook([] { (void)CommitPanelServiceAccepts(); });
  const std::vector<LoadStep> loader = LoaderSteps();
  const std::vector<LoadStep> rows = LoadAndCommitSteps();
  const size_t total = loader.size() + rows.size();
  if (!RunSteps(loader, stop, 1, total)) return;
  LoadAndCommitFrom(stop, rows, loader.size() + 1, total);
}

void loadAndCommit(std::stop_token stop) {
  const std::vector<LoadStep> rows = LoadAndCommitSteps();
  LoadAndCommitFrom(stop, rows, 1, rows.size());
}

Outcome Reload() {
  if (!PanelStatus.IsOK()) return Outcome::Refused(kReloadNotOK);
  // A reload must not start in the middle of a network or client change:
  // it waits for the running one, then moves the status away from "OK"
  // while it still holds the change lock, so no new change begins.
  auto change_lock = LockVpnChangesIfOK();
  if (!change_lock) return Outcome::Refused(kReloadNotOK);
  return ReloadWhileChangesLocked();
}

Outcome ReloadWhileChangesLocked() {
  if (reloading.exchange(true)) return Outcome::Refused("Reload already in progress");
  if (!PanelStatus.TrySetStatusFrom(kStatusOK, "Loading (SysConf read)")) {
    reloading.store(false);
    return Outcome::Refused(kReloadNotOK);
  }
  LogINFO("Reload requested");
  std::lock_guard lock(reload_task_mu);
  if (reload_task.joinable()) reload_task.join();  // the previous one has ended
  reload_task = std::jthread([](std::stop_token stop) {
    struct Release {
      ~Release() { reloading.store(false); }
    } release;
    try {
      loadAndCommit(stop);
    } catch (const std::exception& e) {
      LogERROR(std::string("Reload failed: ") + e.what());
    }
  });
  return Outcome::Done();
}

void WaitForReload() {
  std::lock_guard lock(reload_task_mu);
  if (reload_task.joinable()) reload_task.join();
}

}  // namespace corvatel
