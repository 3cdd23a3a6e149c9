#include "corvatel/operations/client_operations.h"

#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/address.h"
#include "base/password.h"
#include "base/validators.h"
#include "config/log.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/host/wireguard_keys.h"
#include "corvatel/ikev2/ikev2_conf.h"
#include "corvatel/logging/traffic_logging.h"
#include "corvatel/networks/networks_validation.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "corvatel/openvpn/openvpn_sessions.h"
#include "corvatel/openvpn/openvpn_settings.h"
#include "corvatel/operations/client_keys.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/operations/wireguard_key_holders.h"
#include "corvatel/otl/otl.h"
#include "corvatel/shaping/traffic_control.h"
#include "corvatel/system/status.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

namespace {

const std::string kMarkPool = std::to_string(kMaxClientMark);
const std::string kMarkPoolExhaustedOnEdit =
    "Mangle pool exhausted (max " + kMarkPool + " clients, range 1-" + kMarkPool + ")";
// Beyond the last mark the download classes of IPv6 (0xc000 + mark) would
// leave the 16 bits of a class id.
const std::string kMarkPoolExhaustedOnAdd =
    kMarkPoolExhaustedOnEdit + ". TC classid overflow beyond " + kMarkPool + ".";

bool IsDisabled(const Client& client) { return client.Status.IsDisabled(); }

// The network's client-config and password files, from the network as now
// stored; only an OpenVPN network is copied with its clients.
Result<void> CommitOpenVPNClientFiles(const Network& view) {
  if (!view.OpenVPNOn()) return Ok();
  // The change lock the caller holds keeps the network as `view` saw it.
  std::optional<Network> nw = SNetworks.GetNetwork(view.Name.Text());
  if (!nw) return Ok();
  HostSteps steps;
  steps.Note(CommitNetworkCCD(nw->Name.Text(), *nw));
  steps.Note(CommitAuthPasswords(nw->Name.Text(), *nw));
  return steps.Answer();
}

// The answer of a change that is stored but whose host steps did not all
// take: the rest is applied, and the message names the first that failed.
Outcome NotApplied(const char* operation, const Client& client, const HostSteps& steps) {
  const std::string why = steps.Answer().error().message;
  LogERROR(std::string(operation) + ": " + client.Name.Text() + " not applied: " + why);
  return Outcome::SavedNotApplied("the client " + client.Name.Text(), why);
}

// The address check shared by add and edit; the prefix length is cut off.
bool NormaliseAddress(Client& client) {
  const std::string& written = client.IPv4.Text();
  if (!IsCidr(written)) return false;
  client.IPv4 = HostAddress::FromText(written.substr(0, written.find('/')));
  return true;
}

void NormaliseBandwidths(Client& client) {
  client.BDownload = client.BDownload.OrUnlimited();
  client.BUpload = client.BUpload.OrUnlimited();
}

// A client without its own limit takes the network's.
void InheritBandwidths(Client& client, const Network& nw) {
  auto inherit = [](Bandwidth& limit, const Bandwidth& networkLimit) {
    if (limit == Bandwidth::Unlimited() && networkLimit.IsSet()) limit = networkLimit;
  };
  inherit(client.BDownload, nw.BDownload);
  inherit(client.BUpload, nw.BUpload);
}

void NormalisePasswordAndStatus(Client& client) {
  if (client.Password.empty()) client.Password = GeneratePassword();
  if (!client.Status.IsEnabled() && !client.Status.IsDisabled()) client.Status = ClientStatus::Enabled();
}

// Values that reach a command line, a daemon's file or a client profile; a
// control character in the password would write directives into them.
Outcome CheckTexts(const Client& client) {
  std::vector<TextProblem> problems = CheckClientTexts(client);
  if (problems.empty()) return Outcome::Done();
  return Outcome::Refused(problems.front().field + " " + problems.front().reason, problems.front().field);
}

// Its canonical text, so that one address cannot pass as another by its
// spelling; a text that is no address is left for the range check.
HostAddress CanonicalIPv6(const HostAddress& address) {
  return address.Is6() ? HostAddress::FromText(address.Address()->ToString()) : address;
}

bool InIPv6Prefix(const HostAddress& address, const Cidr& prefix) {
  const auto& parsed = prefix.Prefix();
  return parsed && address.Is6() && parsed->Masked().Contains(*address.Address());
}

Outcome RefusedIPv4(const std::string& message) { return Outcome::Refused(message, "ipv4"); }
Outcome RefusedIPv6(const std::string& message) { return Outcome::Refused(message, "ipv6"); }

Outcome UnlessUnreadableHoldsAddress(const Client& client) {
  return UnlessHeldByUnreadable("Address", client.IPv4.Text(), SNetworks.UnreadableHolderOfIPv4(client.IPv4.Text()),
                                "ipv4");
}

// The client's address inside its network's subnet, and neither the
// network's nor its broadcast address: a peer there gets no traffic.
Outcome CheckAddressInSubnet(const Client& client, const Network& nw) {
  if (!IPInSubnet(client.IPv4, nw.Address)) return RefusedIPv4("The IP address is not within the range of the network");
  if (client.IPv4.Text() == SubnetNetworkIP(nw.Address)) return RefusedIPv4("The IP address cannot be the network address");
  if (client.IPv4.Text() == SubnetBroadcastIP(nw.Address)) {
    return RefusedIPv4("The IP address cannot be the broadcast address");
  }
  return Outcome::Done();
}

// The name of a client that is to be stored anew, by an add or a restore:
// a valid name, none the certificate authorities keep their own files
// under, and no client's already.
Outcome CheckNewClientName(const Client& client, const NetworkStore& networks) {
  if (!client.Name.IsValid()) return Outcome::Refused(WrongNameMessage(client.Name.Text()), "name");
  if (IsReservedClientName(client.Name.Text())) return Outcome::Refused(kReservedClientName, "name");
  if (IsClientFolderEntryName(client.Name.Text())) return Outcome::Refused(kClientFolderEntryName, "name");
  if (Outcome kept = networks.UnlessUnreadableClient(client.Name.Text()); !kept.IsDone()) return kept;
  if (client.ExistName(networks)) return Outcome::Refused("The name is already in use", "name");
  return Outcome::Done();
}

// The checks of an add after the status test, in order, with the values
// they settle (address, IPv6 address, keys, limits, password, status, mark);
// the first refusal, or done. `nw` is the network the client names, as the
// store holds it.
Outcome CheckNewClient(Client& client, const std::optional<Network>& nw) {
  if (Outcome named = CheckNewClientName(client, SNetworks); !named.IsDone()) return named;
  if (Outcome held = UnlessHeldByUnreadable("Username", client.Username,
                                            SNetworks.UnreadableHolderOfUsername(client.Username), "username");
      !held.IsDone()) {
    return held;
  }
  if (client.ExistUsername(SNetworks)) return Outcome::Refused("The username is already in use", "username");
  if (!IsLetterNum(client.Username)) {
    return Outcome::Refused("Wrong Username (only letters, numbers and '_', '-')", "username");
  }
  if (Outcome limits = CheckClientLimitsAndStatus(client); !limits.IsDone()) return limits;
  if (!nw) return Outcome::Refused("Network not valid", "network_name");
  // No address was sent and the suggestion found none free: no field of the
  // request is at fault.
  if (client.IPv4.empty()) return Outcome::Refused(kNoFreeAddress);
  if (!NormaliseAddress(client)) return RefusedIPv4("Wrong IP format");
  if (Outcome held = UnlessUnreadableHoldsAddress(client); !held.IsDone()) return held;
  if (client.ExistIPv4(SNetworks)) return RefusedIPv4("IP address already in use");
  if (Outcome inSubnet = CheckAddressInSubnet(client, *nw); !inSubnet.IsDone()) return inSubnet;
  if (nw->IPv6 && !client.SuggestedIPv6()) return Outcome::Refused("Exhausted IPv6 range");
  if (nw->WireGuardOn()) {
    if (!client.WireGuard) client.GetKeys();
    if (!WGValidKeys(client.WireGuard->PrivateKey, client.WireGuard->PublicKey)) {
      return Outcome::Refused("Keys are invalid", "wireguard.public_key");
    }
    if (Outcome held = CheckWireGuardKeyHolder(client.WireGuard->PublicKey, client.WireGuard->PrivateKey,
                                               WireGuardKeyHolder::Client(client.Name.Text()), "wireguard.public_key");
        !held.IsDone()) {
      return held;
    }
  } else {
    client.WireGuard.reset();
  }
  NormaliseBandwidths(client);
  InheritBandwidths(client, *nw);
  NormalisePasswordAndStatus(client);
  std::optional<TrafficMark> mark = SNetworks.FreeMark();
  if (!mark) return Outcome::Refused(kMarkPoolExhaustedOnAdd);
  if (Outcome held = UnlessHeldByUnreadable("Mark", mark->Text(), SNetworks.UnreadableHolderOfMark(*mark), "mangle");
      !held.IsDone()) {
    return held;
  }
  client.Mangle = *mark;
  return CheckTexts(client);
}

Outcome CheckIPv6OnEdit(Client& client, const Client& stored, const Network& nw) {
  if (client.IPv6.empty()) {
    if (!client.SuggestedIPv6()) return Outcome::Refused("Exhausted IPv6 range");
  } else {
    client.IPv6 = CanonicalIPv6(client.IPv6);
  }
  if (!InIPv6Prefix(client.IPv6, nw.AddressIPv6)) {
    return RefusedIPv6("The IPv6 address is not within the range of the network");
  }
  // Another client's address, or the network's own, would be routed to two
  // peers.
  if (client.IPv6 != CanonicalIPv6(stored.IPv6) && client.ExistIPv6(SNetworks)) {
    return RefusedIPv6("IPv6 address already in use");
  }
  return Outcome::Done();
}

// The checks of an edit, with the values they settle; `stored` is the
// client as its file holds it, `nw` its network as the store holds it. The
// first refusal, or done.
Outcome CheckChangedClient(Client& client, const Client& stored, const std::optional<Network>& nw) {
  client.NetworkName = stored.NetworkName;
  client.WireGuard = stored.WireGuard;
  client.OpenVPN = stored.OpenVPN;
  client.Username = stored.Username;
  client.Mangle = stored.Mangle;
  if (Outcome limits = CheckClientLimitsAndStatus(client); !limits.IsDone()) return limits;
  if (!nw) return Outcome::Refused("Network not valid");
  if (!NormaliseAddress(client)) return RefusedIPv4("Wrong IP format");
  if (client.IPv4 != stored.IPv4) {
    if (Outcome held = UnlessUnreadableHoldsAddress(client); !held.IsDone()) return held;
    if (client.ExistIPv4(SNetworks)) return RefusedIPv4("IP address already in use");
  }
  if (Outcome inSubnet = CheckAddressInSubnet(client, *nw); !inSubnet.IsDone()) return inSubnet;
  if (!client.ValidKeys()) return Outcome::Refused("Keys are invalid");
  if (nw->IPv6) {
    if (Outcome ipv6 = CheckIPv6OnEdit(client, stored, *nw); !ipv6.IsDone()) return ipv6;
  }
  NormaliseBandwidths(client);
  NormalisePasswordAndStatus(client);
  if (client.Mangle.empty()) {
    std::optional<TrafficMark> mark = SNetworks.FreeMark();
    if (!mark) return Outcome::Refused(kMarkPoolExhaustedOnEdit);
    client.Mangle = *mark;
  }
  return CheckTexts(client);
}

std::string CheckStoredIPv6(const Client& client, const Network& nw, const NetworkStore& networks) {
  if (!InIPv6Prefix(client.IPv6, nw.AddressIPv6)) return "The IPv6 address is not within the range of the network";
  if (client.ExistIPv6(networks)) return "IPv6 address already in use";
  return "";
}

bool RemoveClientDirectory(const std::string& dir) {
  std::error_code error;
  std::filesystem::remove_all(dir, error);
  return !error;
}

// The strongSwan files name every client of an IKEv2 network.
Result<void> ReloadIKEv2Of(const Network& nw) {
  if (!nw.IKEv2On()) return Ok();
  return IKEv2Conf.Reload();
}

// Certificate work on a client name, one at a time with the revocation of
// its delete: a re-issue that passed its look-up before the delete revoked
// would otherwise issue a certificate nobody revokes. A few locks shared
// out by the name's hash: names that share one only wait for each other.
std::mutex& CertificateTurnOf(const std::string& name) {
  static std::array<std::mutex, 32> turns;
  return turns[std::hash<std::string>{}(name) % turns.size()];
}

}  // namespace

