/*
 * Drives the user operations (add, edit, delete, the read of the users folder, the first admin,
 * the recovery of a lost one) and the password hashes below them, and compares the answer with
 * what is left in memory, on disk and in the log. The stores and Config are globals shared by the
 * whole process, so the fixture points Config at a temporary directory and empties the stores
 * before and after each of its tests. Tests that need a known user put it there with a made-up
 * hash, which keeps slow hashing out of them. The recovery tests also capture standard output,
 * since its lines are part of what they check.
 */
#include "corvatel/accounts/account_operations.h"
#include "corvatel/accounts/accounts.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/record_file.h"
#include "config/config.h"
#include "corvatel/accounts/api_tokens.h"
#include "corvatel/accounts/permissions.h"
#include "support/said.h"
#include "support/test_folders.h"

namespace corvatel {
namespace {

using testing::TestFolders;

// A bcrypt hash costs about a quarter of a second: the tests hash only where
// the hash itself is what they check.
const std::string kLongPassword(73, 'p');

// Drops the file type bits and keeps the permissions: a regular file's 0100600 becomes 0600. If
// stat() fails, the test is marked as failed and the zeroed struct yields 0.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A file that is missing or cannot be read gives "", so a search in a log not yet written simply
// finds nothing. A comparison with "" therefore cannot tell an empty file from a missing one.
std::string Slurp(const std::filesystem::path& p) {
  auto content = ReadWholeFile(p);
  return content ? *content : "";
}

// `password` lands in Password unchanged. That field is plain text when the user is passed to
// Add() or Edit(), but the stored hash when it is passed to Store(), so the caller decides which
// of the two it means.
User MakeUser(std::string name, std::string email, std::string password,
              std::vector<std::string> groups = {}) {
  User user;
  user.Username = std::move(name);
  user.Email = std::move(email);
  user.Password = std::move(password);
  user.Groups = std::move(groups);
  return user;
}

// Every test runs against its own data and log folders, with empty stores.
class AccountsTest : public ::testing::Test {
 protected:
  // The INFO level is set because several tests search the log for INFO lines. The stores are
  // cleared here as well as in TearDown(), so that users left behind by some other test in the
  // process do not count.
  void SetUp() override {
    Config.LogLevel = "INFO";
    ClearStores();
    const char* env = ::getenv("CORVATEL_ADMIN_PASSWORD");
    // The value is copied because the pointer from getenv() may no longer hold after the setenv()
    // calls in the tests.
    saved_env_ = env ? std::optional<std::string>(env) : std::nullopt;
  }

  // Runs while dir_ still exists, so the clearing reads the test's own empty folders and not those
  // of the restored settings.
  void TearDown() override {
    // A variable that was unset is unset again rather than set to "", which keeps the environment
    // exactly as it was found.
    if (saved_env_) {
      ::setenv("CORVATEL_ADMIN_PASSWORD", saved_env_->c_str(), 1);
    } else {
      ::unsetenv("CORVATEL_ADMIN_PASSWORD");
    }
    ClearStores();
  }

  // The stores are filled only from their folders: reading empty ones
  // empties them.
  void ClearStores() {
    // Data("") is the data folder itself. The subfolders have to be made again before the reads:
    // ApiTokens, for one, keeps what it holds when its folder is missing, so a plain removal would
    // not empty it.
    std::filesystem::remove_all(Data(""));
    for (const char* sub : {"users", "groups", "api_tokens"}) {
      ASSERT_TRUE(MakeDirectories(Data(sub)).ok());
    }
    Users.read();
    PermGroups.read();
    ApiTokens.read();
  }

  std::filesystem::path Data(const std::string& rel) const { return dir_.path() / "data" / rel; }
  std::string Log() const { return Slurp(dir_.path() / "log" / "corvatel.log"); }

  // Puts a user into the store and its file, without hashing anything.
  void Store(const User& user) {
    // The file is written first, and a failed ASSERT_TRUE leaves this helper at once, so a user
    // that could not be written does not get into the store either.
    ASSERT_TRUE(user.Write());
    Users.SetUser(user);
  }

