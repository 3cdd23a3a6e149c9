/*
 * Checks how the panel's settings travel between the settings file, a SystemConfig record and the
 * live record SysConf. The fixture points the data directory at a temporary one and reads SysConf
 * from it, which writes a file of defaults. Tests then either put other text into the file and
 * read again, or change a copy of the live record and hand it in through Edit. Results are mostly
 * checked in two places, the live record and the file, because an accepted edit must reach both
 * and a refused one neither. SysConf outlives a single test, so each test depends on the read in
 * SetUp.
 */
#include "corvatel/system/system_settings.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/record_codec.h"
#include "base/record_file.h"
#include "config/config.h"
#include "support/said.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using testing::ScopedSettings;
using testing::TempDir;

// The expected values come from SetDefault itself, so the reset test has no second list of
// defaults to maintain.
SystemConfig Defaults() {
  SystemConfig c;
  c.SetDefault();
  return c;
}

// Reads into a separate record, so it shows what is on the disk and not what SysConf holds in
// memory. The result of Read is dropped, and a missing file would be created by the call.
SystemConfig ReadFresh() {
  SystemConfig c;
  c.Read();
  return c;
}

// Each test gets its own data directory and a live record rebuilt from it.
class SystemSettingsTest : public ::testing::Test {
 protected:
  // The directory has to be set before the read, since SystemConfigFile and Read find the file
  // through the settings.
  void SetUp() override {
    settings_.SetDataDir(dir_.path());
    // The new directory holds no settings, so this read also creates the file that FileText and
    // the edit tests expect to find.
    ASSERT_TRUE(SysConf.Read());
  }

  // The stream does not create folders, hence the call before it. It is a temporary and closes at
  // the end of its statement, so the text is in the file before the next read.
  void WriteFile(const std::string& text) {
    std::filesystem::create_directories(dir_ / "system");
    std::ofstream(SystemConfigFile(), std::ios::trunc) << text;
  }
  std::string FileText() { return ReadWholeFile(SystemConfigFile()).value(); }

  // Members are destroyed in reverse order, so settings_ goes while the directory it was pointed
  // at still exists.
  TempDir dir_;
  ScopedSettings settings_;
};