// Each operation copies the client's network (without its clients) once
// and hands that copy to every step: the change lock it holds keeps the
// network as it is until the operation ends.

Outcome ClientAdd(Client& client) {
  PanelStatus.GetStatus();
  auto lock = LockVpnChangesIfOK();
  if (!lock) return NoVpnChangeTurn();
  client.SuggestWhereEmpty();
  const std::optional<Network> nw = client.GetNetwork();
  if (Outcome checked = CheckNewClient(client, nw); !checked.IsDone()) return checked;
  if (Outcome kept = UnlessIkev2FilesReadable(nw->IKEv2On()); !kept.IsDone()) return kept;
  if (Outcome saved = SNetworks.SaveClient(client); !saved.IsDone()) return saved;

  HostSteps steps;
  steps.Note(ClientCommit(client, *nw));
  steps.Note(ClientMangleAdd(client, *nw));
  steps.Note(ClientAddSpeedLimit(client));
  if (nw->OpenVPNOn()) {
    if (const Outcome issued = OpenVPNConf.GenFreshClientCert(client.Name); !issued.IsDone()) {
      LogERROR("Client Add: " + client.Name.Text() + " OpenVPN certificate: " + issued.message());
      steps.Note(Error{"OpenVPN certificate: " + issued.message()});
    }
    steps.Note(CommitOpenVPNClientFiles(*nw));
  }
  LogINFO("Client Add: " + client.Name.Text() + " network=" + client.NetworkName.Text() + " ip=" + client.IPv4.Text());
  steps.Note(ReloadIKEv2Of(*nw));
  steps.Note(TLConfig.UpdateIPMapping());
  if (!steps.ok()) return NotApplied("Client Add", client, steps);
  LogINFO("Client Add: " + client.Name.Text() + " completed successfully");
  return Outcome::Done();
}