  // Constructed before SetUp() runs, so Config already names the temporary folders when the stores
  // are first cleared.
  TestFolders dir_;
  // Empty means that the variable was not set at all, as opposed to set to "".
  std::optional<std::string> saved_env_;
};

// Runs a table of refused calls against one stored user, then checks that the files and the store
// are as they were before the first call.
TEST_F(AccountsTest, RefusalsAnswerTheirMessageAndTouchNothing) {
  Store(MakeUser("alice", "alice@example.org", "stored-hash", {"viewer"}));
  // Taken before the calls, so that a rewrite of the file by a refused edit would show at the end.
  const std::string aliceFile = Slurp(Data("users/alice"));
  // A name that is a path must reach neither the victim's file nor a user
  // that somehow sits in the store under such a name.
  ASSERT_TRUE(WriteFileAtomically(Data("victim"), "keep", kModePublic).ok());
  // Seen from the users folder, this name leads to the victim file above. With the user present in
  // memory, the delete of that path can only answer "User does not exist" because of its name, not
  // because the lookup found nothing.
  Users.SetUser(MakeUser("../victim", "x@example.org", "h"));

  User purple = MakeUser("bob", "a@b", "pw");
  purple.Theme = "purple";
  enum Op { kAdd, kEdit, kDelete };
  struct Case {
    const char* what;
    Op op;
    User user;
    std::string message;
    std::string field;  // "" for a refusal about no field
  };
  // Message and field together show which check answered. Most rows spoil one value of an
  // otherwise good user, so no other check can answer in its place. Add and edit differ on an
  // empty name: add asks for it to be filled, edit reports it as not being letters. Edit accepts
  // an empty e-mail or password for the stored alice, but not an empty e-mail for carol, whom it
  // would have to create.
  const Case cases[] = {
      {"add of an existing name", kAdd, MakeUser("alice", "a@b", "pw"), "User already exists", "username"},
      {"add without a name", kAdd, MakeUser("", "a@b", "pw"), "Username must be filled.", "username"},
      {"add with a digit", kAdd, MakeUser("bob1", "a@b", "pw"), "Invalid username. Must be only letters.",
       "username"},
      {"add with a dot", kAdd, MakeUser("bo.b", "a@b", "pw"), "Invalid username. Must be only letters.", "username"},
      {"add without a password", kAdd, MakeUser("bob", "a@b", ""), "Password must be filled.", "password"},
      {"add with a password too long for bcrypt", kAdd, MakeUser("bob", "a@b", kLongPassword),
       "Password must be at most 72 bytes.", "password"},
      {"add without an e-mail", kAdd, MakeUser("bob", "", "pw"), "E-mail must be filled.", "email"},
      {"add with a theme no console has", kAdd, purple, "Invalid theme value. Must be empty, 'light', or 'dark'",
       "theme"},
      {"add into a group that does not exist", kAdd, MakeUser("bob", "a@b", "pw", {"nonexistent"}),
       "Group does not exist: nonexistent", "groups"},
      {"edit of a path", kEdit, MakeUser("../victim", "a@b", "pw"), "Invalid username. Must be only letters.",
       "username"},
      {"edit of an empty name", kEdit, MakeUser("", "a@b", ""), "Invalid username. Must be only letters.",
       "username"},
      {"edit creating a user without an e-mail", kEdit, MakeUser("carol", "", ""), "E-mail must be filled.", "email"},
      {"edit with a password too long for bcrypt", kEdit, MakeUser("alice", "", kLongPassword),
       "Password must be at most 72 bytes.", "password"},
      {"edit into a group that does not exist", kEdit, MakeUser("alice", "", "", {"OPERATOR"}),
       "Group does not exist: OPERATOR", "groups"},
      {"delete of a missing user", kDelete, MakeUser("dave", "", ""), "User does not exist", ""},
      {"delete of a path", kDelete, MakeUser("../victim", "", ""), "User does not exist", ""},
  };
  for (const auto& c : cases) {
    // The operations work on a copy, since the table is const and Add(), for one, overwrites the
    // password and groups of the user it is called on.
    User user = c.user;
    const Outcome outcome = c.op == kAdd ? user.Add() : c.op == kEdit ? user.Edit() : user.Delete();
    EXPECT_EQ(Said(outcome), c.message) << c.what;
    EXPECT_EQ(outcome.field(), c.field) << c.what;
  }

  EXPECT_EQ(Slurp(Data("victim")), "keep");
  EXPECT_EQ(Slurp(Data("users/alice")), aliceFile);
  EXPECT_EQ(Users.GetUser("alice")->Password, "stored-hash");
  EXPECT_EQ(Users.GetAllUsers().size(), 2u);  // alice and the planted path
  // Counts whatever lies in the folder, so a half-made file of a refused add would be noticed too.
  // One is alice; the planted user has no file.
  size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(Data("users"))) ++files;
  EXPECT_EQ(files, 1u);
}

// Bob names no group and so also covers the default one. The test follows a successful add through
// the caller's object, the file, the store and the log.
TEST_F(AccountsTest, AddHashesPasswordGivesViewerAndWritesSecretFile) {
  User bob = MakeUser("bob", "bob@example.org", "s3cret pw");
  ASSERT_EQ(Said(bob.Add()), "success");

  // The caller's copy holds the hash, never the password.
  EXPECT_TRUE(bob.Password.starts_with("$2a$12$")) << bob.Password;
  EXPECT_EQ(bob.Groups, std::vector<std::string>{"viewer"});
  // Compared as a whole, to fix the order of the keys and that an empty theme and an unset forced
  // change are left out. The hash is random through its salt and is therefore taken from bob; its
  // characters (letters, digits, '.', '/' and '$') need no escaping in JSON.
  EXPECT_EQ(Slurp(Data("users/bob")),
            R"({"username":"bob","email":"bob@example.org","password":")" + bob.Password +
                R"(","groups":["viewer"]})");
  EXPECT_EQ(ModeOf(Data("users/bob")), 0600u);
  ASSERT_TRUE(Users.GetUser("bob"));
  EXPECT_EQ(Users.GetUser("bob")->Password, bob.Password);
  // Ties the hash back to the password, which the prefix check above cannot do.
  EXPECT_TRUE(CheckPassword("s3cret pw", bob.Password).matches);
  EXPECT_NE(Log().find("INFO: New system user created: bob\n"), std::string::npos);
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);
}

