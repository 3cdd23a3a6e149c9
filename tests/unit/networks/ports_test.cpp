/*
 * Checks who is reported as the owner of a port, given a census of the panel's web port, IKEv2,
 * upstream links, networks and host sockets. The census is plain data filled in by hand, so no
 * real socket or stored network is involved. Small builders make network records, Census()
 * assembles a shared set with deliberate overlaps, and ExpectOwners runs a table of questions
 * against it. The later tests change a census, or build a smaller one, to cover forwards,
 * switching IKEv2 on and replacing a network.
 */
#include "corvatel/networks/ports.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvatel {
namespace {

// Both flags are set because a listener counts only when its section is present and also enabled;
// Census() clears one or the other to make ports free.
NetworkPortUse WireGuardNetwork(std::string name, std::string listen_port) {
  NetworkPortUse n;
  n.name = std::move(name);
  n.has_wireguard = n.wireguard_enabled = true;
  n.wireguard_listen_port = Port::FromText(std::move(listen_port));
  return n;
}

// An empty protocol stands for a record that does not tell its transport. Such a server is found
// by a TCP question as well as a UDP one.
NetworkPortUse OpenVpnNetwork(std::string name, int port, std::string protocol = "") {
  NetworkPortUse n;
  n.name = std::move(name);
  n.has_openvpn = n.openvpn_enabled = true;
  n.openvpn_port = port;
  n.openvpn_protocol = std::move(protocol);
  return n;
}

// Order matters in the network list: a later test reaches office as index 0 and home as index 3.
// Networks web and ike sit on ports 8098 and 500 on purpose, so that the panel and IKEv2 have
// something to win against.
PortCensus Census() {
  PortCensus census;
  census.web_port = "8098";
  census.ikev2_enabled = true;
  census.upstreams = {{"far", 40000}};
  NetworkPortUse both = WireGuardNetwork("office", "51820");
  both.has_openvpn = both.openvpn_enabled = true;
  both.openvpn_port = 1194;
  // The section exists but is switched off, so 51821 must be reported as free.
  NetworkPortUse wg_off = WireGuardNetwork("lab", "51821");
  wg_off.wireguard_enabled = false;
  // The reverse case: the enabled flag is still set but the section is absent, so 1195 must be
  // free too.
  NetworkPortUse ovpn_absent = OpenVpnNetwork("shop", 1195);
  ovpn_absent.has_openvpn = false;
  census.networks = {both,
                     wg_off,
                     ovpn_absent,
                     OpenVpnNetwork("home", 443, "tcp"),
                     WireGuardNetwork("web", "8098"),
                     WireGuardNetwork("ike", "500")};
  // The entry with an empty program name is a socket whose process is unknown; its owner text then
  // reads "Host socket" instead of naming a program. The TCP listener on 8098 shares the panel's
  // own port and must not hide the panel as owner.
  census.host_listeners = {{"udp", 52000, "socat"}, {"tcp", 52001, "sshd"}, {"udp", 52002, ""}, {"tcp", 8098, "nginx"}};
  return census;
}

// A port asked of a census and the owner it must have.
struct OwnerCase {
  const char* name;
  int port;
  const char* protocol;
  const char* exclude;
  const char* owner;  // empty when free
};

using OwnerLookup = PortOwner (*)(int, std::string_view, std::string_view, const PortCensus&);

// Takes the lookup as a function pointer so that IsPortInUse and OpenVpnPortOwner, which share a
// signature, can run on the same kind of table and the same census.
void ExpectOwners(OwnerLookup lookup, const std::vector<OwnerCase>& cases) {
  const PortCensus census = Census();
  for (const OwnerCase& c : cases) {
    PortOwner got = lookup(c.port, c.protocol, c.exclude, census);
    EXPECT_EQ(got.owner, c.owner) << c.name;
    // The expected flag is derived from the owner text: an empty owner in the row requires in_use
    // to be false, and a named one requires it to be true.
    EXPECT_EQ(got.in_use, *c.owner != '\0') << c.name;
  }
}

// The order of the sources decides when several hold one port: 8098 belongs to the panel before
// network web or the host listener, and 500 to IKEv2 before network ike. The third argument names
// a network whose own listeners are skipped; it has no effect on the panel, even when the name is
// "web", nor on host programs.
TEST(IsPortInUse, NamesTheFirstOwner) {
  ExpectOwners(IsPortInUse, {
      {"web port wins over a network", 8098, "tcp", "", "Panel web port"},
      {"IKEv2 wins over a network", 500, "udp", "", "IKEv2 (fixed)"},
      {"IKEv2 NAT-T port", 4500, "udp", "", "IKEv2 (fixed)"},
      {"WireGuard listen port", 51820, "udp", "", "WireGuard (network: office)"},
      {"OpenVPN port of a record that does not tell its transport", 1194, "tcp", "", "OpenVPN (network: office)"},
      {"OpenVPN on TCP 443", 443, "tcp", "", "OpenVPN (network: home)"},
      {"excluded network never counts", 51820, "udp", "office", ""},
      {"excluded network, OpenVPN", 1194, "udp", "office", ""},
      {"disabled WireGuard is free", 51821, "udp", "", ""},
      {"absent OpenVPN section is free", 1195, "udp", "", ""},
      {"unused port", 12345, "udp", "", ""},
      {"an upstream link's port", 40000, "udp", "", "Upstream (upstream: far)"},
      {"web port is not excluded", 8098, "tcp", "web", "Panel web port"},
      {"a host program's UDP socket", 52000, "udp", "", "Host program socat (udp 52000)"},
      {"a host program's TCP listener", 52001, "tcp", "", "Host program sshd (tcp 52001)"},
      {"a socket no process holds", 52002, "udp", "", "Host socket (udp 52002)"},
      {"a host program is no network to leave out", 52000, "udp", "office", "Host program socat (udp 52000)"},
      {"either transport asked", 52001, "", "", "Host program sshd (tcp 52001)"},
      // A port is held only for the transport its holder uses.
      {"a TCP listener leaves the UDP port free", 52001, "udp", "", ""},
      {"a UDP socket leaves the TCP port free", 52000, "tcp", "", ""},
      {"WireGuard leaves the TCP port free", 51820, "tcp", "", ""},
      {"OpenVPN over TCP leaves the UDP port free", 443, "udp", "", ""},
      {"the console keeps its port from every transport", 8098, "udp", "", "Panel web port"},
      {"IKEv2 leaves its TCP ports free", 4500, "tcp", "", ""},
      {"an upstream leaves its TCP port free", 40000, "tcp", "", ""},
  });
}

// With IKEv2 off, its two ports are reserved for nobody. A WireGuard network on 4500 is then named
// as the owner, where an enabled IKEv2 would have come first.
TEST(IsPortInUse, IkePortsAreFreeWhileIkev2IsDisabled) {
  PortCensus census;
  census.web_port = "8098";
  census.ikev2_enabled = false;
  EXPECT_FALSE(IsPortInUse(500, "udp", "", census).in_use);
  EXPECT_FALSE(IsPortInUse(4500, "udp", "", census).in_use);

  census.networks = {WireGuardNetwork("ike", "4500")};
  EXPECT_EQ(IsPortInUse(4500, "udp", "", census).owner, "WireGuard (network: ike)");
}

// Port text that cannot be read as a number becomes 0 and is still compared, so the panel with
// port "web" is reported as the owner of port 0 while 8098 is free.
TEST(IsPortInUse, TextThatIsNotANumberCountsAsZero) {
  PortCensus census;
  census.web_port = "web";
  EXPECT_EQ(IsPortInUse(0, "tcp", "", census).owner, "Panel web port");
  EXPECT_FALSE(IsPortInUse(8098, "tcp", "", census).in_use);

  // A leading plus sign is accepted, so "+8098" means 8098. A leading space is not, so " 51820"
  // counts as 0 and leaves the real port 51820 free.
  census.web_port = "+8098";
  census.networks = {WireGuardNetwork("odd", " 51820")};
  EXPECT_EQ(IsPortInUse(8098, "tcp", "", census).owner, "Panel web port");
  EXPECT_FALSE(IsPortInUse(51820, "udp", "", census).in_use);
  EXPECT_EQ(IsPortInUse(0, "udp", "", census).owner, "WireGuard (network: odd)");
}

// An OpenVPN server's device is named after its port: another network's
// server of either transport holds the port from it. Every other holder
// counts for its own transport only.
TEST(OpenVpnPortOwner, KeepsEveryOtherOpenVpnServersPortWhateverTheTransport) {
  // Port 443 is held by home over TCP, yet a UDP server is refused it here, whereas IsPortInUse
  // reports the same question as free. Excluding home frees it again, so a network can keep its
  // own port.
  ExpectOwners(OpenVpnPortOwner, {
      {"a UDP server beside a TCP one", 443, "udp", "", "OpenVPN (network: home)"},
      {"a server beside one whose transport is not told", 1194, "tcp", "", "OpenVPN (network: office)"},
      {"the network's own server never counts", 443, "udp", "home", ""},
      {"a TCP server on a WireGuard port", 51820, "tcp", "", ""},
      {"a TCP server on a host program's UDP socket", 52000, "tcp", "", ""},
      {"a UDP server on a host program's TCP listener", 52001, "udp", "", ""},
      {"a UDP server on a host program's UDP socket", 52000, "udp", "", "Host program socat (udp 52000)"},
  });
}

// A forward's DNAT rule takes its port, for its transport, from the host's
// listeners and the panel's services; between forwards the transport tells
// two rules apart.
TEST(ForwardPorts, KeepOffTheListenersAndEachOther) {
  PortCensus census = Census();
  // Added to office, which also has WireGuard on 51820; the rows below use both to tell a
  // network's listener from its forward.
  census.networks[0].forwards = {{"8080_tcp", "tcp", 8080}};
  census.networks[3].forwards = {{"9000_udp", "udp", 9000}};

  // The network and key together identify the forward being placed. A stored forward is skipped
  // when both match, as for office with 8080_tcp; the same key asked from lab is refused. The
  // network's own listeners are not skipped, so office cannot forward its own UDP port 51820.
  struct Case {
    const char* name;
    int port;
    const char* protocol;
    const char* network;
    const char* key;
    const char* owner;  // empty when free
  } cases[] = {
      {"the console's port", 8098, "udp", "lab", "8098_udp", "Panel web port"},
      {"IKEv2's port", 4500, "udp", "lab", "4500_udp", "IKEv2 (fixed)"},
      {"IKEv2's port on the other transport", 4500, "tcp", "lab", "4500_tcp", ""},
      {"another network's WireGuard port", 51820, "udp", "lab", "51820_udp", "WireGuard (network: office)"},
      {"another network's WireGuard port on the other transport", 51820, "tcp", "lab", "51820_tcp", ""},
      {"the network's own WireGuard port", 51820, "udp", "office", "51820_udp", "WireGuard (network: office)"},
      {"another network's forward", 8080, "tcp", "lab", "8080_tcp", "Port forward (network: office)"},
      {"the forward itself, replaced", 8080, "tcp", "office", "8080_tcp", ""},
      {"the same port on the other transport", 8080, "udp", "lab", "8080_udp", ""},
      {"a free port", 8081, "tcp", "lab", "8081_tcp", ""},
      {"a host program on the transport", 52001, "tcp", "lab", "52001_tcp", "Host program sshd (tcp 52001)"},
      {"a host program on the other transport", 52001, "udp", "lab", "52001_udp", ""},
  };
  for (const auto& c : cases) {
    PortOwner got = ForwardPortOwner(c.port, c.protocol, c.network, c.key, census);
    EXPECT_EQ(got.owner, c.owner) << c.name;
    EXPECT_EQ(got.in_use, *c.owner != '\0') << c.name;
  }

  // A network's listener never takes a forward's port of its transport,
  // its own network's forward included.
  EXPECT_EQ(IsPortInUse(9000, "udp", "", census).owner, "Port forward (network: home)");
  EXPECT_FALSE(IsPortInUse(9000, "tcp", "", census).in_use);
  // Excluding office skips its listeners but not its forwards, so its forward on 8080 still blocks
  // a listener of the same network.
  EXPECT_EQ(IsPortInUse(8080, "tcp", "office", census).owner, "Port forward (network: office)");
}

// Switching IKEv2 on asks who holds its ports besides IKEv2 itself.
TEST(IKEv2PortsHeld, NamesTheFirstHeldPortAndItsOwner) {
  // Port 0 marks a row where no held port may be returned; its owner text is then not looked at.
  struct Case {
    const char* name;
    std::vector<NetworkPortUse> networks;
    int port;  // 0 when both are free
    const char* owner;
  };
  NetworkPortUse forwarding = OpenVpnNetwork("ov", 1194);
  // The TCP forward on 500 is there to be ignored: IKEv2 uses UDP, so the answer has to be 4500.
  forwarding.forwards = {{"4500_udp", "udp", 4500}, {"500_tcp", "tcp", 500}};
  NetworkPortUse natOnly = OpenVpnNetwork("nat", 1195);
  natOnly.forwards = {{"4500_udp", "udp", 4500}};
  const Case cases[] = {
      {"no network", {}, 0, ""},
      {"a UDP forward; the TCP one leaves IKE's port free", {forwarding}, 4500, "Port forward (network: ov)"},
      {"the NAT-T port alone", {natOnly}, 4500, "Port forward (network: nat)"},
      {"a WireGuard listener", {WireGuardNetwork("ike", "500")}, 500, "WireGuard (network: ike)"},
  };
  for (const Case& c : cases) {
    PortCensus census;
    census.web_port = "8098";
    // IKEv2 is marked as enabled in the census, and the row without networks must still find both
    // ports free. Its own claim therefore must not be counted, or it would block itself.
    census.ikev2_enabled = true;
    census.networks = c.networks;
    const std::optional<HeldPort> held = IKEv2PortsHeld(census);
    EXPECT_EQ(held.has_value(), c.port != 0) << c.name;
    // The result is read only when present, so a lookup that wrongly finds nothing fails the check
    // above without dereferencing an empty optional.
    if (held) {
      EXPECT_EQ(held->port, c.port) << c.name;
      EXPECT_EQ(held->owner.owner, c.owner) << c.name;
    }
  }
}

// A network put into the census stands in for the stored one of its name.
TEST(PortCensus, PutReplacesTheNetworkOfItsName) {
  PortCensus census = Census();
  NetworkPortUse moved = WireGuardNetwork("office", "51900");
  // The old record has to go, not merely be joined by the new one; otherwise 51820 would still be
  // held by the earlier office entry.
  census.Put(moved);
  EXPECT_FALSE(IsPortInUse(51820, "udp", "", census).in_use);
  EXPECT_EQ(IsPortInUse(51900, "udp", "", census).owner, "WireGuard (network: office)");
  // No network of this name is in the census yet, so Put adds it. The record gives no transport,
  // and a UDP question still finds it.
  census.Put(OpenVpnNetwork("new", 1300));
  EXPECT_EQ(IsPortInUse(1300, "udp", "", census).owner, "OpenVPN (network: new)");
}

}  // namespace
}  // namespace corvatel