Outcome ClientEdit(Client& client) {
  auto lock = LockVpnChangesIfOK();
  if (!lock) return NoVpnChangeTurn();
  // What the store holds: its file may have been damaged since it was read,
  // and the write below refuses to replace it.
  std::optional<Client> found = SNetworks.GetClient(client.Name.Text());
  if (!found) {
    if (Outcome kept = SNetworks.UnlessUnreadableClient(client.Name.Text()); !kept.IsDone()) return kept;
    // The client went away between the request's look-up and this one.
    return Outcome::Refused("Wrong client name", "name");
  }
  const Client stored = std::move(*found);
  const std::optional<Network> nw = stored.GetNetwork();
  if (Outcome checked = CheckChangedClient(client, stored, nw); !checked.IsDone()) return checked;
  if (Outcome kept = UnlessIkev2FilesReadable(nw->IKEv2On()); !kept.IsDone()) return kept;
  LogINFO("Client Edit: " + client.Name.Text() + " network=" + client.NetworkName.Text() + " ip=" + client.IPv4.Text());
  if (Outcome saved = SNetworks.SaveClient(client); !saved.IsDone()) return saved;

  HostSteps steps;
  steps.Note(ClientCommitDelete(client, *nw));
  steps.Note(ClientReplaceSpeedLimit(stored, client));
  steps.Note(ClientCommit(client, *nw));
  steps.Note(ReloadIKEv2Of(*nw));
  steps.Note(CommitOpenVPNClientFiles(*nw));
  if (IsDisabled(client)) steps.Note(DisconnectAllProtocols(client, *nw));
  steps.Note(ClientMangleEdit(stored, client));
  steps.Note(TLConfig.UpdateIPMapping());
  if (!steps.ok()) return NotApplied("Client Edit", client, steps);
  LogINFO("Client Edit: " + client.Name.Text() + " completed successfully");
  return Outcome::Done();
}