TEST_F(AccountsTest, EditMergesIntoStoredUser) {
  // Needed by the second edit, which moves alice into this group; an edit into an unknown group is
  // refused. The stored "operator" has no such entry, yet the first edit passes, because it names
  // no groups itself.
  PermGroups.SetGroup(PermissionGroup{"viewer", "", {}});
  User stored = MakeUser("alice", "alice@example.org", "stored-hash", {"operator"});
  stored.Theme = "dark";
  stored.ForcePasswordChange = true;
  Store(stored);

  // An empty change keeps everything but the forced change, which the
  // change itself states.
  User keep = MakeUser("alice", "", "");
  ASSERT_EQ(Said(keep.Edit()), "success");
  // A copy of the stored user, so it has to be fetched again after the next edit.
  User got = *Users.GetUser("alice");
  EXPECT_EQ(got.Email, "alice@example.org");
  EXPECT_EQ(got.Password, "stored-hash");
  EXPECT_EQ(got.Groups, std::vector<std::string>{"operator"});
  EXPECT_EQ(got.Theme, "dark");
  EXPECT_FALSE(got.ForcePasswordChange);
  // The flag is now false, so its key is missing from the file, while the theme that the change
  // did not mention is still written.
  EXPECT_EQ(Slurp(Data("users/alice")),
            R"({"username":"alice","email":"alice@example.org","password":"stored-hash",)"
            R"("groups":["operator"],"theme":"dark"})");

  // A new password is hashed and ends a forced change.
  User change = MakeUser("alice", "new@example.org", "n3w", {"viewer"});
  // Asks for a forced change in the same call that brings a new password: the password takes
  // precedence and the flag ends up false.
  change.ForcePasswordChange = true;
  ASSERT_EQ(Said(change.Edit()), "success");
  got = *Users.GetUser("alice");
  EXPECT_EQ(got.Email, "new@example.org");
  EXPECT_EQ(got.Groups, std::vector<std::string>{"viewer"});
  EXPECT_FALSE(got.ForcePasswordChange);
  EXPECT_TRUE(CheckPassword("n3w", got.Password).matches);
  EXPECT_NE(Log().find("INFO: User data has been modified: alice\n"), std::string::npos);
}

