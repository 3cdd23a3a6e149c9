/*
 * Tests the rules that keep a caller from granting more than they hold when they change groups,
 * user accounts or API tokens. The refusal functions take the caller and the planned change and
 * return either nothing or the reason against it. They look up what groups grant in the global
 * PermGroups store, which the fixture fills before each test. Further tests put accounts into
 * Users and follow their identity, and the protection of the last administrator, through edits and
 * deletions. The token limits are compared without any store.
 */
#include "corvatel/accounts/rights.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "config/config.h"
#include "corvatel/accounts/account_operations.h"
#include "corvatel/accounts/api_tokens.h"
#include "corvatel/accounts/permissions.h"
#include "support/said.h"
#include "support/test_folders.h"

namespace corvatel {
namespace {

using List = std::vector<std::string>;

User Member(std::string name, List groups) {
  User user;
  user.Username = std::move(name);
  // Built from user.Username because name has already been moved from.
  user.Email = user.Username + "@example.org";
  // No password: an edit hashes the one it is given, which takes long.
  user.Groups = std::move(groups);
  return user;
}

// Stores over a fresh data folder holding these groups: "keepers" may edit
// groups and users, "netops" holds network rights, "builtin-free" nothing.
class RightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config.LogLevel = "INFO";
    for (const char* sub : {"users", "groups", "api_tokens"}) {
      // The folders have to exist before the reads below: PermGroups keeps its old groups when its
      // folder is missing.
      ASSERT_TRUE(MakeDirectories(dir_.path() / "data" / sub).ok());
    }
    Users.read();
    PermGroups.read();
    ApiTokens.read();
    // These groups are in memory only, with no files behind them, so a PermGroups.read() inside a
    // test would drop them.
    PermGroups.SetGroup({"admin", "", {"*"}});
    PermGroups.SetGroup({"keepers", "", {"permission_groups:write", "system_users:write", "network:read"}});
    PermGroups.SetGroup({"netops", "", {"network:read", "network:write"}});
    PermGroups.SetGroup({"readers", "", {"network:read"}});
    PermGroups.SetGroup({"empty", "", {}});
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_.path() / "data");
    Users.read();
    PermGroups.read();
    ApiTokens.read();
  }

  // The account goes to disk as well as into memory, so it is still there when a test reloads
  // Users, and has a file when a test deletes it.
  void Store(const User& user) {
    ASSERT_TRUE(user.Write());
    Users.SetUser(user);
  }

  testing::TestFolders dir_;
};

