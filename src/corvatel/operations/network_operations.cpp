#include "corvatel/operations/network_operations.h"

#include <filesystem>
#include <system_error>

#include "base/address.h"
#include "base/task_group.h"
#include "base/validators.h"
#include "config/log.h"
#include "corvatel/dns/dns_conf.h"
#include "corvatel/firewall/firewall.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/firewall/peering.h"
#include "corvatel/firewall/routing.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/host/wireguard_keys.h"
#include "corvatel/ikev2/ikev2_conf.h"
#include "corvatel/logging/traffic_logging.h"
#include "corvatel/networks/networks_validation.h"
#include "corvatel/networks/ports.h"
#include "corvatel/openvpn/openvpn_server_files.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "corvatel/openvpn/openvpn_settings.h"
#include "corvatel/shaping/traffic_control.h"
#include "corvatel/system/status.h"
#include "corvatel/wireguard/egress.h"
#include "corvatel/wireguard/upstreams.h"
#include "corvatel/wireguard/wireguard.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

namespace {

VpnChangeMutex& VpnChanges() {
  static VpnChangeMutex changes;
  return changes;
}

// The apply steps of edits and the refreshes of the default-route devices.
TaskGroup& NetworkTasks() {
  static TaskGroup tasks;
  return tasks;
}

void RefreshGatewayDevicesInBackground() {
  NetworkTasks().Start([](std::stop_token) { TC.GetIpInterfaces(); });
}

bool OpenVPNServiceEnabled() { return OpenVPNConf.Get().Enabled; }
bool IKEv2ServiceEnabled() { return IKEv2Conf.Get().Enabled; }

std::string NetworkCommitStatus(const std::string& name) {
  return "Loading (Network commit: " + name + ")";
}

std::string OvpnDevice(const NetworkOpenVPN& openvpn) {
  return "ovpn" + std::to_string(openvpn.Port);
}

// Who holds the network's listen port besides `excludeNetwork`, among the
// panel's services and the networks of `networks`. A port no socket can
// have is held by nobody; its format is checked apart.
PortOwner ListenPortOwner(const Network& nw, std::string_view excludeNetwork, const NetworkStore& networks) {
  int64_t port = nw.WireGuard->ListenPort.Number().value_or(0);
  if (port < 0 || port > 65535) return {};
  PortCensus census = BuildPortCensus(networks);
  census.ikev2_enabled = IKEv2ServiceEnabled();
  return IsPortInUse(static_cast<int>(port), excludeNetwork, census);
}

std::string CheckWireGuardKeyFormats(const Network& nw) {
  if (!WGValidKeyFormat(nw.WireGuard->PrivateKey)) return "Private Key format is invalid";
  if (!WGValidKeyFormat(nw.WireGuard->PublicKey)) return "Public Key format is invalid";
  return "";
}

// The WireGuard checks add and edit share, after the defaults are filled.
std::string CheckWireGuardSection(Network& nw) {
  if (!WGConf.Get().Enabled) return "WireGuard module is not enabled";
  nw.SuggestWireGuardDefaults();
  if (std::string message = CheckWireGuardKeyFormats(nw); !message.empty()) return message;
  if (!nw.ValidKeys()) return "Public Key does not match Private Key";
  return "";
}

std::string WireGuardPortTaken(const PortOwner& owner) { return "WireGuard port already in use by " + owner.owner; }

std::string CheckWireGuardOnAdd(Network& nw) {
  if (std::string message = CheckWireGuardSection(nw); !message.empty()) return message;
  if (PortOwner owner = ListenPortOwner(nw, "", SNetworks); owner.in_use) {
    return WireGuardPortTaken(owner);
  }
  if (!nw.WireGuard->ListenPort.InRange()) return "Wrong Port format";
  return "";
}

// An edit moves a network off a port another service took meanwhile rather
// than refusing it.
std::string CheckWireGuardOnEdit(Network& nw) {
  if (std::string message = CheckWireGuardSection(nw); !message.empty()) return message;
  if (!nw.WireGuard->ListenPort.InRange()) return "Wrong Port format";
  if (ListenPortOwner(nw, nw.Name.Text(), SNetworks).in_use) {
    const Port taken = nw.WireGuard->ListenPort;
    nw.WireGuard->ListenPort = Port();
    nw.SuggestWireGuardDefaults();
    LogINFO("Network Edit: " + nw.Name.Text() + " WireGuard port " + taken.Text() + " in use, assigned " +
            nw.WireGuard->ListenPort.Text());
  }
  return "";
}

std::string CheckServiceSwitches(const Network& nw) {
  if (nw.OpenVPNOn() && !OpenVPNServiceEnabled()) return "OpenVPN module is not enabled";
  if (nw.IKEv2On() && !IKEv2ServiceEnabled()) return "IKEv2 module is not enabled";
  return "";
}

// The OpenVPN port is one a socket can have, and no service of the panel
// nor another network of `networks` holds it.
bool OpenVPNPortFree(const Network& nw, const NetworkStore& networks) {
  const int64_t port = nw.OpenVPN->Port;
  return port > 0 && port <= 65535 &&
         !IsPortInUse(static_cast<int>(port), nw.Name.Text(), BuildPortCensus(networks)).in_use;
}

// A network without a port, or on one another service holds, gets the next
// free one; an empty transport becomes the settings' one. Settled before
// the routing numbers are checked, since the OpenVPN side's follows the port.
void SettleOpenVPNSection(Network& nw, bool logChange) {
  if (!nw.OpenVPNOn()) return;
  NetworkOpenVPN& openvpn = *nw.OpenVPN;
  if (openvpn.Proto.empty()) openvpn.Proto = OpenVPNSettings.Get().Proto;
  if (OpenVPNPortFree(nw, SNetworks)) return;
  const int64_t taken = openvpn.Port;
  openvpn.Port = OpenVPNNextPort();
  if (logChange && taken != 0) {
    LogINFO("Network Edit: " + nw.Name.Text() + " OpenVPN port " + std::to_string(taken) + " in use, assigned " +
            std::to_string(openvpn.Port));
  }
}


// Puts the address into network form.
std::string NormaliseSubnet(Network& nw) {
  if (!nw.Address.Prefix()) return "Wrong Address format (must be CIDR, e.g. 10.0.0.0/24)";
  nw.Address = Cidr::FromText(nw.Address.Network());
  return "";
}

std::string CheckDNS(const Network& nw) {
  if (!nw.DNS1.empty() && !IsCidr(nw.DNS1.Text())) return "Wrong DNS1 IP format";
  if (!nw.DNS2.empty() && !IsCidr(nw.DNS2.Text())) return "Wrong DNS2 IP format";
  return "";
}

// `old` is the stored record of an edit, nullptr on an add: an unchanged
// prefix is not tested against the other networks of `networks` again.
std::string CheckIPv6(Network& nw, const Network* old, const NetworkStore& networks) {
  if (!nw.IPv6) {
    nw.AddressIPv6 = Cidr();
    nw.DNS1IPv6 = HostAddress();
    nw.DNS2IPv6 = HostAddress();
    return "";
  }
  nw.AddressIPv6 = Cidr::FromText(shortenIPv6Address(nw.AddressIPv6.Text()));
  nw.DNS1IPv6 = HostAddress::FromText(shortenIPv6Address(nw.DNS1IPv6.Text()));
  nw.DNS2IPv6 = HostAddress::FromText(shortenIPv6Address(nw.DNS2IPv6.Text()));
  if (!isValidIPv6(nw.AddressIPv6.Text())) return "Wrong Address IPv6 format";
  bool changed = old == nullptr || old->AddressIPv6 != nw.AddressIPv6;
  if (changed && nw.ExistAddressIPv6(networks)) return "IPv6 subnet already in use";
  if (!nw.DNS1IPv6.empty() && !nw.DNS1IPv6.Is6()) return "Wrong DNS1 IPv6 format";
  if (!nw.DNS2IPv6.empty() && !nw.DNS2IPv6.Is6()) return "Wrong DNS2 IPv6 format";
  return "";
}

// Routing numbers are folded from ports and names, so two networks of
// `networks` can land on the same one; such a network would never get its
// routing set up.
std::string CheckRoutingNumbers(const Network& nw, const NetworkStore& networks) {
  struct Claim {
    RoutingSide side;
    int64_t number;
    bool claimed;
  };
  const bool policy = nw.WireGuardOn() && nw.OpenVPNOn();
  const auto upstream = WgUpstreamInterfaceOf(nw);
  const Claim claims[] = {
      {RoutingSide::kWireGuard, WgPolicyMark(nw), policy},
      {RoutingSide::kOpenVPN, OvpnPolicyMark(nw), policy},
      {RoutingSide::kUpstream, UpstreamRoutingTable(nw.Name.Text()),
       upstream && !upstream->empty() && !NetworkSubnet(nw).empty()},
  };
  for (const Claim& claim : claims) {
    if (!claim.claimed) continue;
    if (auto rival = RoutingNumberRival(nw, claim.side, claim.number, networks)) {
      return "Routing number " + std::to_string(claim.number) + " is already used by " + *rival;
    }
  }
  return "";
}

// Values that reach a command line, a daemon's file or a client profile.
std::string CheckTexts(const Network& nw) {
  std::vector<TextProblem> problems = CheckNetworkTexts(nw);
  if (problems.empty()) return "";
  return problems.front().field + " " + problems.front().reason;
}

void NormaliseBandwidths(Network& nw) {
  nw.BDownload = nw.BDownload.OrUnlimited();
  nw.BUpload = nw.BUpload.OrUnlimited();
}

// The checks of an add after the status test, in order, then the values the
// host takes as they are; the first failure's message, or empty.
std::string CheckNewNetwork(Network& nw) {
  if (SNetworks.GetNetwork(nw.Name.Text())) return "The name is already in use";
  if (!nw.Name.IsValid()) return "Wrong name (only letters, numbers and '_', '-')";
  if (nw.WireGuardOn()) {
    if (std::string message = CheckWireGuardOnAdd(nw); !message.empty()) return message;
  }
  if (std::string message = CheckServiceSwitches(nw); !message.empty()) return message;
  SettleOpenVPNSection(nw, /*logChange=*/false);
  if (std::string message = CheckUpstream(nw); !message.empty()) return message;
  if (std::string message = NormaliseSubnet(nw); !message.empty()) return message;
  if (nw.ExistAddress(SNetworks)) return "Subnet already in use";
  if (std::string message = nw.validateProtocolIPs(); !message.empty()) return message;
  if (std::string message = CheckDNS(nw); !message.empty()) return message;
  if (std::string message = CheckIPv6(nw, nullptr, SNetworks); !message.empty()) return message;
  NormaliseBandwidths(nw);
  if (std::string message = CheckRoutingNumbers(nw, SNetworks); !message.empty()) return message;
  return CheckTexts(nw);
}

// A client that already holds a new gateway address would share it with the
// server.
std::string CheckGatewaysAgainstClients(const Network& nw, const Network& old) {
  for (const std::string& gateway : nw.ReservedNetworkIPs()) {
    for (const auto& [name, client] : old.Clients) {
      if (client.IPv4.Text() == gateway) {
        return "Protocol IP " + gateway + " is already assigned to client " + name;
      }
    }
  }
  return "";
}

// The checks of an edit of the stored record `old`, in order, then the
// values the host takes as they are; the first failure's message, or empty.
std::string CheckChangedNetwork(Network& nw, const Network& old) {
  if (nw.WireGuardOn()) {
    if (std::string message = CheckWireGuardOnEdit(nw); !message.empty()) return message;
  }
  if (std::string message = CheckServiceSwitches(nw); !message.empty()) return message;
  SettleOpenVPNSection(nw, /*logChange=*/true);
  if (std::string message = NormaliseSubnet(nw); !message.empty()) return message;
  if (nw.Address != old.Address && nw.ExistAddress(SNetworks)) return "Subnet already in use";
  if (std::string message = nw.validateProtocolIPs(); !message.empty()) return message;
  if (std::string message = CheckGatewaysAgainstClients(nw, old); !message.empty()) return message;
  if (std::string message = CheckUpstream(nw); !message.empty()) return message;
  if (std::string message = CheckDNS(nw); !message.empty()) return message;
  if (std::string message = CheckIPv6(nw, &old, SNetworks); !message.empty()) return message;
  NormaliseBandwidths(nw);
  if (std::string message = CheckRoutingNumbers(nw, SNetworks); !message.empty()) return message;
  return CheckTexts(nw);
}

// --- Apply step of an edit ---

// The network's server files written and its server started, then its
// device awaited: Ok when the server runs.
Result<void> StartOpenVPNServer(const Network& nw) {
  Result<void> started = CommitNetworkServer(nw);
  if (!started) return Error{"OpenVPN server " + nw.Name.Text() + " not running: " + started.error().message};
  // A device that is slow to come is logged; the server runs, and the
  // server-started step follows it once it is there.
  (void)WaitForOvpnInterface(nw);
  return Ok();
}

// The answer of a change that is stored but whose host steps did not all
// take: the rest is applied, and the message names the first that failed.
Outcome NotApplied(const char* operation, const std::string& name, const HostSteps& steps) {
  const std::string why = steps.Answer().error().message;
  LogERROR(std::string(operation) + ": " + name + " not applied: " + why);
  return Outcome::SavedNotApplied("the network " + name, why);
}

Result<void> RemoveOldLink(const Network& nw, const Network& old) {
  if (!old.WireGuardOn()) return Ok();
  HostSteps steps;
  steps.Note(WGConf.CommitDeleteInterface(old));
  if (!nw.WireGuardOn()) steps.Note(TC.CommitDeleteInterface(old.WireGuard->InterfaceName));
  return steps.Answer();
}

// Clients added while the network had no WireGuard have no keys.
void GiveClientsKeys(const Network& nw) {
  for (auto [name, client] : nw.Clients) {
    if (client.WireGuard) continue;
    client.GetKeys();
    (void)SNetworks.SaveClient(client);
  }
}

bool SubnetMoved(const Network& nw, const Network& old) {
  return old.Address.Network() != nw.Address.Network();
}

bool IPv6PrefixMoved(const Network& nw, const Network& old) {
  auto before = getIPv6NetworkAddress(old.AddressIPv6.Text());
  auto after = getIPv6NetworkAddress(nw.AddressIPv6.Text());
  return nw.IPv6 && before && after && *before != *after;
}

// Each client is stored before the next one is given an address, so the
// addresses handed out never repeat; a client whose values stay as they
// were keeps its file as it is. The link was built anew just before, so
// its peers go in all at once, as do the clients' classes.
Result<void> ReaddressClients(const Network& nw, const Network& old) {
  const bool subnetMoved = SubnetMoved(nw, old);
  const bool prefixMoved = IPv6PrefixMoved(nw, old);
  std::optional<NetworkSettings> stored = SNetworks.GetNetworkSettings(nw.Name.Text());
  std::vector<Client> readdressed;
  for (auto [name, client] : nw.Clients) {
    const Client& before = nw.Clients.at(name);
    if (subnetMoved) {
      client.SuggestedIP();
      if (client.IPv4.empty()) client.Status = ClientStatus::Disabled();
    }
    if (prefixMoved) {
      (void)client.SuggestedIPv6();
      if (client.IPv6.empty()) client.Status = ClientStatus::Disabled();
    }
    if (!nw.IPv6) client.IPv6 = HostAddress();
    const bool changed =
        client.IPv4 != before.IPv4 || client.IPv6 != before.IPv6 || client.Status != before.Status;
    // A client whose new address could not be written keeps its old one.
    if (changed && !SNetworks.SaveClient(client).IsDone()) client = before;
    readdressed.push_back(client);
  }
  HostSteps steps;
  if (stored) {
    Network readdressedNetwork{*stored, {}};
    for (const Client& client : readdressed) readdressedNetwork.Clients[client.Name.Text()] = client;
    steps.Note(CommitLinkPeers(readdressedNetwork));
  }
  steps.Note(TC.CommitAddSpeedLimits(readdressed));
  return steps.Answer();
}

// Ok, or the first step that did not take; every step runs.
Result<void> ApplyNetworkEdit(Network nw, const Network& old) {
  HostSteps steps;
  steps.Note(RemoveOldLink(nw, old));
  if (!old.WireGuardOn() && nw.WireGuardOn()) {
    GiveClientsKeys(nw);
    nw = SNetworks.GetNetwork(nw.Name.Text()).value_or(nw);
  }
  steps.Note(WGConf.CommitNetworkInterface(nw));
  if (old.OpenVPNOn() && !nw.OpenVPNOn()) {
    steps.Note(openvpnStop(nw.Name.Text()));
    steps.Note(RemoveNetworkServerFiles(nw.Name.Text()));
    if (old.OpenVPN->Port > 0) steps.Note(TC.CommitDeleteInterface(OvpnDevice(*old.OpenVPN)));
  }
  if (nw.OpenVPNOn()) {
    // Clients added while the network had no OpenVPN have no certificate.
    if (!old.OpenVPNOn()) {
      for (const auto& [_, client] : nw.Clients) {
        if (Outcome issued = OpenVPNConf.GenClientCert(client.Name); !issued.IsDone()) {
          steps.Note(Error{"OpenVPN certificate of " + client.Name.Text() + ": " + issued.message()});
        }
      }
    }
    steps.Note(openvpnStop(nw.Name.Text()));
    steps.Note(commitSingleNetworkConfig(nw.Name.Text(), nw));
  }
  if (old.IKEv2On() && !nw.IKEv2On()) {
    for (const auto& [name, client] : old.Clients) steps.Note(IKEv2Conf.IpsecDown(name));
  }
  steps.Note(TrafficControlAddInterface(nw));
  steps.Note(ReaddressClients(nw, old));
  // A network whose IKEv2 was switched off loses its connection blocks.
  if (old.IKEv2On() || nw.IKEv2On()) steps.Note(IKEv2Conf.Reload());
  const Network stored = SNetworks.GetNetwork(nw.Name.Text()).value_or(nw);
  if (nw.OpenVPNOn()) steps.Note(StartOpenVPNServer(stored));
  steps.Note(CommitNetworkFirewall(stored));
  const bool subnetChanged = nw.Address != old.Address;
  if (subnetChanged) steps.Note(createVpnNetsIpset());
  // The isolation drops and the intra-network accepts of the global filter
  // name the subnets.
  if (subnetChanged || nw.ClientToClient != old.ClientToClient) steps.Note(FRules.CommitGlobalFilterFast());
  // The DNS server's access list names the prefixes, gateways and public
  // address.
  if (subnetChanged || nw.AddressIPv6 != old.AddressIPv6 || nw.IPv6 != old.IPv6 || nw.Upstream != old.Upstream ||
      nw.AddressWireGuard != old.AddressWireGuard || nw.AddressOpenVPN != old.AddressOpenVPN ||
      nw.AddressIKEv2 != old.AddressIKEv2) {
    steps.Note(DnsRefreshACL());
  }
  if (nw.OpenVPNOn() && nw.OpenVPN->Port > 0) steps.Note(AddOpenVPNShaping(stored));
  return steps.Answer();
}

// The apply step holds the change lock, so that a change that skips the
// status gate (the bandwidth of all clients) waits for it.
void editCommit(const Network& nw, const Network& old) {
  auto lock = LockVpnChanges();
  const std::string loading = NetworkCommitStatus(nw.Name.Text());
  PanelStatus.SetStatus(loading);
  LogINFO(loading);
  try {
    // The edit was answered before this step ran: what did not take is
    // said in the log (and the audit sees it).
    HostSteps steps;
    steps.Note(ApplyNetworkEdit(nw, old));
    steps.Note(TLConfig.UpdateIPMapping());
    const Result<void> applied = steps.Answer();
    if (applied) {
      LogINFO("Network Edit: " + nw.Name.Text() + " completed successfully");
    } else {
      LogERROR("Network Edit: " + nw.Name.Text() + " not applied: " + applied.error().message);
    }
  } catch (const std::exception& e) {
    LogERROR("Network Edit: " + nw.Name.Text() + " apply failed: " + e.what());
  }
  PanelStatus.SetStatus(kStatusOK);
}

bool RemoveNetworkDirectory(const std::string& dir) {
  std::error_code error;
  std::filesystem::remove_all(dir, error);
  return !error;
}

}  // namespace