// Here the e-mail is empty both in the change and in the stored user. That is the state
// CreateDefaultUser() leaves the first admin in, who must still be able to set a password.
TEST_F(AccountsTest, EditWithoutEmailPassesForUserWhoMustChangePassword) {
  User admin = MakeUser("admin", "", "stored-hash", {"admin"});
  admin.ForcePasswordChange = true;
  Store(admin);
  ASSERT_EQ(Said(MakeUser("admin", "", "").Edit()), "success");

  // A name without a stored user is created from the change; with no
  // password its hash stays empty and nothing can log in with it.
  User fresh = MakeUser("erin", "erin@example.org", "");
  ASSERT_EQ(Said(fresh.Edit()), "success");
  EXPECT_EQ(Users.GetUser("erin")->Password, "");
  // An empty stored hash must not match an empty password, or erin could log in without one.
  EXPECT_FALSE(CheckPassword("", "").matches);
}

// Both users own a token with the same name, so a removal that went by the token's name and not by
// its owner would take bob's along.
TEST_F(AccountsTest, DeleteRemovesFileUserAndTheirTokens) {
  Store(MakeUser("alice", "alice@example.org", "h", {"viewer"}));
  Store(MakeUser("bob", "bob@example.org", "h", {"viewer"}));
  // The users have to be stored first, because CreateToken() refuses an owner it does not find.
  ASSERT_EQ(Said(ApiTokens.CreateToken("alice", "ci", "", "").outcome), "success");
  ASSERT_EQ(Said(ApiTokens.CreateToken("bob", "ci", "", "").outcome), "success");

  // Only the name is filled in: the deletion works from that and needs nothing else of the stored
  // record.
  ASSERT_EQ(Said(MakeUser("alice", "", "").Delete()), "success");
  EXPECT_FALSE(Users.GetUser("alice"));
  EXPECT_FALSE(FileExists(Data("users/alice")));
  EXPECT_TRUE(ApiTokens.GetUserTokens("alice").empty());
  EXPECT_EQ(ApiTokens.GetUserTokens("bob").size(), 1u);
  EXPECT_NE(Log().find("WARN: User has been deleted: alice\n"), std::string::npos);
}

// When the file cannot be removed, the user has to stay in the store as well; otherwise the answer
// would be a failure while the user was already gone from memory.
TEST_F(AccountsTest, DeleteAnswersFailureWhenFileCannotBeRemoved) {
  Users.SetUser(MakeUser("ghost", "g@example.org", "h"));  // in memory, no file
  EXPECT_EQ(Said(MakeUser("ghost", "", "").Delete()), "Failed to delete user: ghost");
  EXPECT_TRUE(Users.GetUser("ghost"));
  EXPECT_NE(Log().find("ERROR: Failed to delete user: ghost\n"), std::string::npos);
}

