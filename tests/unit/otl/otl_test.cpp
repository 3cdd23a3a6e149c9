// One-time links: the page settings and their file, the link list and its
// file, the making of a link (key, dates) and the expiry sweep, on a fixed
// clock in a fixed time zone.
#include "corvatel/otl/otl.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "config/config.h"
#include "corvatel/networks/clients.h"
#include "support/said.h"
#include "support/test_folders.h"

namespace corvatel {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The moment `utc` ("YYYY-MM-DD HH:MM") names in UTC.
std::chrono::system_clock::time_point AtUTC(const std::string& utc) {
  // Zeroed because the format has no seconds, so the moment falls on the full minute.
  std::tm tm{};
  ::strptime(utc.c_str(), "%Y-%m-%d %H:%M", &tm);
  // timegm takes the fields as UTC. mktime would apply the time zone that the fixture sets and
  // shift each moment by five hours.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// The settings (Otl) and the link list (OLTs) are process-wide, so the fixture brings both back to
// a state without the test's data when a test ends. Tests set the clock with At, change the
// stores, then compare the files and the live records.
class OtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config.LogLevel = "INFO";
    // Copied into a string, because the pointer from getenv need not survive the setenv that
    // follows.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    // Five hours behind UTC all year: a local date differs from the UTC one
    // in the evening.
    ::setenv("TZ", "EST5", 1);
    ::tzset();
    // Loads the list from this test's own folder. No file is there yet, so the read writes the
    // empty list.
    OLTs.Read();
  }

  void TearDown() override {
    // Takes the test's fixed clock away, so that the next test does not start at this one's
    // moment.
    OLTs.SetClock({});
    // The files go before the two reads, which then find nothing and replace the test's links and
    // settings in memory. The folders in dir_ are still there, since members are destroyed after
    // TearDown.
    std::filesystem::remove_all(dir_.path() / "data");
    OLTs.Read();
    Otl.Read();
    // A variable that was unset has to be unset again, since an empty TZ is not the same as none.
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Puts a text in the file and loads it, going round the checks of Edit. That is how a test gets
  // a value such as the lifetime "ten" into the live settings.
  void SetOtlFile(const std::string& json) {
    // A failure here leaves only this helper, not the test that called it.
    ASSERT_TRUE(WriteFileAtomically(OtlConfFile(), json, 0644).ok());
    Otl.Read();
  }

  void At(const std::string& utc) {
    const auto when = AtUTC(utc);
    // The moment is captured by value, because the clock is called after this function has
    // returned.
    OLTs.SetClock([when] { return when; });
  }

  static std::string Slurp(const std::string& path) {
    auto text = ReadWholeFile(path);
    return text ? *text : "";
  }

  std::string LogText() const { return Slurp(Config.LogDir + "corvatel.log"); }

 private:
  testing::TestFolders dir_;
  // Holds no value when TZ was not set before the test.
  std::optional<std::string> saved_tz_;
};

TEST_F(OtlTest, MissingSettingsFileIsWrittenWithTheDefaultsAtLoadButNotByARead) {
  // Refresh gives the defaults in memory and leaves the disk alone. The Read below is the call
  // that writes the missing file.
  Otl.Refresh();
  EXPECT_EQ(Otl.Get().Title, "VPN Configuration");
  EXPECT_FALSE(std::filesystem::exists(OtlConfFile()));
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
  // The empty design in the file comes out as "1", while the other given texts are taken as they
  // stand.
  EXPECT_EQ(conf.Design, "1");
  EXPECT_EQ(conf.Css, "p{}");
}

TEST_F(OtlTest, MissingListIsWrittenEmptyAndReadableByTheServiceOnly) {
  EXPECT_EQ(Slurp(OltListFile()), R"({"olts":{}})");
  struct stat st {};
  ASSERT_EQ(::stat(OltListFile().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits,
  // so only the owner's read and write may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(OtlTest, LinkEndsLifetimeLocalDaysAfterItsLocalDayOfMaking) {
  SetOtlFile(R"({"lifetime":"10"})");
  // The UTC date is already 2 March. A created date of 2026-03-02 in the file would mean the UTC
  // day had been used. With a lifetime of 10 the local day 1 March gives the end date 11 March.
  At("2026-03-02 04:30");  // 2026-03-01 23:30 local
  const std::string key = OLTs.createOtl("laptop", "id-laptop").value();

  // The key is 80 hex digits, which is 40 bytes written out.
  EXPECT_THAT(key, MatchesRegex("[0-9a-f]{80}"));
  EXPECT_EQ(Slurp(OltListFile()), R"({"olts":{")" + key + R"(":{"corvatel/src/key":")" + key +
                                      R"(","account":"laptop","created_data":"2026-03-01",)"
                                      R"("lifetime":"2026-03-11","client_identity":"id-laptop"}}})");

  // 04:59 UTC less five hours is 23:59 on 10 March, so the link must survive this sweep.
  At("2026-03-11 04:59");  // 23:59 local on the day before
  OLTs.CleanupExpired();
  EXPECT_THAT(Slurp(OltListFile()), HasSubstr(key));
  // One minute later it is 00:00 on 11 March local time. The end date itself no longer counts as
  // part of the link's life.
  At("2026-03-11 05:00");  // the start of the lifetime date
  OLTs.CleanupExpired();
  EXPECT_EQ(Slurp(OltListFile()), R"({"olts":{}})");
}

TEST_F(OtlTest, LifetimeThatIsNoNumberGivesTwoDays) {
  // Written straight to the file, because Edit would turn a lifetime it cannot use into 7.
  SetOtlFile(R"({"lifetime":"ten"})");
  At("2026-03-01 12:00");
  ASSERT_TRUE(OLTs.createOtl("laptop", "id-laptop"));
  // 1 March and two days is 3 March.
  EXPECT_THAT(Slurp(OltListFile()), HasSubstr(R"("lifetime":"2026-03-03")"));
}

TEST_F(OtlTest, EveryLinkHasAKeyOfItsOwn) {
  // A set keeps one copy of equal keys, so a single repeat would make the count 49.
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) keys.insert(OLTs.createOtl("laptop", "id-laptop").value());
  EXPECT_EQ(keys.size(), 50u);
}

