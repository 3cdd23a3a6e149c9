/*
 * Follows API tokens from creation through validation, expiry, listing and deletion to the read of
 * their folder and the migration of an older file. The text of a token is handed out once; the
 * store and the file names know only its SHA-256 digest, so the helpers find a token's file by
 * hashing the text again. Each fixture test has its own store, temporary folders and settable
 * clock, but the owners sit in the global Users, which is why they are removed afterwards. A use
 * reaches the file only through PersistLastUse(), so the tests call it before they look at a last
 * use on disk.
 */
#include "corvatel/accounts/api_tokens.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/record_file.h"
#include "base/record_io.h"
#include "config/config.h"
#include "corvatel/accounts/accounts.h"
#include "support/said.h"
#include "support/test_folders.h"

namespace corvatel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// 2026-03-01T13:05:09Z.
const system_clock::time_point kNow =
    time_point_cast<system_clock::duration>(sys_days{2026y / 3 / 1} + 13h + 5min + 9s);

// Fits both a token's text and its digest: each is 32 bytes written as 64 hex digits.
bool IsLowerHex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// tzset() makes the C library take up the new TZ. In this POSIX form the sign is reversed: "CET-1"
// is one hour ahead of UTC, "EST5" five hours behind.
void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// A token store of its own over a fresh data directory, a fixed clock, the
// zone one hour east of UTC, and three panel users.
class ApiTokensTest : public ::testing::Test {
 protected:
  // The users exist in memory only, which is enough for the owner check in CreateToken(). The last
  // value of User is the forced password change, set for newbie alone.
  void SetUp() override {
    Config.LogLevel = "INFO";
    if (const char* tz = ::getenv("TZ")) savedZone_ = tz;
    SetZone("CET-1");
    // The lambda reads now_ at each call, so a test moves the store's clock by assigning to that
    // member.
    store_.SetClock([this] { return now_; });
    Users.SetUser(User{"alice", "a@example.org", "", {"viewer"}, "", false});
    Users.SetUser(User{"bob", "b@example.org", "", {"viewer"}, "", false});
    Users.SetUser(User{"newbie", "n@example.org", "", {"viewer"}, "", true});
  }
  // Users outlives the fixture, and a leftover alice or changed zone would reach the tests that
  // run later in the same process.
  void TearDown() override {
    for (const char* name : {"alice", "bob", "newbie"}) Users.DeleteUser(name);
    if (savedZone_) {
      SetZone(savedZone_->c_str());
    } else {
      ::unsetenv("TZ");
      ::tzset();
    }
  }

  // Creates a token that is expected to succeed and returns its plain text. On a refusal the test
  // is marked as failed but goes on, with "" as the token.
  std::string Create(const std::string& user, const std::string& name,
                     const std::string& ip = "", const std::string& expiresAt = "") {
    TokenCreation made = store_.CreateToken(user, name, ip, expiresAt);
    EXPECT_EQ(Said(made.outcome), "success") << user << "/" << name;
    return made.token;
  }

  std::filesystem::path TokensDir() const { return dir_ / "data" / "api_tokens"; }
  // Takes the text of the token, not its digest; the digest is the file's name.
  std::filesystem::path TokenPath(const std::string& token) const {
    return TokensDir() / hashToken(token);
  }
  // Reads the file past the store, so a test can tell what was written from what is only held in
  // memory.
  ApiToken OnDisk(const std::string& token) const {
    ApiToken record;
    EXPECT_TRUE(ReadRecordFile(TokenPath(token), record));
    return record;
  }
  std::string Log() const {
    auto text = ReadWholeFile(dir_ / "log" / "corvatel.log");
    return text ? *text : "";
  }

  testing::TestFolders dir_;
  std::optional<std::string> savedZone_;
  // Declared before store_, so it is still there for as long as the store and its clock exist.
  system_clock::time_point now_ = kNow;
  // Separate from the global ApiTokens, but it works on the same folder, the one under Config's
  // data directory.
  ApiTokenStore store_;
};

