// The IKEv2 gateway addresses on the host. A WireGuard or OpenVPN network's
// gateway sits on its own link; an IKEv2 network has no link (strongSwan
// carries its clients through the kernel's IPsec policies), and the address
// its connections name as the server's (leftsourceip) is never negotiated
// with a client, so strongSwan never puts it anywhere. A client told to use
// that address as its DNS server (rightdns) then asked a host that did not
// exist, and its queries were forwarded to the internet instead.
//
// So the gateway of every IKEv2 network is put on the loopback device, as a
// /32 under the label "lo:corvatel", while the IKEv2 service is on:
//   - the loopback device outlives every stop and start of strongSwan;
//   - named listens on every local address and picks a new one up by
//     itself, and the access list already admits the network's clients;
//   - the label tells the panel's addresses from the host's own, so the
//     ones no network names any more are taken away again, also after a
//     network was deleted while the panel was not running.
// IPv4 only: an IPv6 address carries no label.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "corvatel/host/live_network.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

inline constexpr const char* kIkev2GatewayLabel = "lo:corvatel";

// The IPv4 gateway of an IKEv2 network: its `address_ikev2`, or the second
// last usable address of its subnet when that is empty.
std::string Ikev2GatewayIPv4(const Network& nw);

// The gateways of the networks with IKEv2 on that are IPv4 addresses, as
// "ADDRESS/32", each once, sorted.
std::vector<std::string> Ikev2GatewayAddresses(const std::vector<Network>& networks);

struct GatewayAddressChanges {
  std::vector<std::string> add;     // "ADDRESS/32"
  std::vector<std::string> remove;  // "ADDRESS/32", labelled ones only
};

// What brings the loopback device of `live` to `wanted`: a wanted address
// the device holds already, under any label, is left as it is; of the
// labelled addresses, those not wanted go.
GatewayAddressChanges PlanGatewayAddresses(const std::vector<std::string>& wanted,
                                           const std::vector<LiveIfaceInfo>& live);

// Brings the loopback device in line with the IKEv2 networks of the store:
// their gateways when `serviceOn`, none otherwise. Every change is tried;
// Ok, or the first that failed (each failure is logged).
Result<void> CommitIkev2GatewayAddresses(bool serviceOn);

}  // namespace corvatel
