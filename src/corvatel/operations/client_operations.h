// The operations that add, change and delete a VPN client and bring every
// service in line with it: the network store, the client file, the
// WireGuard peer, the client's mark rules in the network's chains and the
// client's traffic-control classes; and the small commit helpers through
// which each of those is reached for one client.
//
// Add, edit and delete end done, could not save when the client's file
// could not be written, failed ("Saved, but could not apply the client
// NAME: why")
// when the change is stored but a host step (peer, mark rules, classes,
// OpenVPN certificate or files) did not take, the others being applied,
// or refused with a message for the user for every other reason (a client
// gone meanwhile and a folder that would not go included: the user may
// send the change again). Nothing is
// stored and no service touched before the last check passed. They need the
// status "OK" and run one at a time with the network changes, under
// LockVpnChangesIfOK() (network_operations.h), so that the uniqueness checks
// and the store of one change see nothing of another in between; one that
// waits for its turn when the panel stops answers Outcome::Stopping().
#pragma once

#include <string>

#include "base/outcome.h"
#include "base/result.h"
#include "corvatel/networks/clients.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

inline constexpr const char* kClientDoesNotExist = "Client with this name does not exist";
// An add without an address on a network whose addresses are all taken;
// refused without a field.
inline constexpr const char* kNoFreeAddress = "The network has no free IPv4 address";

// The record is filled by the caller (the suggestions of
// Client::SuggestedData with the request bound over them); an empty name,
// user name or address is chosen here, under the change lock, so that
// adds running side by side never pick the same one. When done it holds
// what was stored: address without prefix length, IPv6 address, keys,
// bandwidth, password, status and traffic mark.
Outcome ClientAdd(Client& client);

// The record is the stored client with the request bound over it; its name
// selects the client. Network, user name, keys, OpenVPN part and mark always
// stay the stored ones; status, password, addresses and bandwidth may
// change. When done it holds what was stored.
Outcome ClientEdit(Client& client);

// Deletes the client named `name` with its directory (traffic history
// included), its peer, its classes and its mark rules. A name that no
// client has is refused with kClientDoesNotExist.
Outcome ClientDelete(const std::string& name);

// A new OpenVPN certificate for the client named `name` (every earlier one
// of the name revoked), then every server restarts. The issue runs one at
// a time with the revocation of the client's delete, per name: a client
// that is gone is not found and gets nothing issued, and one that went
// while the servers restarted is not found either, with its certificates
// revoked. The refusals and failures of the issue and the restart
// otherwise (LiveOpenVpnConf).
Outcome ClientOpenVpnRegenerate(const std::string& name);

// The checks of the add and edit that hold for a client record as its file
// holds it (a restore takes it so, without the values an add or edit
// settles), against `networks`, which holds its network and every other
// client but not this one: the message of the first that fails, or empty.
// A message about the name ends in "|name".
// Whether `wg` derives the public key from the private one is left to the
// load.
std::string CheckStoredClient(const Client& client, const NetworkStore& networks);

// Logs at ERROR each stored client whose name the checks of an add now
// refuse (a name the certificate authorities keep their own files under):
// "Client NAME: why; loaded as stored". The client stays as it is; its
// certificate steps are refused (LiveOpenVpnConf).
void ReportStoredClients();

// Ends the client's sessions on each protocol `nw` (its network) has on:
// Ok, or the first of the WireGuard peer's removal and the IKEv2 sessions'
// end that failed (an OpenVPN or IKEv2 client without a session has none
// to end).
Result<void> DisconnectAllProtocols(const Client& client, const Network& nw);

// The commit helpers, each Ok or its first failed host step. Those that
// need the client's network take it as the operation copied it from the
// store; the speed-limit calls need the client alone.
//
// The peer, added or updated (removed for a disabled client).
Result<void> ClientCommit(const Client& client, const Network& nw);
// The peer, removed.
Result<void> ClientCommitDelete(const Client& client, const Network& nw);
// The mark rules of the one client, put in, replaced or taken out of its
// network's chains (CommitClientMarkRules); the rest of the chains stays
// as it is. Add first removes a disabled client's peer.
Result<void> ClientMangleAdd(const Client& client, const Network& nw);
Result<void> ClientMangleEdit(const Client& stored, const Client& client);
Result<void> ClientMangleDelete(const Client& client);
// The client's classes and filters; the add does nothing for a disabled
// client.
Result<void> ClientAddSpeedLimit(const Client& client);
Result<void> ClientDeleteSpeedLimit(const Client& client);
// The classes of `stored` out and those of `client` in (none for a
// disabled one), in one `tc` run.
Result<void> ClientReplaceSpeedLimit(const Client& stored, const Client& client);

}  // namespace corvatel