TEST_F(OtlTest, SweepDropsEndedAndMalformedLinksAndRewritesOnlyWhenItDropped) {
  // The sweep must keep the first link, which ends after the clock's 10 March. It must drop the
  // second, whose end date is empty, and the third, which ended on 1 March.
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
  // The kept link is written from the record, so it gains an empty created_data that the input did
  // not have. An absent client_identity stays absent.
  EXPECT_EQ(swept, R"({"olts":{"a":{"corvatel/src/key":"a","account":"x","created_data":"",)"
                   R"("lifetime":"2026-03-20"}}})");

  // A sweep that drops nothing leaves the file alone.
  ASSERT_TRUE(WriteFileAtomically(OltListFile(), swept + "\n", 0600).ok());
  // The line break added above is in the file only. A rewrite from memory would lose it, which is
  // how the next check tells an untouched file from one written again.
  OLTs.CleanupExpired();
  EXPECT_EQ(Slurp(OltListFile()), swept + "\n");
}

// A link with a member of the wrong type is read as far as it goes; the
// links beside it are not lost when the list is next written.
TEST_F(OtlTest, ADamagedLinkCostsNoOtherLink) {
  // Link b has a number where its end date should be a text, and c is no object at all.
  ASSERT_TRUE(WriteFileAtomically(
                  OltListFile(),
                  R"({"olts":{"a":{"corvatel/src/key":"a","account":"x","lifetime":"2026-03-20"},)"
                  R"("b":{"corvatel/src/key":"b","account":"y","lifetime":5},"c":7}})",
                  0600)
                  .ok());
  OLTs.Read();
  At("2026-03-10 12:00");
  // Making a link writes the whole list, which shows what the read had kept in memory. No sweep
  // runs here, so b stays although it has no usable end date.
  const std::string key = OLTs.createOtl("laptop", "id-laptop").value();
  const std::string written = Slurp(OltListFile());
  EXPECT_THAT(written, ::testing::HasSubstr(R"("a":{"corvatel/src/key":"a","account":"x")"));
  EXPECT_THAT(written, ::testing::HasSubstr(R"("b":{"corvatel/src/key":"b","account":"y")"));
  EXPECT_THAT(written, ::testing::HasSubstr("\"" + key + "\":"));
  // Nothing of c could be read as a link, so it is the one entry that goes.
  EXPECT_THAT(written, ::testing::Not(::testing::HasSubstr(R"("c":)")));
}

