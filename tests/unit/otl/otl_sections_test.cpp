// The protocol sections of the one-time-link page: their defaults and
// files, edits over the stored file, the checks that keep a button from
// running script, and the reset that works on a fresh record.
#include "corvatel/otl/otl_sections.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/record_file.h"
#include "config/config.h"
#include "support/test_folders.h"

namespace corvatel {
namespace {

// Stands in front of the section tests. Each test gets folders of its own from dir_, and the
// sections under test are plain local records, so a test passes state from one record to the next
// only through the stored file.
class OtlSectionsTest : public ::testing::Test {
 protected:
  void SetUp() override { Config.LogLevel = "INFO"; }

  // A file that cannot be read gives empty text, so a test that expects content fails on the
  // comparison instead of on a missing value.
  static std::string Slurp(const std::string& relative) {
    auto text = ReadWholeFile(Config.DataDir + relative);
    return text ? *text : "";
  }

  // Counts the slots that have a label. A slot with a link but no label is not counted.
  static int Buttons(const OtlLinkButtons& buttons) {
    int shown = 0;
    for (const auto& slot : buttons.Slots()) shown += slot.label.empty() ? 0 : 1;
    return shown;
  }

 private:
  testing::TestFolders dir_;
};

// Reading is no change: the public page and the API's reads write nothing.
TEST_F(OtlSectionsTest, AMissingFileReadsAsTheSectionsDefaultsAndStaysMissing) {
  OtlWireGuardConf wireguard;
  ASSERT_TRUE(wireguard.Read());
  EXPECT_TRUE(wireguard.Enable && wireguard.EnableConfigQR && wireguard.EnableConfigText);
  EXPECT_EQ(wireguard.DownloadConfigButtonLabel, "Dowload config file");
  EXPECT_EQ(Buttons(wireguard), 5);
  EXPECT_EQ(wireguard.Button6Label, "");
  // Checked after Read, so the record above got its values without a file being made for it.
  EXPECT_FALSE(FileExists(Config.DataDir + "otl/WireGuard.config"));

  OtlIKEv2Conf ikev2;
  ASSERT_TRUE(ikev2.Read());
  EXPECT_EQ(Buttons(ikev2), 3);
  EXPECT_EQ(ikev2.DownloadCertificateButtonLabel, "Dowload Certificate CA");
  EXPECT_EQ(ikev2.DownloadProfileButtonLabel, "Dowload Profile");

  OtlOpenVPNConf openvpn;
  ASSERT_TRUE(openvpn.Read());
  EXPECT_EQ(Buttons(openvpn), 5);
  EXPECT_EQ(openvpn.DownloadConfigButtonLabel, "Download OpenVPN config");
  // The commit is what writes the file, and the text compared next also fixes the order of the
  // keys at its start.
  ASSERT_TRUE(openvpn.CommitSetDefault().IsDone());
  EXPECT_THAT(Slurp("otl/OpenVPN.config"), ::testing::StartsWith(
      R"({"enable":true,"download_config_button_label":"Download OpenVPN config","button1_label":)"));
  for (const auto& slot : openvpn.Slots()) EXPECT_TRUE(IsOtlButtonLink(slot.link)) << slot.link;
}

TEST_F(OtlSectionsTest, AnEditOverTheStoredFileKeepsWhatItDoesNotSet) {
  // Read before the edit, this record holds the values the untouched fields are compared with at
  // the end.
  OtlIKEv2Conf stored;
  ASSERT_TRUE(stored.Read());
  OtlIKEv2Conf edited;
  ASSERT_TRUE(edited.Read());
  // Only the two keys in the JSON replace members. The Read before it matters, because Edit stores
  // the whole record and the other fields must already hold the stored values. The key
  // button6_link lands in the member Button6tLink.
  ASSERT_TRUE(DecodeRecordOver(R"({"button6_label":"Help","button6_link":"https://help.example.com/vpn"})", edited));
  ASSERT_TRUE(edited.Edit().IsDone());

  OtlIKEv2Conf reread;
  ASSERT_TRUE(reread.Read());
  EXPECT_EQ(reread.Button6Label, "Help");
  EXPECT_EQ(reread.Button6tLink, "https://help.example.com/vpn");
  EXPECT_EQ(reread.Button1tLink, stored.Button1tLink);
  EXPECT_EQ(reread.DownloadProfileButtonLabel, stored.DownloadProfileButtonLabel);
}

TEST_F(OtlSectionsTest, AResetClearsTheButtonsTheDefaultsDoNotName) {
  OtlWireGuardConf edited;
  ASSERT_TRUE(edited.Read());
  // The WireGuard defaults leave button 6 empty, so a reset that only laid the defaults over the
  // stored file would keep this label.
  edited.Button6Label = "Help";
  edited.Button6tLink = "https://help.example.com";
  edited.Enable = false;
  ASSERT_TRUE(edited.Edit().IsDone());

  // Not read first: the reset has to give the full defaults from a fresh record, whatever the file
  // held before.
  OtlWireGuardConf reset;
  ASSERT_TRUE(reset.CommitSetDefault().IsDone());
  OtlWireGuardConf reread;
  ASSERT_TRUE(reread.Read());
  EXPECT_EQ(reread.Button6Label, "");
  EXPECT_TRUE(reread.Enable);
}

TEST_F(OtlSectionsTest, ButtonLinksAreWebAddressesAndLabelsFitAButton) {
  struct Case {
    const char* name;
    std::string label;
    std::string link;
    std::string field;  // empty: accepted
  };
  // The long link is 20 characters of address and 2048 of path, 2068 in all. The long label has
  // 101 characters.
  const Case cases[] = {
      {"https", "Get it", "https://example.com/app?x=1&y=2", ""},
      {"http upper case", "Get it", "HTTP://example.com", ""},
      {"label without a link", "Ask us", "", ""},
      {"script", "Get it", "javascript:alert(1)", "button2_link"},
      {"script with a blank in front", "Get it", " javascript:alert(1)", "button2_link"},
      {"data", "Get it", "data:text/html,<script>alert(1)</script>", "button2_link"},
      {"scheme alone", "Get it", "https://", "button2_link"},
      {"line break", "Get it", "https://example.com/\nx", "button2_link"},
      {"too long", "Get it", "https://example.com/" + std::string(2048, 'a'), "button2_link"},
      {"long label", std::string(101, 'l'), "https://example.com", "button2_label"},
      {"label with a tab", "a\tb", "https://example.com", "button2_label"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so a value refused in one case cannot decide the next one.
    OtlOpenVPNConf section;
    section.Button2Label = c.label;
    section.Button2tLink = c.link;
    Outcome outcome = section.Edit();
    // An accepted edit names no field, so the one column gives both the expected field and whether
    // the edit is done.
    EXPECT_EQ(outcome.field(), c.field) << c.name;
    EXPECT_EQ(outcome.IsDone(), c.field.empty()) << c.name;
  }
  OtlIKEv2Conf ikev2;
  // The labels of the download buttons are checked as well, and the refusal names the JSON key,
  // not the member.
  ikev2.DownloadProfileButtonLabel = std::string(101, 'x');
  EXPECT_EQ(ikev2.Edit().field(), "download_profile_button_label");
}

// A folder in the file's place cannot be read either: it is kept, and named.
TEST_F(OtlSectionsTest, ASectionThatCannotBeWrittenReportsIt) {
  // Creating the inner folder turns WireGuard.config itself into a folder that is not empty, so no
  // file can be renamed over it.
  std::filesystem::create_directories(Config.DataDir + "otl/WireGuard.config/blocked");
  OtlWireGuardConf section;
  // Both calls have run, in this order, before the loop body sees the first outcome.
  for (const Outcome& refused : {section.Edit(), section.CommitSetDefault()}) {
    EXPECT_EQ(refused.kind(), Outcome::Kind::kConflict);
    EXPECT_THAT(refused.message(), ::testing::HasSubstr(Config.DataDir + "otl/WireGuard.config"));
  }
  EXPECT_TRUE(std::filesystem::exists(Config.DataDir + "otl/WireGuard.config/blocked"));
}

}  // namespace
}  // namespace corvatel