TEST(PermissionsCover, EveryWantedStringOrStar) {
  struct Case {
    List held, wanted;
    bool covered;
  };
  // Wanting nothing is covered by any list, while a wanted "*" is covered only by a held "*", not
  // by a list of single permissions.
  const Case cases[] = {
      {{"*"}, {"*", "network:read", "no_such:thing"}, true},
      {{"network:read", "client:read"}, {"client:read"}, true},
      {{"network:read"}, {}, true},
      {{"network:read"}, {"network:read", "network:write"}, false},
      {{"network:read"}, {"*"}, false},
      {{"network:*"}, {"network:read"}, false},  // no wildcard but "*"
      {{}, {"network:read"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PermissionsCover(c.held, c.wanted), c.covered) << ::testing::PrintToString(c.wanted);
  }
}

TEST_F(RightsTest, GroupsGrantWhatTheyWillGrant) {
  // Both groups hold network:read, yet it appears once in the result.
  EXPECT_EQ(GroupsPermissions({"readers", "netops"}), (List{"network:read", "network:write"}));
  EXPECT_EQ(GroupsPermissions({"readers", "admin"}), List{"*"});
  EXPECT_EQ(GroupsPermissions({"nothing-here"}), List{});
  // "admin" stands for everything whatever it lists; a built-in group that
  // is not stored comes back with its default list at the next start.
  PermGroups.SetGroup({"admin", "", {"network:read"}});
  EXPECT_EQ(GroupsPermissions({"admin"}), List{"*"});
  // Makes sure that operator is not in the store, so that the count below can come only from the
  // default list.
  ASSERT_FALSE(PermGroups.GetGroup("operator"));
  EXPECT_EQ(GroupsPermissions({"operator"}).size(), defaultGroups.at("operator").Permissions.size());
}

TEST_F(RightsTest, GroupChangesGrantOnlyWhatTheCallerHolds) {
  const User keeper = Member("keeper", {"keepers"});
  const User other_keeper = Member("otherkeeper", {"keepers", "netops"});
  const User chief = Member("chief", {"admin"});
  struct Case {
    const char* label;
    const User& caller;
    std::string group;
    // No value means the group does not exist yet; an empty list is a stored group that grants
    // nothing.
    std::optional<List> stored;
    List permissions;
    std::optional<std::string> refusal;
  };
  // Both the stored list and the new one must lie within the caller's rights. The keeper holds
  // network:read but not network:write, so cutting netops down to network:read is refused for what
  // netops grants now. A caller's own group is refused even when the change only takes rights
  // away, unless the caller holds "*".
  const Case cases[] = {
      {"new group within the caller's", keeper, "fresh", std::nullopt, {"network:read"}, std::nullopt},
      {"new group beyond", keeper, "fresh", std::nullopt, {"network:write"}, kGrantRefused},
      {"new group with star", keeper, "fresh", std::nullopt, {"*"}, kFullAccessRefused},
      {"own group, even within",
       keeper,
       "keepers",
       List{"permission_groups:write"},
       {"network:read"},
       kOwnGroupRefused},
      {"own group by star", chief, "admin", List{"*"}, {"*", "x:y"}, std::nullopt},
      {"other group grows beyond", keeper, "empty", List{}, {"system_config:read"}, kGrantRefused},
      {"other group out of reach",
       keeper,
       "netops",
       List{"network:read", "network:write"},
       {"network:read"},
       kGroupOutOfReach},
      {"other group within", other_keeper, "readers", List{"network:read"}, {"network:write"}, std::nullopt},
      {"star group", other_keeper, "superusers", List{"*"}, {"network:read"}, kFullAccessRefused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GroupChangeRefusal(c.caller, c.group, c.stored, c.permissions), c.refusal) << c.label;
  }
  // A deletion is judged by what the group grants now: the keeper may delete a group with
  // network:read, but not one with network:write or "*".
  EXPECT_EQ(GroupDeleteRefusal(keeper, {"network:write"}), kGroupOutOfReach);
  EXPECT_EQ(GroupDeleteRefusal(keeper, {"*"}), kFullAccessRefused);
  EXPECT_EQ(GroupDeleteRefusal(keeper, {"network:read"}), std::nullopt);
}

TEST_F(RightsTest, UserChangesAssignOnlyWhatTheCallerHolds) {
  const User keeper = Member("keeper", {"keepers"});
  const User reader = Member("reader", {"readers"});
  const User netop = Member("netop", {"netops"});
  // Admin is listed second, so boss is recognised as an administrator by any of the groups and not
  // just the first.
  const User boss = Member("boss", {"readers", "admin"});
  struct Case {
    const char* label;
    std::optional<User> stored;
    List groups;
    std::optional<std::string> refusal;
  };
  // The account's present groups count as well as the new ones: netop keeps the same groups and is
  // still refused, because netops grants network:write, which the keeper lacks. The operator group
  // is not stored, but is judged by the default list it would come back with. On their own account
  // the keeper may save unchanged groups but not even fewer.
  const Case cases[] = {
      {"add within", std::nullopt, {"readers"}, std::nullopt},
      {"add beyond", std::nullopt, {"netops"}, kAssignRefused},
      {"add to a built-in group not stored", std::nullopt, {"operator"}, kAssignRefused},
      {"add as administrator", std::nullopt, {"admin"}, kAdminGroupRefused},
      {"edit within", reader, {"readers", "empty"}, std::nullopt},
      {"edit into more", reader, {"netops"}, kAssignRefused},
      {"edit a stronger user", netop, {"netops"}, kUserOutOfReach},
      {"edit an administrator", boss, {"readers"}, kAdministratorRefused},
      {"own groups, even fewer", keeper, {"readers"}, kOwnGroupsRefused},
      {"own account, same groups", keeper, {"keepers"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserChangeRefusal(keeper, c.stored, c.groups), c.refusal) << c.label;
  }
  // Boss holds "*" through admin, so neither a stronger user nor the admin group is out of reach.
  EXPECT_EQ(UserChangeRefusal(boss, netop, {"admin"}), std::nullopt);
  EXPECT_EQ(UserDeleteRefusal(keeper, netop), kUserOutOfReach);
  EXPECT_EQ(UserDeleteRefusal(keeper, boss), kAdministratorRefused);
  EXPECT_EQ(UserDeleteRefusal(keeper, reader), std::nullopt);
}

TEST_F(RightsTest, AccountNowIsTheStoredAccountOfTheSameIdentity) {
  Store(Member("bob", {"netops"}));
  // Copied out of Users, not made with Member, because the copy has to carry the identity the
  // store gave to bob.
  const User authenticated = *Users.GetUser("bob");
  Users.SetUser(Member("bob", {"readers"}));
  EXPECT_EQ(AccountNow(authenticated).Groups, List{"readers"}) << "what bob holds now";
  ASSERT_EQ(Said(Member("bob", {}).Delete()), "success");
  Store(Member("bob", {"netops"}));
  // Name and groups are the same as at the start, but the deletion ended the old identity, so the
  // earlier copy gets no groups.
  EXPECT_EQ(AccountNow(authenticated).Groups, List{}) << "another account of that name";
}

// The number belongs to the entry in Users and not to the object handed in: SetUser on a stored
// name keeps the number already there.
TEST_F(RightsTest, AnAccountKeepsItsIdentityUntilItIsDeleted) {
  Store(Member("bob", {"readers"}));
  const uint64_t first = Users.GetUser("bob")->AccountId;
  EXPECT_NE(first, 0u);
  User edited = Member("bob", {"netops"});
  edited.AccountId = 12345;  // a copy's number counts for nothing
  Users.SetUser(edited);
  EXPECT_EQ(Users.GetUser("bob")->AccountId, first);
  // The edit above reached memory only, so this reads back the file that Store wrote, and the
  // number has to survive the reload.
  Users.read();
  EXPECT_EQ(Users.GetUser("bob")->AccountId, first) << "a reload keeps the account";
  ASSERT_EQ(Said(Member("bob", {}).Delete()), "success");
  Store(Member("bob", {"readers"}));
  EXPECT_NE(Users.GetUser("bob")->AccountId, first);
}

// The steps depend on each other. Deleting root leaves admin as the only administrator, which is
// why the demotion that follows is refused.
TEST_F(RightsTest, TheAdministratorsStay) {
  Store(Member("admin", {"admin"}));
  Store(Member("root", {"admin"}));
  Store(Member("staff", {"readers"}));
  EXPECT_EQ(Said(Member("admin", {}).Delete()), "The 'admin' user cannot be deleted.");
  ASSERT_EQ(Said(Member("root", {}).Delete()), "success") << "another administrator is left";

  User demoted = Member("admin", {"readers"});
  EXPECT_EQ(Said(demoted.Edit()), "The last administrator stays in the admin group");
  EXPECT_EQ(Users.GetUser("admin")->Groups, List{"admin"});
  // An empty group list in an edit means "leave the groups alone", so this is not taken as a
  // demotion.
  User unchanged = Member("admin", {});
  EXPECT_EQ(Said(unchanged.Edit()), "success") << "an edit that names no groups keeps them";

  // With a second administrator stored, the demotion refused before now succeeds. That makes
  // "last" the only one left, and its deletion is refused in turn.
  Store(Member("last", {"admin"}));
  ASSERT_EQ(Said(Member("admin", {"readers"}).Edit()), "success");
  EXPECT_EQ(Said(Member("last", {}).Delete()), "Cannot delete the last administrator");
  EXPECT_TRUE(Users.GetUser("last"));
}

TEST(TokenLimits, ATokenMakesNoneLooserThanItself) {
  ApiToken bound;
  // The space after the comma and the upper-case letters do not matter: "2001:db8::1" below counts
  // as the same address.
  bound.IP = "127.0.0.1, 2001:DB8::1";
  bound.ExpiresAt = "2030-01-01T00:00:00Z";
  ApiToken free;
  struct Case {
    const char* label;
    const ApiToken& maker;
    std::string ip, expires;
    std::string said;
  };
  const Case cases[] = {
      {"same limits", bound, "127.0.0.1", "2030-01-01T00:00:00Z", "success"},
      {"fewer addresses, sooner", bound, "2001:db8::1", "2029-12-31T23:59:00Z", "success"},
      {"no address limit", bound, "", "2029-01-01T00:00:00Z",
       "A token made with an API token may only allow addresses that token allows"},
      {"another address", bound, "127.0.0.1,10.0.0.1", "2029-01-01T00:00:00Z",
       "A token made with an API token may only allow addresses that token allows"},
      {"no expiry", bound, "127.0.0.1", "", "A token made with an API token cannot expire after that token"},
      {"later expiry", bound, "127.0.0.1", "2030-01-01T00:00:01Z",
       "A token made with an API token cannot expire after that token"},
      {"an unbound maker", free, "", "", "success"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Said(WithinMakerLimits(c.maker, c.ip, c.expires)), c.said) << c.label;
  }
}

}  // namespace
}  // namespace corvatel