void VpnChangeMutex::lock() {
  std::unique_lock lock(mu_);
  free_.wait(lock, [this] { return !held_; });
  held_ = true;
}

void VpnChangeMutex::unlock() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  free_.notify_all();
}

bool VpnChangeMutex::lock_unless_stopping() {
  std::unique_lock lock(mu_);
  free_.wait(lock, [this] { return !held_ || stopping_; });
  if (stopping_) return false;
  held_ = true;
  return true;
}

void VpnChangeMutex::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  free_.notify_all();
}

bool VpnChangeMutex::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

VpnChangeLock LockVpnChanges() { return VpnChangeLock(VpnChanges()); }

std::optional<VpnChangeLock> LockVpnChangesUnlessStopping() {
  if (!VpnChanges().lock_unless_stopping()) return std::nullopt;
  return VpnChangeLock(VpnChanges(), std::adopt_lock);
}

std::optional<VpnChangeLock> LockVpnChangesIfOK() {
  if (!PanelStatus.IsOK()) return std::nullopt;
  auto lock = LockVpnChangesUnlessStopping();
  if (!lock || !PanelStatus.IsOK()) return std::nullopt;
  return lock;
}

Outcome NoVpnChangeTurn() {
  return VpnChanges().stopping() ? Outcome::Stopping() : Outcome::Refused(kNotOKMessage);
}