// Page settings with the given texts; fragments empty unless given.
OtlConf Conf(std::string lifetime, std::string title, std::string design, std::string css = "",
             std::string before_body = "", std::string after_body = "", std::string not_relevant = "") {
  // Filled by position, so the order here has to follow the order of the members of OtlConf.
  return {std::move(lifetime),   std::move(title),      std::move(design),      std::move(css),
          std::move(before_body), std::move(after_body), std::move(not_relevant)};
}

// A folder where the file should be: the write's rename over it fails.
void BlockFile(const std::string& path) {
  // The file has to go first, because a folder cannot be created below a regular file. The inner
  // folder keeps the path from being empty.
  std::filesystem::remove(path);
  std::filesystem::create_directories(std::filesystem::path(path) / "blocked");
}

TEST_F(OtlTest, EditNormalisesWhatThePageCanDoWithout) {
  struct Case {
    const char* name;
    OtlConf sent;
    std::string lifetime, title, design;
  };
  // A lifetime outside 1 to 364 becomes 7, not the 10 of the default record. 364 is the largest
  // value kept, and designs 5 and 12 fall back to 1.
  const Case cases[] = {
      {"lifetime 0", Conf("0", "T", "2"), "7", "T", "2"},
      {"lifetime 365", Conf("365", "T", "2"), "7", "T", "2"},
      {"lifetime a word", Conf("abc", "T", "2"), "7", "T", "2"},
      {"lifetime empty", Conf("", "T", "2"), "7", "T", "2"},
      {"lifetime 364 kept as written", Conf("364", "T", "4"), "364", "T", "4"},
      {"design 5", Conf("30", "T", "5"), "30", "T", "1"},
      {"design 12", Conf("30", "T", "12"), "30", "T", "1"},
      {"empty title", Conf("30", "", "3"), "30", "VPN Configuration", "3"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Otl.Edit(c.sent).IsDone()) << c.name;
    const OtlConf stored = Otl.Get();
    EXPECT_EQ(stored.Lifetime, c.lifetime) << c.name;
    EXPECT_EQ(stored.Title, c.title) << c.name;
    EXPECT_EQ(stored.Design, c.design) << c.name;
    // A second record read from the file, so that the live value and the stored one are checked
    // apart from each other.
    OtlConf reread;
    ASSERT_TRUE(reread.Read());
    EXPECT_EQ(reread.Lifetime, c.lifetime) << c.name << ": the file holds what is live";
  }
}

