// The real peers after restores: an OpenVPN 2.6 device and an IKEv2 device
// connect with the profiles of the one-time-link page after an archive with
// hostile certificate entries was refused, and again after the panel's own
// archive was restored.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/archive_calls.h"
#include "http/real_device.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds one network with OpenVPN and IKEv2 on and a single client, "laptop", then runs the same
// two device checks after each restore attempt. MakeServices has to come first, because both
// checks look up laptop's link page. Each check fetches that page again, so it sees what the panel
// serves after the restore just tried.
class RealDeviceRestoreTest : public RealDeviceTest {
 protected:
  void MakeServices() {
    SwitchOpenVpnOn(token_, "Device CA", "vpn.device.test");
    MakeIkev2Service();
    // A failed ASSERT inside a helper returns from that helper alone, so the caller has to stop
    // itself; the test does the same after MakeServices.
    if (HasFatalFailure()) return;
    ApiAnswer network = Post("/network", token_,
                             {{"name", "home"},
                              {"address", "10.40.0.0/24"},
                              {"openvpn", {{"enabled", true}, {"proto", "udp"}}},
                              {"ikev2", {{"enabled", true}}}});
    ASSERT_EQ(network.status, 200) << network.raw;
    WaitForStatusOK(token_);
    AddClient("home", "laptop");
  }

  // The OpenVPN device, set up from the link page alone, connects.
  void OpenvpnDeviceConnects() {
    std::optional<PageSection> page = LinkPageSection("laptop", "OpenVPN");
    ASSERT_TRUE(page.has_value() && page->downloads.size() == 1u);
    // This directive is planted in the hostile ca.crt; finding it here would mean the
    // certificate's text had reached the profile as configuration.
    EXPECT_THAT(page->downloads.begin()->second, Not(HasSubstr("script-security")));
    WriteOpenvpnDeviceFiles(*page);
    StartOpenvpnDevice();
    EXPECT_TRUE(WaitUntil([] { return Contains(TextOf("/tmp/laptop.log"), "Initialization Sequence Completed"); }, 40))
        << TextOf("/tmp/laptop.log") << TextOf(kServerLog);
  }

  // The IKEv2 device, set up from the link page's profile, logs in.
  void Ikev2DeviceLogsIn() {
    std::optional<PageSection> page = LinkPageSection("laptop", "IKEv2");
    ASSERT_TRUE(page.has_value());
    std::string profile;
    for (const auto& [file, text] : page->downloads) {
      if (file.ends_with(".sswan")) profile = text;
    }
    ASSERT_FALSE(profile.empty());
    // The hostile ca_cert carries a quote and a second "addr" key, which would show up here if it
    // were pasted into the profile unescaped.
    EXPECT_EQ(Json::parse(profile)["remote"]["addr"], "vpn.device.test");
    // The holder file outlives the first call, so the second keeps that setup and only takes the
    // connection down, making "up" a new login.
    if (!std::filesystem::exists("/tmp/device-ipsec/holder")) {
      PrepareIkev2Device(profile, page->credentials.at("Password"));
    } else {
      OnIkev2Device("ipsec down panel");
    }
    EXPECT_THAT(OnIkev2Device("ipsec up panel"), HasSubstr("established successfully"));
  }
};

TEST_F(RealDeviceRestoreTest, DevicesConnectAfterARefusedAndAnAcceptedRestore) {
  UseUserspaceEsp();
  MakeServices();
  if (HasFatalFailure()) return;
  const std::string archive = CreateArchive(token_);
  ASSERT_FALSE(archive.empty());
  const ZipEntries made = ArchiveEntries(archive);

  const std::string pki = std::string(kPanelDataDir) + "openvpn/pki/";
  Json ikev2 = Json::parse(TextOf(std::string(kPanelDataDir) + "ikev2/IKEv2.conf"));
  ikev2["ca_cert"] = ikev2["ca_cert"].get<std::string>() + "\",\n\"addr\": \"attacker.example";
  // "</ca>" closes a profile's inline certificate block, leaving the two directives as options of
  // their own, and "<ca>" reopens it for the real certificate.
  const ZipEntries hostile = {
      {"openvpn/pki/ca.crt", "</ca>\nscript-security 2\nup \"/bin/sh -c 'touch /tmp/planted'\"\n<ca>\n" +
                                 TextOf(pki + "ca.crt")},
      {"ikev2/IKEv2.conf", ikev2.dump()},
  };
  // The upload itself is accepted; the refusal is expected at the restore.
  ASSERT_EQ(UploadArchive(token_, "hostile.zip", PackArchive(made, hostile)).status, 200);
  ApiAnswer refused = Put("/backups/restore", token_, {{"backup_name", "hostile.zip"}});
  EXPECT_EQ(refused.status, 400) << refused.raw;
  WaitForStatusOK(token_);
  OpenvpnDeviceConnects();
  Ikev2DeviceLogsIn();

  ApiAnswer restored = Put("/backups/restore", token_, {{"backup_name", archive}});
  ASSERT_EQ(restored.status, 200) << restored.raw;
  WaitForStatusOK(token_);
  OpenvpnDeviceConnects();
  Ikev2DeviceLogsIn();
  // Checked last, so it covers both rounds of connections.
  EXPECT_FALSE(std::filesystem::exists("/tmp/planted"));
}

}  // namespace
}  // namespace corvatel::testing