void StopVpnChanges() { VpnChanges().Stop(); }

Outcome NetworkAdd(Network& nw) {
  auto lock = LockVpnChangesIfOK();
  if (!lock) return NoVpnChangeTurn();
  if (std::string message = CheckNewNetwork(nw); !message.empty()) return Outcome::Refused(message);

  nw.Clients.clear();
  nw.PortForwards.clear();
  if (Outcome saved = SNetworks.SaveNetwork(nw); !saved.IsDone()) return saved;
  LogINFO("Network Add: " + nw.Name.Text() + " address=" + nw.Address.Text());

  HostSteps steps;
  steps.Note(WGConf.CommitNetworkInterface(nw));
  // The OpenVPN server starts before the chains are built: the policy
  // routing of its side needs its device.
  if (nw.OpenVPNOn()) {
    steps.Note(CommitAuthScript());
    steps.Note(StartOpenVPNServer(nw));
  }
  steps.Note(CreateNetworkChains(nw.Name.Text()));
  steps.Note(CommitNetworkFirewall(nw));
  steps.Note(createVpnNetsIpset());
  // The new chain's jump was appended behind the isolation drops and the
  // post-rules: only the rebuild puts it in its place.
  steps.Note(FRules.CommitGlobalFilterFast());
  if (nw.IKEv2On()) steps.Note(IKEv2Conf.Reload());
  steps.Note(TrafficControlAddInterface(nw));
  steps.Note(DnsRefreshACL());
  if (!steps.ok()) return NotApplied("Network Add", nw.Name.Text(), steps);
  LogINFO("Network Add: " + nw.Name.Text() + " completed successfully");
  return Outcome::Done();
}