TEST_F(OtlTest, EditRefusesTextsThatDoNotFitThePageAndKeepsTheLiveRecord) {
  // Gives the live record a title that none of the refused cases uses, so a leak from a refused
  // edit would show.
  ASSERT_TRUE(Otl.Edit(Conf("30", "Kept", "2", "p{}")).IsDone());
  struct Case {
    const char* name;
    OtlConf sent;
    std::string field;
  };
  // The large fragment is 65537 bytes, one over the limit. The text with the NUL is built with its
  // length, since a plain C string would end at the "a" and be accepted.
  const Case cases[] = {
      {"long title", Conf("30", std::string(201, 't'), "1"), "title"},
      {"title with a line break", Conf("30", "a\nb", "1"), "title"},
      {"css with a control character", Conf("30", "T", "1", "p{}\x01"), "css"},
      {"fragment over 64 KiB", Conf("30", "T", "1", "", std::string(64 * 1024 + 1, 'x')), "before_body"},
      {"not relevant with a NUL", Conf("30", "T", "1", "", "", "", std::string("a\0b", 3)), "not_relevant"},
  };
  for (const Case& c : cases) {
    Outcome outcome = Otl.Edit(c.sent);
    EXPECT_FALSE(outcome.IsDone()) << c.name;
    EXPECT_EQ(outcome.field(), c.field) << c.name;
    // Checked after each refusal, so an edit that changed the live record before its checks were
    // done would be caught.
    EXPECT_EQ(Otl.Get().Title, "Kept") << c.name;
  }
  // Line breaks and tabs are the fragments' own.
  EXPECT_TRUE(Otl.Edit(Conf("30", "T", "1", "p {\n\tcolor: red;\r\n}", "<b>\n</b>")).IsDone());
}

// A folder put where the file was since the last read is damage the store
// keeps: each change is the conflict naming it.
TEST_F(OtlTest, SettingsThatCannotBeWrittenAreNotMadeLive) {
  // Sets the values that must still be live at the end, and makes sure that there was a good file
  // before the folder takes its place.
  ASSERT_TRUE(Otl.Edit(Conf("30", "Before", "2")).IsDone());
  BlockFile(OtlConfFile());
  // The edit and the reset have both been tried before the first outcome is looked at.
  for (const Outcome& refused : {Otl.Edit(Conf("40", "After", "3")), Otl.CommitSetDefault()}) {
    EXPECT_EQ(refused.kind(), Outcome::Kind::kConflict) << refused.message();
    EXPECT_THAT(refused.message(), HasSubstr(OtlConfFile() + ": is a folder"));
  }
  // The live record still matches the last successful edit: neither "After" with 40 nor the
  // defaults have replaced it.
  EXPECT_EQ(Otl.Get().Title, "Before");
  EXPECT_EQ(Otl.Get().Lifetime, "30");
}

TEST_F(OtlTest, ResetWritesTheDefaultsAndMakesThemLive) {
  // Gives each of the seven members a value other than its default, so a member the reset forgot
  // would show in the comparison.
  ASSERT_TRUE(Otl.Edit(Conf("30", "Mine", "4", "p{}", "<b>", "<i>", "gone")).IsDone());
  ASSERT_TRUE(Otl.CommitSetDefault().IsDone());
  EXPECT_EQ(EncodeRecord(Otl.Get()), R"({"lifetime":"10","title":"VPN Configuration","design":"1","css":"",)"
                                     R"("before_body":"","after_body":"","not_relevant":""})");
  // The file holds exactly the encoding of the live record, with nothing before or after it.
  EXPECT_EQ(Slurp(OtlConfFile()), EncodeRecord(Otl.Get()));
}

TEST_F(OtlTest, ALinkListThatCannotBeWrittenChangesNothing) {
  const std::string kept = OLTs.createOtl("laptop", "id-laptop").value();
  // Blocked only after the first link was stored, so there is something to lose in memory.
  BlockFile(OltListFile());
  Result<std::string> refused = OLTs.createOtl("phone", "id-phone");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr(OltListFile() + ": is a folder"));
  // A delete is refused too when the list cannot be written, and its link stays usable.
  EXPECT_THAT(Said(OLTs.Delete(kept)), HasSubstr(OltListFile() + ": is a folder"));
  const auto links = OLTs.List(true);
  // One link means that the refused "phone" was taken out again or not added, and that the refused
  // delete removed nothing.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links.begin()->first, kept);
}

