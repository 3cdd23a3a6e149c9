// The operations that add, change and delete a VPN network and bring every
// service of the host in line with the change: the network store and its
// files, the WireGuard link, the network's firewall chains and routing, the
// VPN-subnet set, the global filter, the traffic-control roots, the OpenVPN
// server's files and the DNS server's access list.
//
// Every change answers an Outcome: done, could not save when a record's
// file could not be written, failed ("Saved, but could not apply the
// network NAME: why") when the change is stored but a host step did not
// take (the others are applied; an OpenVPN server whose files could not be
// written stays stopped), stopping when the panel stopped before the change
// got its turn, or refused with a message for the user for every other
// reason (a record gone meanwhile and a folder that would not go included).
// Adding, editing and deleting networks and clients need the status "OK"
// ("The system should be in OK state" otherwise), and all of them run one
// at a time under the change lock: a change tests the status, checks its
// record against every network and stores it with no other change in
// between. An edit answers at once and leaves the host work to its apply
// step, a task of its own that holds the status at "Loading (Network
// commit: NAME)" until it ends, failed or not, so that every later change
// is refused meanwhile.
//
// An add and an edit build the census of the host's ports once, and check
// and store the record under the census lock (ports.h), which they let go
// before their host steps.
//
// Lock order: the gate of the settings edits (settings_edits.h), then the
// change lock, then the census lock, then the network store's lock or
// HostStateMutex(); never the change lock while any of them is held.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/outcome.h"
#include "base/result.h"
#include "corvatel/networks/networks.h"
#include "corvatel/networks/service_relations.h"

namespace corvatel {

struct OpenVpnSettings;
struct WireGuardSettings;

inline constexpr const char* kNotOKMessage = "The system should be in OK state";

// The mutex of the change lock: a plain mutex whose waits a stop of the
// panel can cut short.
class VpnChangeMutex {
 public:
  VpnChangeMutex() = default;
  VpnChangeMutex(const VpnChangeMutex&) = delete;
  VpnChangeMutex& operator=(const VpnChangeMutex&) = delete;