TEST(TokenText, IsRandomHexAndDigestIsSha256OfIt) {
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string a = generateTokenString();
  std::string b = generateTokenString();
  EXPECT_TRUE(IsLowerHex64(a)) << a;
  EXPECT_TRUE(IsLowerHex64(b)) << b;
  // Two random 256-bit values are equal so rarely that a match means the generator repeats itself.
  EXPECT_NE(a, b);
}

// Uses the store directly instead of Create(), because it checks the outcome along with each field
// of the record.
TEST_F(ApiTokensTest, CreateWritesTheDigestNamedFileAndHandsOutTheTextOnce) {
  TokenCreation made = store_.CreateToken("alice", "ci", "10.0.0.5", "2026-04-01T00:00");
  ASSERT_EQ(Said(made.outcome), "success");
  ASSERT_TRUE(IsLowerHex64(made.token));

  struct stat st;
  ASSERT_EQ(::stat(TokenPath(made.token).c_str(), &st), 0);
  // The file holds no usable token, yet it names its owner and addresses, so nobody but its own
  // user may read it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ApiToken record = OnDisk(made.token);
  EXPECT_EQ(record.TokenHash, hashToken(made.token));
  EXPECT_EQ(record.Username, "alice");
  EXPECT_EQ(record.Name, "ci");
  EXPECT_EQ(record.IP, "10.0.0.5");
  // The clock's 13:05:09Z in a zone one hour ahead. The expiry two lines below is kept as typed,
  // without a zone being added.
  EXPECT_EQ(record.CreatedAt, "2026-03-01T14:05:09+01:00");
  EXPECT_EQ(record.LastUsed, "");
  EXPECT_EQ(record.ExpiresAt, "2026-04-01T00:00");

  EXPECT_THAT(Log(), HasSubstr("INFO: API token created: ci for user alice\n"));
  EXPECT_THAT(Log(), Not(HasSubstr(made.token)));
}

TEST_F(ApiTokensTest, MomentsCarryTheLocalOffset) {
  struct Case {
    const char* zone;
    const char* createdAt;
  };
  // Examples from 13:05:09Z: "EST5" subtracts five hours and gives 08:05:09-05:00, "IST-5:30" adds
  // five and a half and gives 18:35:09+05:30. An offset of zero is written as "Z", not as
  // "+00:00".
  const Case cases[] = {
      {"UTC0", "2026-03-01T13:05:09Z"},
      {"CET-1", "2026-03-01T14:05:09+01:00"},
      {"EST5", "2026-03-01T08:05:09-05:00"},
      {"IST-5:30", "2026-03-01T18:35:09+05:30"},
  };
  for (const Case& c : cases) {
    SetZone(c.zone);
    // `c` is a reference into the array, so the subtraction gives the row's index, and the names
    // run from "z0" to "z3". They have to differ, because a second token of the same name would be
    // refused.
    std::string token = Create("alice", std::string("z") + std::to_string(&c - cases));
    EXPECT_EQ(OnDisk(token).CreatedAt, c.createdAt) << c.zone;
  }
}