TEST_F(OtlTest, DeleteAnswersNotFoundForAKeyItDoesNotHold) {
  const std::string key = OLTs.createOtl("laptop", "id-laptop").value();
  EXPECT_EQ(Said(OLTs.Delete(key)), "success");
  // The first delete took the key away, so the same call now finds nothing.
  EXPECT_EQ(Said(OLTs.Delete(key)), kOtlNotFound);
  EXPECT_EQ(Slurp(OltListFile()), R"({"olts":{}})");
}

TEST_F(OtlTest, AReaderWithoutWriteRightsSeesOnlyTheStartOfEachKey) {
  const std::string key = OLTs.createOtl("laptop", "id-laptop").value();
  // The key opens the link, so this form cuts it from 80 characters to 16 and three dots. Both the
  // map's key and the Key inside the record have to be cut, or one would give away the other.
  const auto masked = OLTs.List(false);
  ASSERT_EQ(masked.size(), 1u);
  EXPECT_EQ(masked.begin()->first, key.substr(0, 16) + "...");
  EXPECT_EQ(masked.begin()->second.Key, key.substr(0, 16) + "...");
  EXPECT_EQ(masked.begin()->second.Account, "laptop");
  EXPECT_EQ(OLTs.List(true).begin()->second.Key, key);
}

TEST_F(OtlTest, DeletingAClientsLinksLeavesEveryOtherLink) {
  const std::string first = OLTs.createOtl("laptop", "id-laptop").value();
  const std::string second = OLTs.createOtl("laptop", "id-laptop").value();
  // This name begins with "laptop", so a match by prefix instead of by the whole name would take
  // the link away.
  const std::string other = OLTs.createOtl("laptop2", "id-laptop2").value();
  OLTs.DeleteClientLinks("laptop");
  const auto links = OLTs.List(true);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links.begin()->first, other);
  EXPECT_THAT(Slurp(OltListFile()), ::testing::Not(HasSubstr(first)));
  EXPECT_THAT(Slurp(OltListFile()), ::testing::Not(HasSubstr(second)));
  EXPECT_EQ(OLTs.Claim(first), nullptr);

  // The client is gone: its links go even when the list cannot be written.
  const std::string unsaved = OLTs.createOtl("laptop", "id-laptop").value();
  BlockFile(OltListFile());
  // Unlike Delete, this call drops the links from memory even though the write fails.
  OLTs.DeleteClientLinks("laptop");
  EXPECT_EQ(OLTs.Claim(unsaved), nullptr);
  // What is left is the link of laptop2, made before the list was blocked.
  EXPECT_EQ(OLTs.List(true).size(), 1u);
}

// A client with a value in each part that the identity cases change, so that every change really
// is one.
Client Laptop() {
  Client client;
  client.Name = ClientName::FromText("laptop");
  client.NetworkName = NetworkName::FromText("office");
  client.Username = "u_laptop";
  client.Password = "secret";
  client.Status = ClientStatus::Enabled();
  client.IPv4 = HostAddress::FromText("10.8.0.5");
  client.WireGuard = ClientWireGuard{"private", "public"};
  return client;
}

// A link opens the client it was made for while that client keeps what the
// link hands out; a client made again under the name is another one.
TEST_F(OtlTest, AClientsIdentityFollowsWhatItsLinksHandOut) {
  const std::string made_for = OtlClientIdentity(Laptop());
  EXPECT_THAT(made_for, MatchesRegex("[0-9a-f]{64}"));
  struct Case {
    const char* change;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    void (*apply)(Client&);
    bool same;
  };
  // Status and address do not enter the identity, so a link outlives a disabling or a new address.
  // Password, user name, network and WireGuard keys do, and so does having a WireGuard part at
  // all.
  const Case cases[] = {
      {"disabled", [](Client& c) { c.Status = ClientStatus::Disabled(); }, true},
      {"another address", [](Client& c) { c.IPv4 = HostAddress::FromText("10.8.0.9"); }, true},
      {"another password", [](Client& c) { c.Password = "other"; }, false},
      {"new WireGuard keys",
       [](Client& c) {
         c.WireGuard = ClientWireGuard{"private2", "public2"};
       },
       false},
      {"no WireGuard part", [](Client& c) { c.WireGuard.reset(); }, false},
      {"another network", [](Client& c) { c.NetworkName = NetworkName::FromText("lab"); }, false},
      {"another user name", [](Client& c) { c.Username = "u_other"; }, false},
  };
  for (const Case& c : cases) {
    // Each change starts from the unchanged client, so that one case does not carry over into the
    // next.
    Client client = Laptop();
    c.apply(client);
    EXPECT_EQ(OtlClientIdentity(client) == made_for, c.same) << c.change;
  }
}