Outcome ClientDelete(const std::string& name) {
  // The name becomes a folder path: one that no client can have (a path
  // from a request, say) goes no further, whatever the status.
  if (!ClientName::FromText(name).IsValid()) return Outcome::Refused(kClientDoesNotExist, "name");
  auto lock = LockVpnChangesIfOK();
  if (!lock) return NoVpnChangeTurn();
  std::optional<Client> client = SNetworks.GetClient(name);
  if (!client) return Outcome::Refused(kClientDoesNotExist, "name");
  // The file has the last word; the stored copy stands in for a file that
  // went missing.
  (void)client->Read();
  LogINFO("Client Delete: " + name + " network=" + client->NetworkName.Text());
  const std::optional<Network> nw = client->GetNetwork();
  if (Outcome kept = UnlessIkev2FilesReadable(nw && nw->IKEv2On()); !kept.IsDone()) return kept;
  // Revoked while the record still stands (change_steps.h): a crash after
  // the record went would leave a valid certificate that nothing names.
  // One that cannot be revoked keeps the client, for the user to delete
  // again. No re-issue of the name comes in between until it is gone.
  std::lock_guard turn(CertificateTurnOf(name));
  // A client stored under a name the certificate authority keeps its own
  // files under has no certificate of its own: the files of its name are
  // the authority's and stay.
  const bool ownsCertificates = !IsReservedClientName(name);
  if (!ownsCertificates) {
    LogWARN("Client Delete: " + name + ": no certificate revoked, the name's files are the authority's");
  }
  if (const Outcome revoked = ownsCertificates ? OpenVPNConf.RevokeClientCert(client->Name) : Outcome::Done();
      !revoked.IsDone()) {
    LogERROR("Client Delete: " + name + " OpenVPN certificate: " + revoked.message());
    return revoked;
  }
  const std::string dir = ClientDirectory(client->Name);
  // The client stays stored, with its peer and classes, for the user to
  // delete again; an OpenVPN client gets a certificate again.
  if (!RemoveClientDirectory(dir)) {
    const std::string message = "Failed to delete dir: " + dir;
    LogERROR(message);
    if (ownsCertificates && nw && nw->OpenVPNOn()) (void)OpenVPNConf.GenClientCert(client->Name);
    return Outcome::Refused(message);
  }
  OLTs.DeleteClientLinks(name);

  HostSteps steps;
  if (nw) steps.Note(ClientCommitDelete(*client, *nw));
  steps.Note(ClientDeleteSpeedLimit(*client));
  if (SNetworks.DeleteClient(client->NetworkName.Text(), name) && nw) {
    // Revoked and out of the files before its session ends: an OpenVPN
    // client over TCP reconnects at once, and must be refused then.
    if (nw->OpenVPNOn()) steps.Note(CommitOpenVPNClientFiles(*nw));
    steps.Note(DisconnectAllProtocols(*client, *nw));
    steps.Note(ReloadIKEv2Of(*nw));
    steps.Note(ClientMangleDelete(*client));
  }
  steps.Note(TLConfig.UpdateIPMapping());
  if (!steps.ok()) return NotApplied("Client Delete", *client, steps);
  LogINFO("Client Delete: " + name + " completed successfully");
  return Outcome::Done();
}