TEST_F(ApiTokensTest, CreateRefusals) {
  struct Case {
    const char* why;
    std::string user, name, expiresAt, message;
  };
  // Rows with two faults fix the order of the checks: the name comes before the expiry and the
  // expiry before the user. The expiry rows mark the edges of the two accepted forms, one to the
  // minute without a zone, the other with seconds and a zone; mixtures such as "14:06Z" or
  // "14:06:00" alone are refused.
  const Case cases[] = {
      {"empty name", "alice", "", "", "Token name must be filled"},
      {"empty name before bad expiry", "alice", "", "soon", "Token name must be filled"},
      {"blank in name", "alice", "my token", "", "Invalid token name. Must be only letters and numbers."},
      {"path in name", "alice", "../x", "", "Invalid token name. Must be only letters and numbers."},
      {"expiry is words", "alice", "ci", "tomorrow", "Invalid expiry date"},
      {"expiry is a date only", "alice", "ci", "2026-03-01", "Invalid expiry date"},
      {"no such day", "alice", "ci", "2026-02-30T10:00", "Invalid expiry date"},
      {"hour 24", "alice", "ci", "2026-03-01T24:00", "Invalid expiry date"},
      {"blank for T", "alice", "ci", "2026-03-01 14:06", "Invalid expiry date"},
      {"seconds without zone", "alice", "ci", "2026-03-01T14:06:00", "Invalid expiry date"},
      {"zone without seconds", "alice", "ci", "2026-03-01T14:06Z", "Invalid expiry date"},
      {"short offset", "alice", "ci", "2026-03-01T14:06:00+1:00", "Invalid expiry date"},
      {"trailing text", "alice", "ci", "2026-03-01T14:06:00Zx", "Invalid expiry date"},
      {"expiry before user", "ghost", "ci", "later", "Invalid expiry date"},
      {"no such user", "ghost", "ci", "", "User does not exist"},
      {"password change pending", "newbie", "ci", "", "Password must be changed before creating API tokens"},
  };
  for (const Case& c : cases) {
    TokenCreation made = store_.CreateToken(c.user, c.name, "", c.expiresAt);
    EXPECT_EQ(Said(made.outcome), c.message) << c.why;
    EXPECT_EQ(made.token, "") << c.why;
  }
  EXPECT_TRUE(store_.GetAllTokens().empty());
  // SetUp() does not make this folder, so its absence shows that no refused call came as far as
  // writing.
  EXPECT_FALSE(FileExists(TokensDir()));
}

// A name has to be unique for its owner only: alice and bob may both have "ci", but alice not
// twice.
TEST_F(ApiTokensTest, NamesAreUniquePerUser) {
  Create("alice", "ci");
  Create("bob", "ci");
  TokenCreation again = store_.CreateToken("alice", "ci", "", "");
  EXPECT_EQ(Said(again.outcome), "Token with this name already exists");
  EXPECT_EQ(again.token, "");
  EXPECT_EQ(store_.GetAllTokens().size(), 2u);
}

TEST_F(ApiTokensTest, ValidateAcceptsAKnownTokenAndRecordsItsUse) {
  std::string token = Create("alice", "ci");
  EXPECT_FALSE(store_.ValidateToken(generateTokenString()));
  // Someone who can read the folder sees the digests as file names, so a digest must not pass for
  // the token itself.
  EXPECT_FALSE(store_.ValidateToken(hashToken(token)));  // the digest is no credential

  now_ = kNow + 1h;
  std::optional<ApiToken> first = store_.ValidateToken(token);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Username, "alice");
  // The returned record already carries this very use: 13:05:09Z plus one hour is 14:05:09Z, or
  // 15:05:09 in the local zone.
  EXPECT_EQ(first->LastUsed, "2026-03-01T15:05:09+01:00");
  // Without this call the file would still have an empty last use, since validation changes only
  // the record in memory.
  store_.PersistLastUse();
  EXPECT_EQ(OnDisk(token).LastUsed, "2026-03-01T15:05:09+01:00");

  now_ = kNow + 2h;
  ASSERT_TRUE(store_.ValidateToken(token));
  store_.PersistLastUse();
  EXPECT_EQ(OnDisk(token).LastUsed, "2026-03-01T16:05:09+01:00");
  EXPECT_EQ(store_.GetUserTokens("alice")[0].LastUsed, "2026-03-01T16:05:09+01:00");
  EXPECT_THAT(Log(), Not(HasSubstr(token)));
}

