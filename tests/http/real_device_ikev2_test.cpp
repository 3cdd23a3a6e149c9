// An IKEv2 device: a second strongSwan set up from the profile the panel
// hands out and the client's password logs in by EAP-MSCHAPv2, verifies the
// server's certificate against the profile's CA, gets its address from the
// panel and reaches the internet with the panel's address. Disabling or
// deleting the client ends its session at once, and the device cannot log
// in again.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/real_device.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RealDeviceIkev2Test : public RealDeviceTest {
 protected:
  void MakeService() {
    for (const auto& [target, body] : std::vector<std::pair<std::string, Json>>{
             {"/ikev2/generate_ca_rsa", {{"ca_common_name", "Device CA"}, {"ca_organization", "Corvatel Tests"}}},
             {"/ikev2/generate_server_rsa",
              {{"server_domain", "vpn.device.test"},
               {"server_ip", kPanelAddress},
               {"server_common_name", "vpn.device.test"},
               {"server_organization", "Corvatel Tests"}}}}) {
      ApiAnswer answer = Put(target, token_, body);
      ASSERT_EQ(answer.status, 200) << target << " " << answer.raw;
    }
  }

  static std::string Up() { return OnIkev2Device("ipsec up panel"); }
};

TEST_F(RealDeviceIkev2Test, DeviceLogsInWithItsProfileAndPassword) {
  UseUserspaceEsp();
  MakeService();
  ApiAnswer network = Post("/network", token_,
                           {{"name", "home"}, {"address", "10.40.0.0/24"}, {"ikev2", {{"enabled", true}}}});
  ASSERT_EQ(network.status, 200) << network.raw;
  WaitForStatusOK(token_);
  // The panel reports a strongSwan that clients can log in to.
  EXPECT_NE(Get("/ikev2/info", token_).data()["strongswan"], "");

  const Json tablet = AddClient("home", "tablet");
  ApiAnswer profile = Get("/client/tablet/ikev2/profile", token_);
  ASSERT_EQ(profile.status, 200) << profile.raw;
  PrepareIkev2Device(profile.data().get<std::string>(), tablet["password"].get<std::string>());

  const std::string up = Up();
  ASSERT_THAT(up, HasSubstr("established successfully")) << up;
  EXPECT_THAT(up, HasSubstr("installing new virtual IP " + tablet["ipv4"].get<std::string>()));
  EXPECT_EQ(SenderSeenByInternet(), kPanelAddress);
  EXPECT_FALSE(OnlineRow("tablet", "IKEv2").is_null()) << Get("/client/online", token_).raw;

  // Disabling ends the session from the server's side and takes the
  // password out of the secrets: a new login fails.
  ApiAnswer disabled = SetStatus("tablet", "disable");
  EXPECT_EQ(disabled.status, 200) << disabled.raw;
  EXPECT_TRUE(WaitUntil([] { return !Contains(OnIkev2Device("ipsec status"), "ESTABLISHED"); }, 20))
      << OnIkev2Device("ipsec status");
  EXPECT_NE(SenderSeenByInternet(), kPanelAddress);
  EXPECT_TRUE(OnlineRow("tablet", "IKEv2").is_null());
  EXPECT_THAT(Up(), Not(HasSubstr("established successfully")));

  ASSERT_EQ(SetStatus("tablet", "enable").status, 200);
  ASSERT_THAT(Up(), HasSubstr("established successfully"));
  EXPECT_EQ(SenderSeenByInternet(), kPanelAddress);

  ApiAnswer deleted = Delete("/client/tablet", token_);
  EXPECT_EQ(deleted.status, 200) << deleted.raw;
  WaitForStatusOK(token_);
  EXPECT_TRUE(WaitUntil([] { return !Contains(OnIkev2Device("ipsec status"), "ESTABLISHED"); }, 20))
      << OnIkev2Device("ipsec status");
  EXPECT_NE(SenderSeenByInternet(), kPanelAddress);
  EXPECT_THAT(Up(), Not(HasSubstr("established successfully")));
}

}  // namespace
}  // namespace corvatel::testing