Outcome NetworkEdit(Network& nw) {
  auto lock = LockVpnChangesIfOK();
  if (!lock) return NoVpnChangeTurn();
  std::optional<Network> old = SNetworks.GetNetwork(nw.Name.Text());
  // The network went away between the request's look-up and this one.
  if (!old) return Outcome::Refused("Network not found");
  LogINFO("Network Edit: " + nw.Name.Text());
  if (std::string message = CheckChangedNetwork(nw, *old); !message.empty()) return Outcome::Refused(message);

  nw.Clients = old->Clients;
  if (nw.PortForwards.empty()) nw.PortForwards = old->PortForwards;
  // The status test and the loading text are one step: a change started
  // elsewhere since the test above (a reload) wins, and nothing is stored.
  if (!PanelStatus.TrySetStatusFrom(kStatusOK, NetworkCommitStatus(nw.Name.Text()))) {
    return Outcome::Refused(kNotOKMessage);
  }
  if (Outcome saved = SNetworks.SaveNetwork(nw); !saved.IsDone()) {
    PanelStatus.SetStatus(kStatusOK);
    return saved;
  }
  NetworkTasks().Start([nw, old = *old](std::stop_token) { editCommit(nw, old); });
  return Outcome::Done();
}

Outcome NetworkDelete(const std::string& name) {
  auto lock = LockVpnChangesIfOK();
  if (!lock) return NoVpnChangeTurn();
  std::optional<Network> nw = SNetworks.GetNetwork(name);
  if (!nw) return Outcome::Refused("Network with this name does not exist");
  LogINFO("Network Delete: " + name);
  if (!nw->Clients.empty()) {
    return Outcome::Refused("Cannot be deleted. There are active clients. Count: " +
                            std::to_string(nw->Clients.size()));
  }

  // The chains and routing go while the record stands (change_steps.h):
  // its routing is found through the store, and a crash after the record
  // went would leave them to nobody. A directory that cannot be removed
  // leaves the network stored, written and filtered as it was, for the
  // user to delete again.
  DeleteNetworkChains(name);
  const std::string dir = NetworkDirectory(nw->Name);
  if (!RemoveNetworkDirectory(dir)) {
    const std::string message = "Failed to delete dir: " + dir;
    LogERROR(message);
    // Putting back what was there: a step that fails here is logged where
    // it fails, and the refusal already says the delete did not happen.
    (void)nw->Write();
    (void)CreateNetworkChains(name);
    (void)CommitNetworkFirewall(*nw);
    (void)FRules.CommitGlobalFilterFast();
    return Outcome::Refused(message);
  }
  // Only its own files change, and they are gone already.
  SNetworks.DeleteNetwork(name);

  HostSteps steps;
  if (nw->OpenVPNOn()) {
    steps.Note(openvpnStop(name));
    if (nw->OpenVPN->Port > 0) steps.Note(TC.CommitDeleteInterface(OvpnDevice(*nw->OpenVPN)));
  }
  if (nw->WireGuardOn()) {
    steps.Note(WGConf.CommitDeleteInterface(*nw));
    steps.Note(TC.CommitDeleteInterface(nw->WireGuard->InterfaceName));
  }
  // Also the files an earlier switch-off of its OpenVPN may have left.
  steps.Note(RemoveNetworkServerFiles(name));
  if (nw->IKEv2On()) steps.Note(IKEv2Conf.Reload());
  steps.Note(createVpnNetsIpset());
  steps.Note(DnsRefreshACL());
  // Its intra-network accept and isolation drops stay in FORWARD until the
  // global filter is rebuilt.
  steps.Note(FRules.CommitGlobalFilterFast());
  RefreshGatewayDevicesInBackground();
  if (!steps.ok()) return NotApplied("Network Delete", name, steps);
  LogINFO("Network Delete: " + name + " completed successfully");
  return Outcome::Done();
}