// The clock stands at 2026-03-01T13:05:09Z, 14:05:09 local (CET-1).
TEST_F(ApiTokensTest, ValidateRefusesFromTheExpiryMomentOn) {
  struct Case {
    const char* expiresAt;
    bool accepted;
  };
  // CreateToken() checks the form of an expiry but not whether it has passed, so tokens that are
  // already expired can be made here. A console time has no zone and is read as local: "14:06" is
  // 13:06:00Z, 51 seconds ahead, and "13:30" is 12:30:00Z, long past. "08:04:09-05:00" is
  // 13:04:09Z, one minute ago.
  const Case cases[] = {
      {"", true},
      {"2026-03-01T13:04:09Z", false},
      {"2026-03-01T14:04:09+01:00", false},
      {"2026-03-01T08:04:09-05:00", false},
      {"2026-03-01T13:05:09Z", true},  // refused only once the moment has passed
      {"2026-03-01T13:05:09.5Z", true},
      {"2026-03-01T13:06:09Z", true},
      {"2026-03-01T08:06:09-05:00", true},
      {"2027-01-01T00:00:00+01:00", true},
      {"2026-03-01T14:06", true},   // console form, local time
      {"2026-03-01T14:05", false},  // 9 s ago
      {"2026-03-01T13:30", false},  // would be ahead if read as UTC
  };
  for (const Case& c : cases) {
    // Numbered by row, as all the tokens belong to alice and their names must differ.
    std::string name = "t" + std::to_string(&c - cases);
    std::string token = Create("alice", name, "", c.expiresAt);
    std::optional<ApiToken> seen = store_.ValidateToken(token);
    EXPECT_EQ(seen.has_value(), c.accepted) << c.expiresAt;
    store_.PersistLastUse();
    // A refused attempt must not count as a use, so the last use on disk stays empty.
    EXPECT_EQ(OnDisk(token).LastUsed.empty(), !c.accepted) << c.expiresAt;
  }
  // Expiry refuses but never removes.
  EXPECT_EQ(store_.GetAllTokens().size(), std::size(cases));
}

TEST_F(ApiTokensTest, UnreadableExpiryOnDiskIsRefused) {
  const std::string token = generateTokenString();
  // Written straight to the folder because CreateToken() would refuse this expiry. The store
  // learns of it only through the read() that follows.
  ApiToken record{hashToken(token), "alice", "old", "", "", "", "next tuesday"};
  ASSERT_TRUE(record.write());
  store_.read();
  ASSERT_EQ(store_.GetUserTokens("alice").size(), 1u);
  // An expiry that cannot be understood counts as expired, not as none. The token stays in the
  // list, where its owner can see and delete it.
  EXPECT_FALSE(store_.ValidateToken(token));
  EXPECT_EQ(store_.GetUserTokens("alice").size(), 1u);
}

TEST_F(ApiTokensTest, AddressListMatchesWholeEntriesOnly) {
  // Its address list is empty, which means no restriction.
  ApiToken open;
  ApiToken listed;
  listed.IP = "10.0.0.5, 10.0.0.6";
  struct Case {
    // Only a reference, so `open` and `listed` have to outlive the table.
    const ApiToken& token;
    const char* address;
    bool accepted;
  };
  const Case cases[] = {
      {open, "203.0.113.9", true},
      {listed, "10.0.0.5", true},
      {listed, "10.0.0.6", true},
      {listed, "10.0.0.7", false},
      {listed, "10.0.0.50", false},
      {listed, "10.0.0", false},
      {listed, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApiTokenStore::ValidateTokenIP(c.address, c.token), c.accepted)
        << "'" << c.token.IP << "' from " << c.address;
  }
}

// Alice tries to delete a token whose name only bob uses. The answer must be "not found" and bob's
// file must still be there.
TEST_F(ApiTokensTest, DeleteTokenMatchesUserAndName) {
  std::string bobs = Create("bob", "ci");
  EXPECT_EQ(Said(store_.DeleteToken("alice", "ci")), "Token not found");
  EXPECT_TRUE(FileExists(TokenPath(bobs)));

  EXPECT_EQ(Said(store_.DeleteToken("bob", "ci")), "success");
  EXPECT_FALSE(FileExists(TokenPath(bobs)));
  EXPECT_FALSE(store_.ValidateToken(bobs));
  EXPECT_THAT(Log(), HasSubstr("WARN: API token deleted: ci for user bob\n"));
}

