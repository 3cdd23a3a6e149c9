// A network's own protocol values against the service-wide ones its
// servers fall back on.
#include "corvatel/networks/service_relations.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace corvatel {
namespace {

// IPv6 requires links that carry at least 1280 bytes. A refused edit of the settings gives the
// same text with the network's name added.
constexpr const char* kIPv6MTU = "MTU must be at least 1280 while IPv6 is on";

// A network serving WireGuard and OpenVPN with IPv6 and no values of its own.
NetworkSettings DualStackNetwork() {
  // MTU and Proto stay unset in both sections, so a case that changes nothing gets the
  // service-wide values. Without the two emplace calls there would be no section whose members a
  // case could set.
  NetworkSettings nw;
  nw.Name = NetworkName::FromText("v6");
  nw.IPv6 = true;
  nw.WireGuard.emplace().Enabled = true;
  nw.OpenVPN.emplace().Enabled = true;
  return nw;
}

TEST(ServiceFallbacks, ANetworkIsCheckedWithTheValuesItsServersRunWith) {
  ServiceFallbacks defaults;
  // Makes udp the inherited protocol, so a fragment is refused only where a case brings in tcp.
  defaults.openvpn_proto = "udp";
  struct Case {
    const char* what;
    std::function<void(NetworkSettings&, ServiceFallbacks&)> change;
    std::string message;  // "" when accepted
    // The member the refusal names. A small MTU of the network's own is reported on that MTU, an
    // inherited one on "ipv6", the part of the conflict that the network itself holds.
    std::string field = "";
  };
  const Case cases[] = {
      {"the daemons' default MTUs", [](auto&, auto&) {}, ""},
      {"its own WireGuard MTU under 1280", [](auto& nw, auto&) { nw.WireGuard->MTU = 600; }, kIPv6MTU, "wireguard.mtu"},
      {"its own OpenVPN MTU under 1280", [](auto& nw, auto&) { nw.OpenVPN->MTU = 1000; }, kIPv6MTU, "openvpn.mtu"},
      {"the WireGuard settings' MTU under 1280", [](auto&, auto& s) { s.wireguard_mtu = 1000; }, kIPv6MTU, "ipv6"},
      {"the OpenVPN settings' MTU under 1280", [](auto&, auto& s) { s.openvpn_mtu = 1000; }, kIPv6MTU, "ipv6"},
      {"its own MTU over the settings' small one",
       [](auto& nw, auto& s) {
         s.wireguard_mtu = 1000;
         // The network's 1280 hides the inherited 1000, and 1280 is the lowest value that passes.
         nw.WireGuard->MTU = 1280;
       },
       ""},
      {"small MTUs without IPv6",
       [](auto& nw, auto& s) {
         nw.IPv6 = false;
         nw.WireGuard->MTU = 600;
         s.openvpn_mtu = 1000;
       },
       ""},
      {"small MTUs of switched-off servers",
       [](auto& nw, auto&) {
         nw.WireGuard->Enabled = nw.OpenVPN->Enabled = false;
         nw.WireGuard->MTU = nw.OpenVPN->MTU = 600;
       },
       ""},
      {"its own tcp under the settings' fragment",
       [](auto& nw, auto& s) {
         nw.OpenVPN->Proto = "tcp";
         s.openvpn_fragment = 1400;
       },
       kFragmentNeedsUdp, "openvpn.proto"},
      {"tcp taken from the settings under their fragment",
       [](auto&, auto& s) {
         // Unlike an inherited MTU, an inherited protocol is still reported on the network's own
         // openvpn.proto.
         s.openvpn_proto = "tcp";
         s.openvpn_fragment = 1400;
       },
       kFragmentNeedsUdp, "openvpn.proto"},
      {"its own udp under a fragment",
       [](auto& nw, auto& s) {
         nw.OpenVPN->Proto = "udp";
         s.openvpn_fragment = 1400;
       },
       ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    NetworkSettings nw = DualStackNetwork();
    ServiceFallbacks service = defaults;
    // Works on fresh copies, so no case sees the change of an earlier one.
    test.change(nw, service);
    const Outcome checked = CheckAgainstServiceFallbacks(nw, service);
    EXPECT_EQ(checked.message(), test.message);
    EXPECT_EQ(checked.field(), test.field);
  }
}

TEST(ServiceFallbacks, ASettingsEditFindsTheNetworksLeftToIt) {
  NetworkSettings own = DualStackNetwork();
  own.Name = NetworkName::FromText("own");
  own.WireGuard->MTU = 1420;
  own.OpenVPN->MTU = 1500;
  own.OpenVPN->Proto = "udp";
  NetworkSettings v4 = DualStackNetwork();
  v4.Name = NetworkName::FromText("v4");
  // Leaves its MTUs to the settings but has IPv6 off, so the MTU searches pass over it. Its own
  // tcp is there for the last search.
  v4.IPv6 = false;
  v4.OpenVPN->Proto = "tcp";
  NetworkSettings left = DualStackNetwork();
  left.Name = NetworkName::FromText("left");
  EXPECT_EQ(IPv6NetworkOnWireGuardMTU({own, v4}), std::nullopt);
  EXPECT_EQ(IPv6NetworkOnWireGuardMTU({own, v4, left}), "left");
  EXPECT_EQ(IPv6NetworkOnOpenVPNMTU({left}), "left");
  EXPECT_EQ(OpenVPNNetworkOnOwnTcp({own, left}), std::nullopt);
  EXPECT_EQ(OpenVPNNetworkOnOwnTcp({own, v4}), "v4");
  // Without a network on the inherited MTU even 600 passes; with one, 1280 passes and 1279 is
  // refused.
  EXPECT_TRUE(CheckServiceMTUForIPv6(600, std::nullopt).IsDone());
  EXPECT_TRUE(CheckServiceMTUForIPv6(1280, "left").IsDone());
  const Outcome refused = CheckServiceMTUForIPv6(1279, "left");
  EXPECT_EQ(refused.message(), "MTU must be at least 1280 while IPv6 is on (network left)");
  EXPECT_EQ(refused.field(), "mtu");
}

}  // namespace
}  // namespace corvatel