TEST_F(OtlTest, NoLinkIsMadeForADisabledClient) {
  Client client = Laptop();
  client.Status = ClientStatus::Disabled();
  const NewOtl refused = OLTs.CreateForClient(client);
  EXPECT_EQ(Said(refused.outcome), kOtlClientDisabled);
  // The refusal must leave no link behind, not just report an error.
  EXPECT_TRUE(OLTs.List(true).empty());
  client.Status = ClientStatus::Enabled();
  const NewOtl made = OLTs.CreateForClient(client);
  ASSERT_TRUE(made.outcome.IsDone());
  // at() throws when the returned key is not in the list, so this also checks that the key handed
  // out is the stored one.
  EXPECT_EQ(OLTs.List(true).at(made.key).Account, "laptop");
}

TEST_F(OtlTest, AClaimHoldsTheLinkForOneViewerUntilSpentOrDropped) {
  At("2026-03-01 12:00");
  const std::string key = OLTs.createOtl("laptop", "id-laptop").value();
  {
    // Held in a block of its own, so that the closing brace drops the claim without spending it.
    std::unique_ptr<OltClaim> claim = OLTs.Claim(key);
    ASSERT_NE(claim, nullptr);
    EXPECT_EQ(claim->link().Account, "laptop");
    EXPECT_EQ(OLTs.Claim(key), nullptr) << "a second viewer while the first is served";
  }
  // Dropped unspent (the page never reached its viewer): the link is back.
  std::unique_ptr<OltClaim> claim = OLTs.Claim(key);
  ASSERT_NE(claim, nullptr);
  // Claiming alone does not touch the file. The link stays in it until the claim is spent.
  EXPECT_THAT(Slurp(OltListFile()), HasSubstr(key));
  // Spending removes the link from the file at once, while the claim object still exists.
  claim->Spend();
  EXPECT_EQ(Slurp(OltListFile()), R"({"olts":{}})");
  // Dropping a claim that was spent must not bring the link back, as dropping an unspent one does.
  claim.reset();
  EXPECT_EQ(OLTs.Claim(key), nullptr);
  EXPECT_TRUE(OLTs.List(true).empty());
}

// The sweep runs hourly; a link whose day has come must not open meanwhile.
TEST_F(OtlTest, ALinkWhoseEndDateHasComeDoesNotOpenBeforeTheSweep) {
  // A lifetime of one day: made at 07:00 local time on 1 March, the link ends when 2 March begins.
  SetOtlFile(R"({"lifetime":"1"})");
  At("2026-03-01 12:00");
  const std::string key = OLTs.createOtl("laptop", "id-laptop").value();
  At("2026-03-02 04:59");  // 23:59 local on the day of making
  // The claim is a temporary that is dropped at the end of this statement, so the link is free
  // again. The refusal below therefore comes from the date and not from a claim still held.
  EXPECT_NE(OLTs.Claim(key), nullptr);
  At("2026-03-02 05:00");
  EXPECT_EQ(OLTs.Claim(key), nullptr);
  EXPECT_EQ(OLTs.List(true).size(), 1u) << "the sweep, not the page, removes it";
}

}  // namespace
}  // namespace corvatel