Outcome ClientOpenVpnRegenerate(const std::string& name) {
  const ClientName client = ClientName::FromText(name);
  if (!client.IsValid()) return Outcome::NotFound(kClientNotFound);
  {
    std::lock_guard turn(CertificateTurnOf(name));
    if (!SNetworks.GetClient(name)) return Outcome::NotFound(kClientNotFound);
    if (Outcome issued = OpenVPNConf.GenFreshClientCert(client); !issued.IsDone()) return issued;
  }
  const Outcome applied = OpenVpnApplied(OpenVPNConf.Reload());
  std::lock_guard turn(CertificateTurnOf(name));
  // Gone while the servers restarted: its delete revoked what was issued,
  // but a network's delete takes its clients without this turn.
  if (!SNetworks.GetClient(name)) {
    if (Outcome revoked = OpenVPNConf.RevokeClientCert(client); !revoked.IsDone()) return revoked;
    return Outcome::NotFound(kClientNotFound);
  }
  return applied;
}

std::string CheckStoredClient(const Client& stored, const NetworkStore& networks) {
  Client client = stored;
  if (Outcome named = CheckNewClientName(client, networks); !named.IsDone()) {
    return named.message() + "|" + named.field();
  }
  if (client.ExistUsername(networks)) return "The username is already in use";
  if (!IsLetterNum(client.Username)) return "Wrong Username (only letters, numbers and '_', '-')";
  if (Outcome limits = CheckClientLimitsAndStatus(client); !limits.IsDone()) return limits.message();
  std::optional<Network> nw = networks.GetNetwork(client.NetworkName.Text());
  if (!nw) return "Network not valid";
  if (!NormaliseAddress(client)) return "Wrong IP format";
  if (client.ExistIPv4(networks)) return "IP address already in use";
  if (!IPInSubnet(client.IPv4, nw->Address)) return "The IP address is not within the range of the network";
  if (nw->IPv6) {
    if (std::string message = CheckStoredIPv6(client, *nw, networks); !message.empty()) return message;
  }
  if (nw->WireGuardOn() && (!client.WireGuard || !WGValidKeyFormat(client.WireGuard->PrivateKey) ||
                            !WGValidKeyFormat(client.WireGuard->PublicKey))) {
    return "Keys are invalid";
  }
  // An add and an edit give every client a mark of its own, by which its
  // traffic classes and mark rules are found (a record from before marks
  // has none until its next edit).
  if (!client.Mangle.empty()) {
    if (!client.Mangle.IsClientMark()) return "Traffic mark must be a number from 1 to " + kMarkPool;
    if (client.ExistMangle(networks)) return "Traffic mark already in use";
  }
  return CheckTexts(client).message();
}