Outcome SetBandwidthForAllClients(const std::string& name) {
  auto lock = LockVpnChangesUnlessStopping();
  if (!lock) return Outcome::Stopping();
  std::optional<Network> nw = SNetworks.GetNetwork(name);
  if (!nw) return Outcome::Done();
  // The classes of the clients stored so far are replaced even when a later
  // one cannot be written, so the kernel follows what the files say.
  std::vector<std::pair<Client, Client>> changes;
  Outcome outcome = Outcome::Done();
  for (auto [clientName, client] : nw->Clients) {
    client.BDownload = nw->BDownload;
    client.BUpload = nw->BUpload;
    const Client& before = nw->Clients.at(clientName);
    // Only the clients whose bandwidth changes have a file to rewrite.
    const bool changed = client.BDownload != before.BDownload || client.BUpload != before.BUpload;
    if (Outcome saved = changed ? SNetworks.SaveClient(client) : Outcome::Done(); !saved.IsDone()) {
      outcome = std::move(saved);
      break;
    }
    changes.emplace_back(before, client);
  }
  Result<void> shaped = TC.CommitReplaceSpeedLimits(changes);
  if (outcome.IsDone() && !shaped) {
    return Outcome::SavedNotApplied("the bandwidth of the clients of " + name, shaped.error().message);
  }
  return outcome;
}

