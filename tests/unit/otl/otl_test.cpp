// One-time links: the page settings and their file, the link list and its
// file, the making of a link (key, dates) and the expiry sweep, on a fixed
// clock in a fixed time zone.
#include "corvatel/otl/otl.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "config/config.h"
#include "support/test_folders.h"

namespace corvatel {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The moment `utc` ("YYYY-MM-DD HH:MM") names in UTC.
std::chrono::system_clock::time_point AtUTC(const std::string& utc) {
  std::tm tm{};
  ::strptime(utc.c_str(), "%Y-%m-%d %H:%M", &tm);
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

class OtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config.LogLevel = "INFO";
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    // Five hours behind UTC all year: a local date differs from the UTC one
    // in the evening.
    ::setenv("TZ", "EST5", 1);
    ::tzset();
    OLTs.Read();
  }

  void TearDown() override {
    OLTs.SetClock({});
    std::filesystem::remove_all(dir_.path() / "data");
    OLTs.Read();
    Otl.Read();
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  void SetOtlFile(const std::string& json) {
    ASSERT_TRUE(WriteFileAtomically(OtlConfFile(), json, 0644).ok());
    Otl.Read();
  }

  void At(const std::string& utc) {
    const auto when = AtUTC(utc);
    OLTs.SetClock([when] { return when; });
  }

  static std::string Slurp(const std::string& path) {
    auto text = ReadWholeFile(path);
    return text ? *text : "";
  }

  std::string LogText() const { return Slurp(Config.LogDir + "corvatel.log"); }

 private:
  testing::TestFolders dir_;
  std::optional<std::string> saved_tz_;
};

TEST_F(OtlTest, MissingSettingsFileIsWrittenWithTheDefaults) {
  Otl.Read();
  EXPECT_EQ(Slurp(OtlConfFile()),
            R"({"lifetime":"10","title":"VPN Configuration","design":"1","css":"",)"
            R"("before_body":"","after_body":"","not_relevant":""})");
  EXPECT_EQ(Otl.Get().Title, "VPN Configuration");
}

TEST_F(OtlTest, SettingsFileIsReadOverTheRecordAndAnEmptyDesignIsOne) {
  SetOtlFile(R"({"lifetime":"30","title":"Hello","design":"","css":"p{}"})");
  OtlConf conf = Otl.Get();
  EXPECT_EQ(conf.Lifetime, "30");
  EXPECT_EQ(conf.Title, "Hello");
  EXPECT_EQ(conf.Design, "1");
  EXPECT_EQ(conf.Css, "p{}");
}

TEST_F(OtlTest, MissingListIsWrittenEmptyAndReadableByTheServiceOnly) {
  EXPECT_EQ(Slurp(OltListFile()), R"({"olts":{}})");
  struct stat st {};
  ASSERT_EQ(::stat(OltListFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(OtlTest, LinkEndsLifetimeLocalDaysAfterItsLocalDayOfMaking) {
  SetOtlFile(R"({"lifetime":"10"})");
  At("2026-03-02 04:30");  // 2026-03-01 23:30 local
  const std::string key = OLTs.createOtl("laptop");

  EXPECT_THAT(key, MatchesRegex("[0-9a-f]{80}"));
  EXPECT_EQ(Slurp(OltListFile()), R"({"olts":{")" + key + R"(":{"corvatel/src/key":")" + key +
                                      R"(","account":"laptop","created_data":"2026-03-01",)"
                                      R"("lifetime":"2026-03-11"}}})");

  At("2026-03-11 04:59");  // 23:59 local on the day before
  OLTs.CleanupExpired();
  EXPECT_THAT(Slurp(OltListFile()), HasSubstr(key));
  At("2026-03-11 05:00");  // the start of the lifetime date
  OLTs.CleanupExpired();
  EXPECT_EQ(Slurp(OltListFile()), R"({"olts":{}})");
}

TEST_F(OtlTest, LifetimeThatIsNoNumberGivesTwoDays) {
  SetOtlFile(R"({"lifetime":"ten"})");
  At("2026-03-01 12:00");
  OLTs.createOtl("laptop");
  EXPECT_THAT(Slurp(OltListFile()), HasSubstr(R"("lifetime":"2026-03-03")"));
}

TEST_F(OtlTest, EveryLinkHasAKeyOfItsOwn) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) keys.insert(OLTs.createOtl("laptop"));
  EXPECT_EQ(keys.size(), 50u);
}

TEST_F(OtlTest, SweepDropsEndedAndMalformedLinksAndRewritesOnlyWhenItDropped) {
  ASSERT_TRUE(WriteFileAtomically(
                  OltListFile(),
                  R"({"olts":{"a":{"corvatel/src/key":"a","account":"x","lifetime":"2026-03-20"},)"
                  R"("b":{"corvatel/src/key":"b","account":"y","lifetime":""},)"
                  R"("c":{"corvatel/src/key":"c","account":"z","lifetime":"2026-03-01"}}})",
                  0600)
                  .ok());
  OLTs.Read();
  At("2026-03-10 12:00");
  OLTs.CleanupExpired();
  const std::string swept = Slurp(OltListFile());
  EXPECT_EQ(swept, R"({"olts":{"a":{"corvatel/src/key":"a","account":"x","created_data":"",)"
                   R"("lifetime":"2026-03-20"}}})");

  // A sweep that drops nothing leaves the file alone.
  ASSERT_TRUE(WriteFileAtomically(OltListFile(), swept + "\n", 0600).ok());
  OLTs.CleanupExpired();
  EXPECT_EQ(Slurp(OltListFile()), swept + "\n");
}

// A link with a member of the wrong type is read as far as it goes; the
// links beside it are not lost when the list is next written.
TEST_F(OtlTest, ADamagedLinkCostsNoOtherLink) {
  ASSERT_TRUE(WriteFileAtomically(
                  OltListFile(),
                  R"({"olts":{"a":{"corvatel/src/key":"a","account":"x","lifetime":"2026-03-20"},)"
                  R"("b":{"corvatel/src/key":"b","account":"y","lifetime":5},"c":7}})",
                  0600)
                  .ok());
  OLTs.Read();
  At("2026-03-10 12:00");
  const std::string key = OLTs.createOtl("laptop");
  const std::string written = Slurp(OltListFile());
  EXPECT_THAT(written, ::testing::HasSubstr(R"("a":{"corvatel/src/key":"a","account":"x")"));
  EXPECT_THAT(written, ::testing::HasSubstr(R"("b":{"corvatel/src/key":"b","account":"y")"));
  EXPECT_THAT(written, ::testing::HasSubstr("\"" + key + "\":"));
  EXPECT_THAT(written, ::testing::Not(::testing::HasSubstr(R"("c":)")));
}

}  // namespace
}  // namespace corvatel