TEST_F(AccountsTest, ReadMigratesUsersWithoutGroupsAndSkipsOddEntries) {
  // Without a "groups" key, which is what the migration goes by.
  const std::string old = R"({"username":"old","email":"o@example.org","password":"h"})";
  const std::string current = R"({"username":"cur","email":"c@example.org","password":"h","groups":["viewer"]})";
  // Cut off after the first pair, so it does not parse.
  const std::string broken = R"({"username":"broken",)";
  ASSERT_TRUE(WriteFileAtomically(Data("users/old"), old, kModeSecret).ok());
  ASSERT_TRUE(WriteFileAtomically(Data("users/cur"), current, kModeSecret).ok());
  ASSERT_TRUE(WriteFileAtomically(Data("users/broken"), broken, kModeSecret).ok());
  // Holds a complete, readable record, so its file name is the only reason to skip it.
  ASSERT_TRUE(WriteFileAtomically(Data("users/bad.name"), current, kModeSecret).ok());

  Users.read();
  auto all = Users.GetAllUsers();
  ASSERT_EQ(all.size(), 2u);  // bad.name is no user name; broken cannot be read
  // The missing groups become "admin", and the next check shows that the file is rewritten too, so
  // a later read has nothing left to migrate.
  EXPECT_EQ(all["old"].Groups, std::vector<std::string>{"admin"});
  EXPECT_EQ(Slurp(Data("users/old")),
            R"({"username":"old","email":"o@example.org","password":"h","groups":["admin"]})");
  EXPECT_NE(Log().find("INFO: Migration: assigned admin group to user old\n"), std::string::npos);

  EXPECT_EQ(all["cur"].Groups, std::vector<std::string>{"viewer"});
  EXPECT_EQ(Slurp(Data("users/cur")), current);
  // A damaged file is not loaded, is left as it is on disk, and its name
  // stays taken.
  EXPECT_FALSE(all.contains("broken"));
  EXPECT_EQ(Slurp(Data("users/broken")), broken);
  EXPECT_NE(Log().find("users/broken: is not valid JSON"), std::string::npos);
  // "broken" is not in the store, so the conflict can only come from its file. Were the name free,
  // the add would overwrite a record that may still be recovered by hand.
  EXPECT_EQ(MakeUser("broken", "b@example.org", "long-enough").Add().kind(), Outcome::Kind::kConflict);
  EXPECT_EQ(Slurp(Data("users/broken")), broken);
  // Text of the migration's log line: a file that failed to parse must not be taken for a user
  // without groups and be made an admin.
  EXPECT_EQ(Log().find("to user broken"), std::string::npos);
}