Result<void> TrafficControlAddInterface(const Network& nw) {
  HostSteps steps;
  if (nw.WireGuardOn()) steps.Note(TC.CommitAddInterface(nw.WireGuard->InterfaceName));
  if (nw.OpenVPNOn() && nw.OpenVPN->Port > 0) steps.Note(TC.CommitAddInterface(OvpnDevice(*nw.OpenVPN)));
  if (nw.IsWgUpstream()) {
    if (std::string upstream = nw.GetUpstreamInterface(); !upstream.empty()) {
      steps.Note(TC.CommitAddInterface(upstream));
    }
  }
  RefreshGatewayDevicesInBackground();
  return steps.Answer();
}

Result<void> AddOpenVPNShaping(const Network& nw) {
  if (!nw.OpenVPNOn() || nw.OpenVPN->Port <= 0) return Ok();
  HostSteps steps;
  steps.Note(TC.CommitAddInterface(OvpnDevice(*nw.OpenVPN)));
  std::vector<Client> clients;
  for (const auto& [name, client] : nw.Clients) clients.push_back(client);
  steps.Note(TC.CommitAddSpeedLimits(clients));
  return steps.Answer();
}

void CommitOpenVPNServerStarted(const Network& nw) {
  HostSteps steps;
  steps.Note(CommitNetworkFirewall(nw));
  steps.Note(AddOpenVPNShaping(nw));
  // The server started on its own (a start or reload of the service, which
  // answer for the servers): what did not follow it is logged.
  if (!steps.ok()) {
    LogERROR("OpenVPN server " + nw.Name.Text() + " started, not applied: " + steps.Answer().error().message);
  }
}

