// An IKEv2 device: a second strongSwan set up from the profile and the
// password of the client's one-time-link page logs in by EAP-MSCHAPv2,
// verifies the server's certificate against the profile's CA, gets its
// address from the panel, reaches the internet with the panel's address and
// resolves names through the panel's DNS server at the network's IKEv2
// gateway. Disabling or deleting the client ends its session at once, and
// the device cannot log in again. A device may name the server by its
// address instead of its domain, whether it asks for that identity or only
// checks the certificate.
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
  static std::string Up() { return OnIkev2Device("ipsec up panel"); }

  // The network "home", whose clients are told to ask its IKEv2 gateway
  // for names, and its client "tablet" as its link page shows it.
  PageSection AddHomeAndTablet() {
    ApiAnswer network = Post("/network", token_,
                             {{"name", "home"},
                              {"address", "10.40.0.0/24"},
                              {"address_ikev2", kGateway},
                              {"dns_1", kGateway},
                              {"dns_2", ""},
                              {"ikev2", {{"enabled", true}}}});
    EXPECT_EQ(network.status, 200) << network.raw;
    WaitForStatusOK(token_);
    AddClient("home", "tablet");
    const std::optional<PageSection> page = LinkPageSection("tablet", "IKEv2");
    EXPECT_TRUE(page.has_value());
    return page.value_or(PageSection());
  }

  // The profile the page's download button saves.
  static std::string Profile(const PageSection& page) {
    for (const auto& [file, text] : page.downloads) {
      if (file.ends_with(".sswan")) return text;
    }
    ADD_FAILURE() << "no profile on the page";
    return "{}";
  }

  // `profile` with the server's address as the server and as the identity
  // the device asks for, as a phone set up with "Remote ID" = the address.
  static std::string NamingTheServerByAddress(const std::string& profile) {
    Json edited = Json::parse(profile);
    edited["remote"]["addr"] = kPanelAddress;
    edited["remote"]["id"] = kPanelAddress;
    return edited.dump();
  }

  static constexpr char kGateway[] = "10.40.0.253";
};

TEST_F(RealDeviceIkev2Test, DeviceLogsInWithItsProfileAndPassword) {
  UseUserspaceEsp();
  MakeIkev2Service();
  ServeStaticRecord();
  const PageSection page = AddHomeAndTablet();
  // The panel reports a strongSwan that clients can log in to.
  EXPECT_NE(Get("/ikev2/info", token_).data()["strongswan"], "");

  const Json tablet = Get("/client/tablet", token_).data();
  PrepareIkev2Device(Profile(page), page.credentials.at("Password"));

  const std::string up = Up();
  ASSERT_THAT(up, HasSubstr("established successfully")) << up;
  EXPECT_THAT(up, HasSubstr("installing new virtual IP " + tablet["ipv4"].get<std::string>()));
  EXPECT_THAT(up, HasSubstr("installing DNS server " + std::string(kGateway)));
  EXPECT_EQ(SenderSeenByInternet(), kPanelAddress);
  // The gateway the device was told to ask is the panel's resolver.
  EXPECT_EQ(ResolvedOnDevice(kGateway), std::string(kStaticAnswer) + "\n");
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

// A device set up with the server's IP address instead of its name finds
// that address among the certificate's names.
TEST_F(RealDeviceIkev2Test, DeviceLogsInWithTheServersAddressAsItsIdentity) {
  UseUserspaceEsp();
  MakeIkev2Service();
  const PageSection page = AddHomeAndTablet();
  PrepareIkev2Device(Profile(page), page.credentials.at("Password"), kPanelAddress);

  const std::string up = Up();
  ASSERT_THAT(up, HasSubstr("established successfully")) << up;
  EXPECT_THAT(up, HasSubstr("authentication of 'vpn.device.test' with RSA"));
  EXPECT_EQ(SenderSeenByInternet(), kPanelAddress);
}

// A device that asks for the server's address as its identity gets the
// server's answer under that identity; the session is the client's in the
// online list and its disconnect ends it.
TEST_F(RealDeviceIkev2Test, DeviceAskingForTheServersAddressLogsIn) {
  UseUserspaceEsp();
  MakeIkev2Service();
  const PageSection page = AddHomeAndTablet();
  PrepareIkev2Device(NamingTheServerByAddress(Profile(page)), page.credentials.at("Password"));

  const std::string up = Up();
  ASSERT_THAT(up, HasSubstr("established successfully")) << up;
  EXPECT_THAT(up, HasSubstr("authentication of '" + std::string(kPanelAddress) + "' with RSA"));
  EXPECT_EQ(SenderSeenByInternet(), kPanelAddress);
  EXPECT_FALSE(OnlineRow("tablet", "IKEv2").is_null()) << Get("/client/online", token_).raw;

  ApiAnswer disconnected = Delete("/ikev2/online/tablet", token_);
  EXPECT_EQ(disconnected.status, 200) << disconnected.raw;
  EXPECT_TRUE(WaitUntil([] { return !Contains(OnIkev2Device("ipsec status"), "ESTABLISHED"); }, 20))
      << OnIkev2Device("ipsec status");
  EXPECT_NE(SenderSeenByInternet(), kPanelAddress);
  EXPECT_TRUE(OnlineRow("tablet", "IKEv2").is_null());
}

}  // namespace
}  // namespace corvatel::testing