TEST_F(ApiTokensTest, DeleteTokenWhoseFileCannotBeRemovedKeepsIt) {
  std::string token = Create("alice", "ci");
  // Removed behind the store's back to make its own removal fail. The record then has to stay in
  // memory, so that the failure answered and the list agree.
  std::filesystem::remove(TokenPath(token));
  EXPECT_EQ(Said(store_.DeleteToken("alice", "ci")), "Failed to delete token");
  EXPECT_EQ(store_.GetUserTokens("alice").size(), 1u);
  EXPECT_THAT(Log(), HasSubstr("ERROR: Failed to delete API token: ci\n"));
}

// Part of deleting a user. Unlike DeleteToken(), it also drops a token whose file cannot be
// removed, since its owner will be gone.
TEST_F(ApiTokensTest, DeleteAllUserTokensLeavesOtherUsersAlone) {
  std::string a1 = Create("alice", "ci");
  std::string a2 = Create("alice", "cd");
  std::string b1 = Create("bob", "ci");
  std::filesystem::remove(TokenPath(a2));  // a missing file does not stop it

  store_.DeleteAllUserTokens("alice");
  EXPECT_TRUE(store_.GetUserTokens("alice").empty());
  EXPECT_FALSE(FileExists(TokenPath(a1)));
  EXPECT_EQ(store_.GetUserTokens("bob").size(), 1u);
  EXPECT_TRUE(FileExists(TokenPath(b1)));
  EXPECT_THAT(Log(), HasSubstr("INFO: Deleted API token 'ci' for deleted user alice\n"));
  // Logged for the token without a file as well.
  EXPECT_THAT(Log(), HasSubstr("INFO: Deleted API token 'cd' for deleted user alice\n"));
}

// Listings are for display, so they give back records with an empty digest; the store needs the
// real one only for its lookup.
TEST_F(ApiTokensTest, ListingsNeverShowADigest) {
  Create("alice", "ci");
  Create("alice", "cd");
  Create("bob", "ci");
  std::vector<ApiToken> all = store_.GetAllTokens();
  EXPECT_EQ(all.size(), 3u);
  for (const ApiToken& t : all) EXPECT_EQ(t.TokenHash, "") << t.Name;
  std::vector<ApiToken> alices = store_.GetUserTokens("alice");
  ASSERT_EQ(alices.size(), 2u);
  for (const ApiToken& t : alices) {
    EXPECT_EQ(t.Username, "alice");
    EXPECT_EQ(t.TokenHash, "");
  }
  EXPECT_TRUE(store_.GetUserTokens("carol").empty());
}

TEST_F(ApiTokensTest, StoreReadKeepsOnlyRecordsNamedByADigest) {
  std::string kept = Create("alice", "ci");
  const std::string junkDigest = hashToken("junk");
  // ASSERT_TRUE returns from the lambda only, which is possible because the lambda returns
  // nothing.
  auto write = [&](const std::string& file, const std::string& content) {
    ASSERT_TRUE(WriteFileAtomically(TokensDir() / file, content, kModeSecret).ok());
  };
  // Four files that must not become tokens: a proper digest as name but no JSON inside, a digest
  // field that is a path, a record with no digest, and a temporary file whose content is a
  // complete record but whose name is no digest.
  write(junkDigest, "not json");
  write("stray", R"({"token_hash":"../users/admin","username":"alice","name":"evil"})");
  write("nameless", R"({"username":"alice","name":"odd"})");
  write("." + hashToken(kept) + ".tmp-AbCdEf",
        R"({"token_hash":")" + hashToken("gone") + R"(","username":"alice","name":"gone"})");

  // A new store knows nothing from memory, so what it lists can only come from the folder.
  ApiTokenStore fresh;
  fresh.read();
  std::vector<std::string> names;
  for (const ApiToken& t : fresh.GetAllTokens()) names.push_back(t.Name);
  // The unparsable file is no token, and it stays as it is for the audit.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("ci"));
  EXPECT_TRUE(fresh.ValidateToken(kept));
  EXPECT_EQ(ReadWholeFile(TokensDir() / junkDigest).value(), "not json");

  // Without the folder, the store keeps what it has.
  std::filesystem::remove_all(TokensDir());
  fresh.read();
  // A folder that is missing altogether is not taken for an empty one, so the token read before
  // stays valid.
  EXPECT_EQ(fresh.GetAllTokens().size(), 1u);
}