std::string CheckUpstream(const Network& nw) {
  if (nw.Upstream.empty()) return "Upstream is required|upstream";
  for (const Upstream& choice : GetAllUpstreams()) {
    if (choice.Name == nw.Upstream && !choice.IP.empty()) return "";
  }
  return "Selected upstream is not available|upstream";
}

std::string CheckStoredNetwork(const Network& stored, const NetworkStore& networks) {
  Network nw = stored;
  if (!nw.Name.IsValid()) return "Wrong name (only letters, numbers and '_', '-')";
  if (nw.WireGuardOn()) {
    if (std::string message = CheckWireGuardKeyFormats(nw); !message.empty()) return message;
    if (!nw.WireGuard->ListenPort.InRange()) return "Wrong Port format";
    if (PortOwner owner = ListenPortOwner(nw, nw.Name.Text(), networks); owner.in_use) {
      return WireGuardPortTaken(owner);
    }
    // An add and an edit name the link after the port; links of the same
    // name would be one link.
    if (nw.WireGuard->InterfaceName != WireGuardInterfaceName(nw.WireGuard->ListenPort)) {
      return "WireGuard interface must be wg followed by the listen port";
    }
  }
  if (nw.OpenVPNOn() && !OpenVPNPortFree(nw, networks)) return "OpenVPN port is not a free port";
  if (std::string message = NormaliseSubnet(nw); !message.empty()) return message;
  if (nw.ExistAddress(networks)) return "Subnet already in use";
  if (std::string message = nw.CheckProtocolIPs(); !message.empty()) return message;
  if (std::string message = CheckGatewaysAgainstClients(nw, stored); !message.empty()) return message;
  if (std::string message = CheckDNS(nw); !message.empty()) return message;
  if (std::string message = CheckIPv6(nw, nullptr, networks); !message.empty()) return message;
  NormaliseBandwidths(nw);
  if (std::string message = CheckRoutingNumbers(nw, networks); !message.empty()) return message;
  return CheckTexts(nw);
}

void WaitForNetworkTasks() {
  // The tasks do not look at the stop request: Stop only waits for them.
  (void)NetworkTasks().Stop(std::chrono::hours(1));
}

}  // namespace corvatel