void ReportStoredClients() {
  for (const auto& [_, nw] : SNetworks.GetNetworks()) {
    for (const auto& [name, client] : nw.Clients) {
      if (IsReservedClientName(name)) LogERROR("Client " + name + ": " + kReservedClientName + "; loaded as stored");
      if (IsClientFolderEntryName(name)) {
        LogERROR("Client " + name + ": " + kClientFolderEntryName + "; loaded as stored");
      }
    }
  }
}

Result<void> DisconnectAllProtocols(const Client& client, const Network& nw) {
  HostSteps steps;
  if (nw.WireGuardOn()) steps.Note(WGConf.CommitRemovePeer(nw, client));
  if (nw.IKEv2On()) steps.Note(IKEv2Conf.IpsecDown(client.Name.Text()));
  // A client that has no session has none to end.
  if (nw.OpenVPNOn()) (void)mgmtKillClient(nw.Name.Text(), client.Name);
  LogINFO("Client disconnected from all protocols: " + client.Name.Text());
  return steps.Answer();
}

Result<void> ClientCommit(const Client& client, const Network& nw) { return WGConf.CommitAddPeer(nw, client); }

Result<void> ClientCommitDelete(const Client& client, const Network& nw) { return WGConf.CommitRemovePeer(nw, client); }

Result<void> ClientMangleAdd(const Client& client, const Network& nw) {
  HostSteps steps;
  if (IsDisabled(client)) steps.Note(WGConf.CommitRemovePeer(nw, client));
  steps.Note(CommitClientMarkRules(nw.Name.Text(), std::nullopt, client));
  return steps.Answer();
}

Result<void> ClientMangleEdit(const Client& stored, const Client& client) {
  return CommitClientMarkRules(client.NetworkName.Text(), stored, client);
}

Result<void> ClientMangleDelete(const Client& client) {
  return CommitClientMarkRules(client.NetworkName.Text(), client, std::nullopt);
}

Result<void> ClientAddSpeedLimit(const Client& client) {
  if (IsDisabled(client)) return Ok();
  return TC.CommitAddSpeedLimit(client);
}

Result<void> ClientDeleteSpeedLimit(const Client& client) { return TC.CommitDeleteSpeedLimit(client); }

Result<void> ClientReplaceSpeedLimit(const Client& stored, const Client& client) {
  return TC.CommitReplaceSpeedLimit(stored, client);
}

}  // namespace corvatel