TEST_F(ApiTokensTest, MigrationTurnsOldHashesIntoUnusableAdminTokens) {
  // Takes the name "ci" before the migration. It belongs to alice, yet the old entry of that name
  // becomes "ci_1" for admin: the migration avoids names used by any owner, which is stricter than
  // CreateToken().
  Create("alice", "ci");
  auto oldFile = dir_ / "data" / "api" / "access";
  ASSERT_TRUE(WriteFileAtomically(
                  oldFile,
                  R"({"AccessHashs":{)"
                  R"("k1":{"name":"","access_hash":"x","ip":"10.0.0.1","created_data":"2023-05-01","last_login":"y"},)"
                  R"("k2":{"name":"","ip":"","created_data":"2023-06-01"},)"
                  R"("k3":{"name":"ci","ip":"10.0.0.3","created_data":"2023-07-01"}}})",
                  kModeSecret)
                  .ok());

  // The two entries without a name become "migrated" and "migrated_1", the third "ci_1". All three
  // go to "admin", a user the fixture does not set up.
  store_.MigrateOldApiHashes();

  std::map<std::string, ApiToken> byName;
  for (const ApiToken& t : store_.GetUserTokens("admin")) byName[t.Name] = t;
  ASSERT_EQ(byName.size(), 3u);
  ASSERT_TRUE(byName.contains("migrated") && byName.contains("migrated_1"));
  ASSERT_TRUE(byName.contains("ci_1"));
  EXPECT_EQ(byName["ci_1"].IP, "10.0.0.3");
  EXPECT_EQ(byName["ci_1"].CreatedAt, "2023-07-01");
  EXPECT_EQ(byName["ci_1"].LastUsed, "");
  EXPECT_EQ(byName["ci_1"].ExpiresAt, "");

  EXPECT_FALSE(FileExists(oldFile));
  // The old folder goes as well once its only file is removed.
  EXPECT_FALSE(FileExists(oldFile.parent_path()));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TokensDir())) {
    EXPECT_TRUE(IsLowerHex64(entry.path().filename().string()));
    ++files;
  }
  // Alice's own token and the three migrated ones, all stored under names in digest form.
  EXPECT_EQ(files, 4u);
  EXPECT_THAT(Log(), HasSubstr("INFO: Migrated API hash 'ci' → API token 'ci_1'\n"));
  EXPECT_THAT(Log(), HasSubstr("INFO: Old API access hashes migrated successfully\n"));

  // A second start finds nothing to do.
  store_.MigrateOldApiHashes();
  EXPECT_EQ(store_.GetUserTokens("admin").size(), 3u);
}

// With no entries to carry over, the file is left in place and the log gets no line about a
// migration.
TEST_F(ApiTokensTest, MigrationOfAnEmptyOldFileLeavesIt) {
  auto oldFile = dir_ / "data" / "api" / "access";
  ASSERT_TRUE(WriteFileAtomically(oldFile, R"({"AccessHashs":{}})", kModeSecret).ok());
  store_.MigrateOldApiHashes();
  EXPECT_TRUE(FileExists(oldFile));
  EXPECT_TRUE(store_.GetAllTokens().empty());
  EXPECT_THAT(Log(), Not(HasSubstr("Migrating old API access hashes")));
}

}  // namespace
}  // namespace corvatel