// SetUp has already written a file, so it is removed first. The domain is set before Read to show
// that filling in defaults spares this one field and that the new file carries it.
TEST_F(SystemSettingsTest, MissingFileIsCreatedWithDefaultsAndReadBack) {
  std::filesystem::remove(SystemConfigFile());
  SystemConfig c;
  c.VPNDomain = "kept.example.org";
  ASSERT_TRUE(c.Read());

  // The whole text is compared, which also fixes the order of the keys and the escaped form of
  // line ends and tabs.
  EXPECT_EQ(FileText(),
            R"({"traffic_statistics_frequency":5,"traffic_statistics_history":2,)"
            R"("wireguard_handshake_uptime":180,"redirect_url":"https://example.com/",)"
            R"("robots_txt":"User-agent: *\n\tDisallow: /\n\t","max_login_attempts":5,)"
            R"("login_lockout_time":15,"default_theme":"","panel_title":"CORVATEL",)"
            R"("maintenance_mode":false,"max_bandwidth":10000,)"
            R"("vpn_domain":"kept.example.org"})");
  struct stat st{};
  ASSERT_EQ(::stat(SystemConfigFile().c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so the mode must be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  SystemConfig fresh = ReadFresh();
  EXPECT_EQ(fresh.TrafficStatisticsFrequency, 5);
  EXPECT_EQ(fresh.MaxBandwidth, 10000);
  EXPECT_EQ(fresh.RobotsTxt, "User-agent: *\n\tDisallow: /\n\t");
  // 13 characters of the first line, a line end, a tab, 11 of the second line, a line end and a
  // tab make 28.
  EXPECT_EQ(fresh.RobotsTxt.size(), 28u);
  EXPECT_EQ(fresh.VPNDomain, "kept.example.org");
}

// Empty values in a readable file are repaired instead of refused. The repaired robots text is not
// the default one: it has no tab before Disallow, which gives 27 characters where the default has
// 28.
TEST_F(SystemSettingsTest, ReadRepairsEmptyValues) {
  WriteFile(R"({"robots_txt":"","max_bandwidth":0,"redirect_url":""})");
  SystemConfig c = ReadFresh();
  EXPECT_EQ(c.RobotsTxt, "User-agent: *\nDisallow: /\n\t");
  EXPECT_EQ(c.RobotsTxt.size(), 27u);
  EXPECT_EQ(c.MaxBandwidth, 10000);
  EXPECT_EQ(c.RedirectURL, "https://example.com/");
}

// A file that is there but is not the settings keeps its bytes and is
// written over by nobody; the values stay the last ones known, and the
// lock-out never goes weaker than the defaults (5 failures, 15 minutes).
struct DamagedFileCase {
  // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  std::string name;
  std::string text;
};

class DamagedSystemSettingsTest : public SystemSettingsTest,
                                  public ::testing::WithParamInterface<DamagedFileCase> {};

// The two lock-out values are settled separately, each towards the stricter side: 9 attempts
// against the default 5 gives 5, and 30 minutes against the default 15 stays 30. Other fields,
// such as the title, keep their last known value.
TEST_P(DamagedSystemSettingsTest, KeepsTheFileAndTheStrongerLockOut) {
  SystemConfig known = SysConf.Get();
  known.MaxLoginAttempts = 9;  // weaker than the defaults
  known.LoginLockoutTime = 30;  // stronger
  known.PanelTitle = "Edge";
  // Stored through Edit while the file is still good, so the live record really holds 9 and 30
  // when the damaged text arrives.
  ASSERT_EQ(Said(known.Edit()), "success");
  WriteFile(GetParam().text);

  EXPECT_FALSE(SysConf.Read());
  const SystemConfig held = SysConf.Get();
  EXPECT_EQ(held.MaxLoginAttempts, 5);
  EXPECT_EQ(held.LoginLockoutTime, 30);
  EXPECT_EQ(held.PanelTitle, "Edge");
  // The record remembers that its file could not be used, in a text that names the path.
  ASSERT_TRUE(held.File.unreadable.has_value());
  EXPECT_NE(held.File.unreadable->find(SystemConfigFile().string()), std::string::npos);

  // The zeros a process starts with are no values known: the defaults stand.
  SystemConfig fresh;
  // Taking the smaller number of attempts would pick the 0 of an unread record here, so defaults
  // replace such values outright.
  EXPECT_FALSE(fresh.Read());
  EXPECT_EQ(fresh.MaxLoginAttempts, 5);
  EXPECT_EQ(fresh.LoginLockoutTime, 15);
  EXPECT_EQ(fresh.MaxBandwidth, 10000);

  SystemConfig edited = held;
  edited.MaxLoginAttempts = 0;
  // Zero attempts is within the bounds, as the AttemptsZero case shows, so this refusal comes from
  // the unreadable file and not from the value.
  EXPECT_EQ(edited.Edit().kind(), Outcome::Kind::kConflict);
  EXPECT_EQ(SysConf.CommitSetDefault().kind(), Outcome::Kind::kConflict);
  EXPECT_EQ(FileText(), GetParam().text);
  EXPECT_EQ(SysConf.Get().MaxLoginAttempts, 5);
}

// Two of the texts hold values that could be picked out, the 3 in the cut one and the title
// "Other" in the mistyped one. Neither may show up in the record: a damaged file is refused as a
// whole.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedSystemSettingsTest,
    ::testing::Values(DamagedFileCase{"CutInHalf", R"({"max_login_attempts":3,"login_lo)"},
                      DamagedFileCase{"EmptyObject", "{}"},
                      DamagedFileCase{"WrongType", R"({"max_login_attempts":"7","panel_title":"Other"})"},
                      DamagedFileCase{"ZeroBytes", ""}),
    [](const ::testing::TestParamInfo<DamagedFileCase>& info) { return info.param.name; });

// A directory in the file's place fails to read even for root, whom permission bits would not
// stop.
TEST_F(SystemSettingsTest, UnopenableFileLeavesLiveRecordAsItWas) {
  SystemConfig before = SysConf.Get();
  std::filesystem::remove(SystemConfigFile());
  std::filesystem::create_directory(SystemConfigFile());  // exists, cannot be read
  EXPECT_FALSE(SysConf.Read());
  EXPECT_EQ(EncodeRecord(SysConf.Get()), EncodeRecord(before));
}

// One edit of a copy of the live record and the answer expected from Edit. The field is the JSON
// key of the refused value and is empty on success.
struct EditCase {
  std::string name;
  std::function<void(SystemConfig&)> change;
  std::string message;  // "success" or the refusal
  std::string field;
};

// GoogleTest finds this by the argument's namespace and prints the case's name in failures instead
// of the raw bytes of the struct.
void PrintTo(const EditCase& tc, std::ostream* os) { *os << tc.name; }

class SystemSettingsEditTest : public SystemSettingsTest,
                               public ::testing::WithParamInterface<EditCase> {};

TEST_P(SystemSettingsEditTest, ChecksBoundsAndCommitsOnlyAcceptedValues) {
  const EditCase& tc = GetParam();
  const std::string file_before = FileText();
  const SystemConfig live_before = SysConf.Get();
  SystemConfig candidate = live_before;
  candidate.VPNDomain = "vpn.example.org";  // so that a stored candidate shows
  tc.change(candidate);

  Outcome result = candidate.Edit();
  EXPECT_EQ(Said(result), tc.message);
  EXPECT_EQ(result.field(), tc.field);

  if (tc.message == "success") {
    // The first line compares the live record and the second the file, so a store that updates
    // only one of them fails.
    EXPECT_EQ(EncodeRecord(SysConf.Get()), EncodeRecord(candidate));
    EXPECT_EQ(EncodeRecord(ReadFresh()), EncodeRecord(candidate));
  } else {
    EXPECT_EQ(FileText(), file_before);
    EXPECT_EQ(EncodeRecord(SysConf.Get()), EncodeRecord(live_before));
  }
}

// Messages are compared in full, so changing a limit means changing its text here and the boundary
// cases below.
const char kFreq[] = "Value must be between 1 and 2147483647";
const char kHistory[] = "Value must be between 0 and 2147483647";
const char kUptime[] = "Value must be between 1 and 300";
const char kAttempts[] = "Value must be between 0 and 100";
const char kLockout[] = "Value must be between 0 and 1440";
const char kTheme[] = "Value must be empty, light, or dark";
const char kBandwidth[] = "Value must be between 1 and 100000";

// Limits are mostly probed on both sides, as with 300 and 301 or 1440 and 1441. Zero is refused
// where the range starts at 1 and accepted where it starts at 0.
INSTANTIATE_TEST_SUITE_P(
    Bounds, SystemSettingsEditTest,
    ::testing::Values(
        EditCase{"Unchanged", [](SystemConfig&) {}, "success", ""},
        EditCase{"FrequencyZero", [](SystemConfig& c) { c.TrafficStatisticsFrequency = 0; },
                 kFreq, "traffic_statistics_frequency"},
        EditCase{"FrequencyInt32Max",
                 [](SystemConfig& c) { c.TrafficStatisticsFrequency = 2147483647; },
                 "success", ""},
        EditCase{"FrequencyAboveInt32",
                 [](SystemConfig& c) { c.TrafficStatisticsFrequency = 2147483648; }, kFreq,
                 "traffic_statistics_frequency"},
        EditCase{"HistoryZero", [](SystemConfig& c) { c.TrafficStatisticsHistory = 0; },
                 "success", ""},
        EditCase{"HistoryNegative", [](SystemConfig& c) { c.TrafficStatisticsHistory = -1; },
                 kHistory, "traffic_statistics_history"},
        EditCase{"HistoryAboveInt32",
                 [](SystemConfig& c) { c.TrafficStatisticsHistory = 2147483648; }, kHistory,
                 "traffic_statistics_history"},
        EditCase{"Uptime300", [](SystemConfig& c) { c.WireguardHandshakeUptime = 300; },
                 "success", ""},
        EditCase{"Uptime301", [](SystemConfig& c) { c.WireguardHandshakeUptime = 301; },
                 kUptime, "wireguard_handshake_uptime"},
        EditCase{"UptimeZero", [](SystemConfig& c) { c.WireguardHandshakeUptime = 0; },
                 kUptime, "wireguard_handshake_uptime"},
        EditCase{"AttemptsZero", [](SystemConfig& c) { c.MaxLoginAttempts = 0; }, "success",
                 ""},
        EditCase{"Attempts101", [](SystemConfig& c) { c.MaxLoginAttempts = 101; }, kAttempts,
                 "max_login_attempts"},
        EditCase{"AttemptsNegative", [](SystemConfig& c) { c.MaxLoginAttempts = -1; },
                 kAttempts, "max_login_attempts"},
        EditCase{"Lockout1440", [](SystemConfig& c) { c.LoginLockoutTime = 1440; }, "success",
                 ""},
        EditCase{"Lockout1441", [](SystemConfig& c) { c.LoginLockoutTime = 1441; }, kLockout,
                 "login_lockout_time"},
        EditCase{"ThemeDark", [](SystemConfig& c) { c.DefaultTheme = "dark"; }, "success", ""},
        EditCase{"ThemeLight", [](SystemConfig& c) { c.DefaultTheme = "light"; }, "success",
                 ""},
        EditCase{"ThemeCapitalised", [](SystemConfig& c) { c.DefaultTheme = "Dark"; }, kTheme,
                 "default_theme"},
        EditCase{"BandwidthZero", [](SystemConfig& c) { c.MaxBandwidth = 0; }, kBandwidth,
                 "max_bandwidth"},
        EditCase{"Bandwidth100000", [](SystemConfig& c) { c.MaxBandwidth = 100000; },
                 "success", ""},
        EditCase{"Bandwidth100001", [](SystemConfig& c) { c.MaxBandwidth = 100001; },
                 kBandwidth, "max_bandwidth"},
        EditCase{"RedirectNoWebAddress", [](SystemConfig& c) { c.RedirectURL = "not a url"; },
                 "Value must be a web address of at most 2048 characters", "redirect_url"},
        EditCase{"RedirectWithoutHost", [](SystemConfig& c) { c.RedirectURL = "https:///path"; },
                 "Value must be a web address of at most 2048 characters", "redirect_url"},
        EditCase{"RedirectWebAddress", [](SystemConfig& c) { c.RedirectURL = "http://intranet:8080/x?y=1"; },
                 "success", ""},
        EditCase{"FreeTextTakenAsGiven",
                 [](SystemConfig& c) {
                   c.RobotsTxt = "User-agent: *";
                   c.PanelTitle = "";
                   c.MaintenanceMode = true;
                 },
                 "success", ""},
        EditCase{"FirstFailingCheckWins",
                 [](SystemConfig& c) {
                   // All three values are out of range, but only the uptime is reported: it is
                   // checked before the theme and the bandwidth.
                   c.MaxBandwidth = 0;
                   c.DefaultTheme = "blue";
                   c.WireguardHandshakeUptime = 0;
                 },
                 kUptime, "wireguard_handshake_uptime"}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return info.param.name; });

// An empty address is replaced by the default, unlike a malformed one, which is refused.
TEST_F(SystemSettingsTest, EditStoresDefaultAddressForEmptyRedirect) {
  SystemConfig candidate = SysConf.Get();
  candidate.RedirectURL = "";
  ASSERT_EQ(Said(candidate.Edit()), "success");
  EXPECT_EQ(SysConf.Get().RedirectURL, "https://example.com/");
  EXPECT_EQ(ReadFresh().RedirectURL, "https://example.com/");
}

// The fields are moved away from their defaults and stored first, so that the reset has something
// to undo in memory as well as in the file. The domain is the one edit that must survive.
TEST_F(SystemSettingsTest, ResetRestoresDefaultsButKeepsVpnDomain) {
  SystemConfig edited = SysConf.Get();
  edited.VPNDomain = "vpn.example.org";
  edited.PanelTitle = "Branch office";
  edited.MaxLoginAttempts = 3;
  edited.MaintenanceMode = true;
  edited.RobotsTxt = "";
  ASSERT_EQ(Said(edited.Edit()), "success");

  EXPECT_EQ(Said(SysConf.CommitSetDefault()), "success");

  SystemConfig expected = Defaults();
  expected.VPNDomain = "vpn.example.org";
  EXPECT_EQ(EncodeRecord(SysConf.Get()), EncodeRecord(expected));
  EXPECT_EQ(EncodeRecord(ReadFresh()), EncodeRecord(expected));
}

}  // namespace
}  // namespace corvatel