// Covers the first start with an empty store and then a second one, when the admin already exists.
TEST_F(AccountsTest, DefaultUserOnlyIntoEmptyStore) {
  ::setenv("CORVATEL_ADMIN_PASSWORD", "Wombat-Initial-5521", 1);
  Users.CreateDefaultUser();

  auto admin = Users.GetUser("admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->Email, "");
  EXPECT_EQ(admin->Groups, std::vector<std::string>{"admin"});
  // Set together with an empty e-mail, which Edit() accepts for a user in this state.
  EXPECT_TRUE(admin->ForcePasswordChange);
  EXPECT_TRUE(CheckPassword("Wombat-Initial-5521", admin->Password).matches);
  EXPECT_EQ(ModeOf(Data("users/admin")), 0600u);
  EXPECT_NE(Slurp(Data("users/admin")).find(R"("force_password_change":true)"), std::string::npos);

  // A second start changes nothing.
  const std::string file = Slurp(Data("users/admin"));
  // Hashing the same password again would give another salt and so another hash, which is why
  // equal hashes prove that the second call left the user alone.
  Users.CreateDefaultUser();
  EXPECT_EQ(Users.GetUser("admin")->Password, admin->Password);
  EXPECT_EQ(Slurp(Data("users/admin")), file);
  EXPECT_EQ(Log().find("Wombat-Initial-5521"), std::string::npos);
}

// One user under whatever name is enough to keep the default admin from being made.
TEST_F(AccountsTest, NoDefaultUserBesideAnotherUser) {
  Store(MakeUser("alice", "a@example.org", "h", {"viewer"}));
  Users.CreateDefaultUser();
  EXPECT_FALSE(Users.GetUser("admin"));
  EXPECT_FALSE(FileExists(Data("users/admin")));
}

// A variable set to "" counts as unset, so an empty line in an environment file does not lead to
// an empty password.
TEST_F(AccountsTest, InitialAdminPasswordDefaultsToTulip) {
  ::unsetenv("CORVATEL_ADMIN_PASSWORD");
  EXPECT_EQ(InitialAdminPassword(), "tulip");
  ::setenv("CORVATEL_ADMIN_PASSWORD", "", 1);
  EXPECT_EQ(InitialAdminPassword(), "tulip");
  ::setenv("CORVATEL_ADMIN_PASSWORD", "other", 1);
  EXPECT_EQ(InitialAdminPassword(), "other");
}

// A plain TEST, since the digest needs neither folders nor stores. The expected values are the
// well-known digests of these two inputs.
TEST(PasswordHashes, Md5IsLowerCaseHex) {
  EXPECT_EQ(GetMD5Hash(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GetMD5Hash("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// bcrypt reads no more than 72 bytes and C implementations stop at a NUL. Longer or NUL-holding
// input would share its hash with a shorter password, so the answer is "" instead of a hash.
TEST_F(AccountsTest, BcryptRefusesWhatItWouldTruncate) {
  EXPECT_EQ(GetBcryptHash(kLongPassword), "");
  EXPECT_NE(Log().find("ERROR: bcrypt hash error: "), std::string::npos);
  // The length 5 keeps the NUL and the "cd" behind it; without it the string would end as "ab" and
  // be hashed normally.
  EXPECT_EQ(GetBcryptHash(std::string("ab\0cd", 5)), "");
}

TEST_F(AccountsTest, CheckPasswordCases) {
  const std::string hash = GetBcryptHash("secret");
  // 7 characters of prefix, 22 of salt and 31 of digest make 60.
  ASSERT_EQ(hash.size(), 60u);
  ASSERT_TRUE(hash.starts_with("$2a$12$")) << hash;
  std::string upperMd5 = GetMD5Hash("secret");
  // toupper() is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : upperMd5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string longest(72, 'p');
  const std::string longestHash = GetBcryptHash(longest);
  ASSERT_FALSE(longestHash.empty());

  struct Case {
    const char* what;
    std::string plaintext;
    std::string stored;
    bool matches;
  };
  // substr(4) cuts off "$2a$" and leaves "12$" with salt and digest, so the 2b and 2y rows differ
  // from the real hash in the version tag alone. In the NUL row, 8 counts the six letters, the NUL
  // and the 'x'.
  const Case cases[] = {
      {"bcrypt, right password", "secret", hash, true},
      {"bcrypt, wrong password", "Secret", hash, false},
      {"empty password", "", hash, false},
      {"bcrypt 2b of the same hash", "secret", "$2b$" + hash.substr(4), true},
      {"bcrypt 2y is not accepted", "secret", "$2y$" + hash.substr(4), false},
      {"72 bytes exactly", longest, longestHash, true},
      // bcrypt itself would ignore the 73rd byte and accept this.
      {"73 bytes against the first 72", kLongPassword, longestHash, false},
      {"NUL cuts nothing short", std::string("secret\0x", 8), hash, false},
      {"empty stored value", "", "", false},
      {"MD5 in upper case", "secret", upperMd5, false},
      {"MD5 of another password", "other", GetMD5Hash("secret"), false},
      {"unknown form", "secret", "secret", false},
  };
  for (const auto& c : cases) {
    PasswordCheck got = CheckPassword(c.plaintext, c.stored);
    EXPECT_EQ(got.matches, c.matches) << c.what;
    // No row asks for an upgrade, not even a match: a bcrypt hash stays as it is, and a failed
    // check must not hand out a hash of the wrong password.
    EXPECT_EQ(got.new_hash, "") << c.what;
  }
}

// A match against an MD5 digest comes with a bcrypt hash of the same password in new_hash, ready
// to replace the old value. The last check proves that it was made from the password and not from
// the digest.
TEST_F(AccountsTest, OlderMd5DigestMatchesOnceAndIsUpgraded) {
  PasswordCheck got = CheckPassword("secret", GetMD5Hash("secret"));
  EXPECT_TRUE(got.matches);
  ASSERT_TRUE(got.new_hash.starts_with("$2a$12$")) << got.new_hash;
  EXPECT_TRUE(CheckPassword("secret", got.new_hash).matches);
}

// Keeps empty lines and drops text after the last newline: "a\n\nb\n" gives "a", "" and "b", but
// "a\nb" gives only "a".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The admin exists but has lost the admin group, and the group itself has lost its full access.
// Recovery has to repair both and leave the admin's other data alone.
TEST_F(AccountsTest, RecoverAdminResetsGroupAndExistingAdmin) {
  const std::string password = "Quokka-Recovery-4471";
  ::setenv("CORVATEL_ADMIN_PASSWORD", password.c_str(), 1);
  User admin = MakeUser("admin", "boss@example.org", "old-hash", {"viewer"});
  admin.Theme = "dark";
  Store(admin);
  // An admin group that someone narrowed down.
  ASSERT_TRUE(WriteFileAtomically(Data("groups/admin"),
                                  R"({"name":"admin","description":"x","permissions":["network:read"]})",
                                  kModePublic)
                  .ok());

  ::testing::internal::CaptureStdout();
  // Everything it prints goes into the captured text, so the checks below see the complete output.
  RecoverAdmin();
  const std::string out = ::testing::internal::GetCapturedStdout();

  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 7u) << out;
  EXPECT_EQ(lines[0], "=== CORVATEL Recovery Mode ===");
  EXPECT_EQ(lines[1], "[OK] Admin group reset to full access (*)");
  EXPECT_EQ(lines[2], "[OK] Admin user: added to admin group");
  EXPECT_TRUE(lines[3].starts_with("[OK] Admin password reset to")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with("(password change will be required)")) << lines[3];
  EXPECT_EQ(lines[4], "");
  EXPECT_TRUE(lines[5].starts_with("Recovery complete.")) << lines[5];
  EXPECT_EQ(lines[6], "You will be prompted to change the password on first login.");
  // Whoever runs the recovery sees that the password was reset, but neither the output nor the log
  // may contain it.
  EXPECT_EQ(out.find(password), std::string::npos);
  EXPECT_EQ(Log().find(password), std::string::npos);

  User got = *Users.GetUser("admin");
  // "admin" is appended and "viewer" stays. The extra parentheses keep the macro from splitting
  // its argument at the comma inside the braces.
  EXPECT_EQ(got.Groups, (std::vector<std::string>{"viewer", "admin"}));
  EXPECT_EQ(got.Email, "boss@example.org");
  EXPECT_EQ(got.Theme, "dark");
  EXPECT_TRUE(got.ForcePasswordChange);
  EXPECT_TRUE(CheckPassword(password, got.Password).matches);
  // Only the name is set before the read, so the hash compared below comes from the file and not
  // from the store.
  User onDisk;
  onDisk.Username = "admin";
  ASSERT_TRUE(onDisk.read().Read());
  EXPECT_EQ(onDisk.Password, got.Password);

  EXPECT_EQ(PermGroups.GetGroup("admin")->Permissions, std::vector<std::string>{"*"});
  EXPECT_NE(Slurp(Data("groups/admin")).find(R"("permissions":["*"])"), std::string::npos);
  // The test wrote neither of these groups, so recovery must also see to it that the standard
  // groups exist.
  EXPECT_TRUE(PermGroups.GetGroup("operator"));
  EXPECT_TRUE(PermGroups.GetGroup("viewer"));
}

// With no admin to repair, one "created" line replaces the two about the group and the password,
// so 6 lines are expected here and 7 above.
TEST_F(AccountsTest, RecoverAdminCreatesMissingAdmin) {
  const std::string password = "Numbat-Recovery-8812";
  ::setenv("CORVATEL_ADMIN_PASSWORD", password.c_str(), 1);
  Store(MakeUser("alice", "a@example.org", "h", {"viewer"}));

  ::testing::internal::CaptureStdout();
  RecoverAdmin();
  const std::string out = ::testing::internal::GetCapturedStdout();

  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 6u) << out;
  EXPECT_TRUE(lines[2].starts_with("[OK] Admin user created")) << lines[2];
  EXPECT_EQ(out.find(password), std::string::npos);
  EXPECT_EQ(Log().find(password), std::string::npos);

  User got = *Users.GetUser("admin");
  // Differs from CreateDefaultUser(), which leaves the e-mail empty.
  EXPECT_EQ(got.Email, "admin@localhost");
  EXPECT_EQ(got.Groups, std::vector<std::string>{"admin"});
  EXPECT_TRUE(got.ForcePasswordChange);
  EXPECT_TRUE(CheckPassword(password, got.Password).matches);
  EXPECT_EQ(ModeOf(Data("users/admin")), 0600u);
  EXPECT_TRUE(Users.GetUser("alice"));
}

}  // namespace
}  // namespace corvatel
