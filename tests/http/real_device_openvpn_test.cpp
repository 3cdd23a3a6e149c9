// An OpenVPN device set up from the profile and the password of the
// client's one-time-link page, over UDP: it reaches the internet with the
// panel's address, resolves names through the panel's DNS server at the
// address the server pushes, is listed online, and is cut off when its
// client is disabled or deleted (the session ends at once; the reconnect is
// refused). When the host's address changes, the server follows it.
#include <gtest/gtest.h>

#include "http/real_device.h"

namespace corvatel::testing {
namespace {

using RealDeviceOpenvpnTest = RealDeviceTest;

TEST_F(RealDeviceOpenvpnTest, DeviceConnectsOverUdpWithItsProfile) { OpenvpnScenario("udp"); }

// The uplink's address changes under the panel (a DHCP renew). The server
// bound the old one at its start, where no client reaches it any more: the
// audit names it with the address it listens on, the fix restarts it on the
// new one, and a device with the profile fetched anew connects and leaves
// from the new address.
TEST_F(RealDeviceOpenvpnTest, AfterTheUplinkIsRenumberedTheFixRestartsTheServerOnTheNewAddress) {
  SwitchOpenVpnOn(token_, "Device CA", "vpn.device.test");
  ASSERT_FALSE(HasFatalFailure());
  ApiAnswer network = Post("/network", token_,
                           {{"name", "home"}, {"address", "10.30.0.0/24"}, {"openvpn", {{"enabled", true}, {"proto", "udp"}}}});
  ASSERT_EQ(network.status, 200) << network.raw;
  WaitForStatusOK(token_);
  AddClient("home", "laptop");
  ASSERT_EQ(IntegrityRun("audit", "openvpn"), Json::array());

  const std::string renumbered = "203.0.113.31";
  Shell(std::string("ip address del ") + kPanelAddress + "/24 dev " + kUplink + " && ip address add " + renumbered +
        "/24 dev " + kUplink + " && ip route replace default via 203.0.113.1 dev " + kUplink);
  const Json failed = IntegrityRun("audit", "openvpn");
  ASSERT_EQ(failed.size(), 1u) << failed;
  EXPECT_EQ(failed[0]["description"], "OpenVPN server of home listens on " + renumbered);
  EXPECT_EQ(failed[0]["detail"], std::string("Server listens on ") + kPanelAddress);

  const Json fixed = IntegrityRun("fix", "openvpn");
  ASSERT_EQ(fixed.size(), 1u) << fixed;
  EXPECT_EQ(fixed[0]["status"], "fixed") << TextOf(kServerLog);
  EXPECT_EQ(IntegrityRun("audit", "openvpn"), Json::array());

  std::optional<PageSection> page = LinkPageSection("laptop", "OpenVPN");
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->downloads.size(), 1u);
  EXPECT_TRUE(Contains(page->downloads.begin()->second, "\nremote " + renumbered + " "))
      << page->downloads.begin()->second;
  WriteOpenvpnDeviceFiles(*page);
  StartOpenvpnDevice();
  ASSERT_TRUE(WaitUntil([] { return Contains(TextOf("/tmp/laptop.log"), "Initialization Sequence Completed"); }, 40))
      << TextOf("/tmp/laptop.log") << TextOf(kServerLog);
  EXPECT_EQ(SenderSeenByInternet(), renumbered);
}

}  // namespace
}  // namespace corvatel::testing