  void lock();
  void unlock();
  // Takes the lock unless the panel is stopping; false then, also while
  // the lock is free: a change that had not begun when the stop came is
  // not begun at all.
  bool lock_unless_stopping();
  // From now on lock_unless_stopping() fails, and the waits in it end.
  void Stop();
  bool stopping() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;      // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
};

using VpnChangeLock = std::unique_lock<VpnChangeMutex>;

// Serialises the changes of networks and clients (this file and
// client_operations.h); also the apply step of an edit holds it while it
// runs. Callers that must not change the VPN state under a running change
// (a reload, say) take it around their own status test. Waits whatever
// happens: for work that has begun already (an apply step, a repair).
VpnChangeLock LockVpnChanges();

// The change lock for a change a request asked for; nullopt once the panel
// is stopping (answer Outcome::Stopping()), so that a change queued behind
// a long one does not hold the stop up and is answered all the same.
std::optional<VpnChangeLock> LockVpnChangesUnlessStopping();

// The change lock for a change that needs the status "OK"; nullopt when the
// status is not "OK" or the panel is stopping (NoVpnChangeTurn says
// which). The status is tested before the wait, so that a change sent while
// an apply step runs is refused at once, and again under the lock, where
// nothing can move it on unseen.
std::optional<VpnChangeLock> LockVpnChangesIfOK();
// The answer to a change that LockVpnChangesIfOK() turned away.
Outcome NoVpnChangeTurn();

// Ends the wait of every change that has not taken the change lock, and
// refuses the ones that come later (Outcome::Stopping()); the change that
// holds it runs to its end. Called when the panel's listener stops.
void StopVpnChanges();

// Validates and stores a new network (bound over the suggestions of
// Network::SuggestedData), then builds its link, chains, routing, subnet set
// entry, global filter place and shaping roots. `nw` ends holding the
// stored values.
Outcome NetworkAdd(Network& nw);

// Validates the changed record (a copy of the stored one with the request
// bound over it; its name selects the network) and stores it with the
// stored clients, then starts the apply step and answers without waiting.
Outcome NetworkEdit(Network& nw);

// Deletes a network that has no clients: its chains and routing, link,
// shaping roots, subnet-set entry and files. Only `name` is used.
Outcome NetworkDelete(const std::string& name);

// The checks of the add and edit that hold for a network record as its file
// holds it (a restore takes it so, without the suggestions and moves an
// add or edit makes), against the other networks of `networks`, which
// holds it with its clients, and the service settings `services` its
// servers will fall back on: the message of the first that fails, or
// empty. Left to the load are the checks of this host's services (their
// switches, the upstream's address, `wg` deriving the public key): an
// archive may come from another host. The host's devices and prefixes are
// judged apart (host_judgement.h).
std::string CheckStoredNetwork(const Network& nw, const NetworkStore& networks, const PortCensus& census,
                               const ServiceFallbacks& services);
// The start's report of the stored networks: each that fails
// CheckStoredNetwork against the others and the host's ports, or the
// judgement against the host, is logged at ERROR with what fails, and
// loads as it is all the same. One whose subnet the host holds is left off
// the host (networks_off_host.h).
void ReportStoredNetworks();
// What the networks' servers fall back on from the two services' settings.
ServiceFallbacks ServiceFallbacksOf(const WireGuardSettings& wireguard, const OpenVpnSettings& openvpn);
// The same of the settings as they are.
ServiceFallbacks LiveServiceFallbacks();
// The check of an add and an edit that the network's upstream is one of
// this host's choices (GetAllUpstreams) with an address, or, for an edit
// (`stored` the record before it), the upstream the network already has:
// a choice whose address the host misses for now is kept, not refused.
Outcome CheckUpstream(const Network& nw, const Network* stored);

// The one check of a port forward, whatever door brings it: its values as
// the forward route takes them (protocol, ports, a client of `nw`), its
// key derived from its port and protocol ("80_tcp"), and its port held by
// no listener of `census` nor another forward (a DNAT rule on the
// console's, a VPN server's or IKEv2's port cuts that service off from
// outside; two of one port and protocol are one rule too many). `prefix`
// leads the refused field's name ("" for the forward route,
// "port_forwarding.KEY." for a network). `census` holds the host as it is
// to be, `nw` with the forward or without it.
Outcome CheckPortForward(const Network& nw, const std::string& key, const PortForwarding& forward,
                         const PortCensus& census, const std::string& prefix);
// CheckPortForward for each forward of `nw` that is not in `old` as it is
// (nullptr: all of them): a network edit, a restore and the start's report.
// A forward stored before and left as it was is not refused again.
Outcome CheckPortForwards(const Network& nw, const Network* old, const PortCensus& census);

// A network on the host whose subnet the host took while the panel ran is
// put where a start would put it: left off the host, with its chains, NAT,
// routing, link, server, shaping and IKEv2 pool taken down and its subnet
// out of the VPN-subnet set and the global filter; its records and clients
// are kept. Judged again under the change lock; true when the network is
// off the host now, false when the judgement no longer leaves it off (or
// it is gone).
bool LeaveNetworkOffHost(const std::string& name);

// Every client of the stored network `name` takes the network's bandwidth
// limits, with its traffic-control classes rebuilt. No status gate, no value
// check. The first client that cannot be stored ends it with that
// client's outcome, and the clients after it keep their limits; failed when
// the classes did not all take.
Outcome SetBandwidthForAllClients(const std::string& name);

// The HTB roots of the network's devices (its WireGuard link, its OpenVPN
// device, its WireGuard upstream's link), then a refresh of the default-route
// devices in the background.
Result<void> TrafficControlAddInterface(const Network& nw);

// The HTB root of the network's OpenVPN device and the classes of its
// clients that are not disabled; nothing unless OpenVPN is on with a port.
Result<void> AddOpenVPNShaping(const Network& nw);

// What follows the start of a network's OpenVPN server once its device is
// up: the network's chains and policy routing, then AddOpenVPNShaping. The
// start-up wiring hands it to the OpenVPN service. What did not take is
// logged: the start it follows answers for the servers.
void CommitOpenVPNServerStarted(const Network& nw);

// Waits until the apply steps and device refreshes started so far have
// ended (tests and shutdown).
void WaitForNetworkTasks();

}  // namespace corvatel
