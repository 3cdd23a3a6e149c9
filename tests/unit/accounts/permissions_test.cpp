/*
 * Tests the permission registry, the built-in groups and the group store that together decide
 * which permission strings a user holds. The registry and default-group tests only read constant
 * tables, while the fixture tests share the global PermGroups store and the files in its groups
 * folder. Changes made through a PermissionGroup's Add, Edit or Delete reach file, store and log;
 * SetGroup changes memory alone, and read() rebuilds memory from the files. A reset store holds no
 * built-in groups, so a test that needs them has to call CreateDefaults first.
 */
#include "corvatel/accounts/permissions.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/record_file.h"
#include "base/record_io.h"
#include "config/config.h"
#include "support/said.h"
#include "support/test_folders.h"

namespace corvatel {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The user is put into no store, so permission checks on it can rest only on the groups passed
// here.
User UserIn(std::vector<std::string> groups) {
  User user;
  user.Username = "tester";
  user.Groups = std::move(groups);
  return user;
}

// Every test starts from an empty group store over a fresh data directory.
class PermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several tests look for INFO lines in the log file, so the level has to let them through.
    Config.LogLevel = "INFO";
    ResetStore();
  }
  // PermGroups is global and outlives the fixture, so its groups are cleared here as well, while
  // dir_ still exists, and do not reach the next test.
  void TearDown() override { ResetStore(); }

  // The folder has to be there again before read(): over an empty folder read() clears the store,
  // but with no folder at all it keeps the groups it already has.
  void ResetStore() {
    std::filesystem::remove_all(GroupsDir());
    std::filesystem::create_directories(GroupsDir());
    PermGroups.read();
  }

  std::filesystem::path GroupsDir() const { return dir_ / "data" / "groups"; }
  std::filesystem::path GroupPath(const std::string& name) const { return GroupsDir() / name; }
  // Reads the file afresh on each call, so an expectation sees what has been logged up to that
  // point.
  std::string Log() const { return ReadWholeFile(dir_ / "log" / "corvatel.log").value(); }

  // Puts raw content on disk past the checks of Add and Edit. The store does not know of it until
  // the test calls PermGroups.read().
  void WriteGroupFile(const std::string& file, const std::string& content) {
    ASSERT_TRUE(WriteFileAtomically(GroupPath(file), content, kModePublic).ok());
  }

  // Constructed before SetUp and destroyed after TearDown, so both resets have a folder to work
  // in.
  testing::TestFolders dir_;
};

// The count is pinned, so adding or removing a registry entry means changing this number too.
// Uniqueness comes from the set: a repeated key would be kept once and leave the set smaller than
// the registry.
TEST(PermissionRegistry, KeysAreResourceColonActionAndUnique) {
  ASSERT_EQ(AllPermissions.size(), 49u);
  std::set<std::string> keys;
  for (const Permission& p : AllPermissions) {
    EXPECT_EQ(p.Key, p.Resource + ":" + p.Action);
    EXPECT_TRUE(p.Action == "read" || p.Action == "write" || p.Action == "delete") << p.Key;
    EXPECT_FALSE(p.Name.empty()) << p.Key;
    EXPECT_FALSE(p.Description.empty()) << p.Key;
    keys.insert(p.Key);
  }
  EXPECT_EQ(keys.size(), AllPermissions.size());
}

TEST(PermissionRegistry, GroupsByResourceInOrderOfFirstAppearance) {
  std::vector<ResourceGroup> groups = GetPermissionsByResource();
  std::vector<std::string> resources;
  std::vector<std::string> keys;
  for (const ResourceGroup& g : groups) {
    resources.push_back(g.Resource);
    for (const Permission& p : g.Permissions) {
      EXPECT_EQ(p.Resource, g.Resource);
      keys.push_back(p.Key);
    }
  }
  EXPECT_EQ(resources, (std::vector<std::string>{
                           "system_config", "wireguard", "network", "client", "peering",
                           "openvpn", "ikev2", "firewall", "dns", "otl", "upstream",
                           "networking", "diagnostics", "traffic", "backups", "api_tokens",
                           "system_users", "permission_groups"}));
  // The registry's own order survives inside each resource.
  std::vector<std::string> registry;
  for (const Permission& p : AllPermissions) registry.push_back(p.Key);
  // This also requires the registry to keep the entries of one resource together. An entry that
  // turned up later would be gathered under its resource's first appearance and shift the
  // flattened list.
  EXPECT_EQ(keys, registry);

  EXPECT_EQ(groups[0].DisplayName, "System Config");
  EXPECT_EQ(groups[0].Permissions.size(), 2u);
  EXPECT_EQ(groups[9].DisplayName, "One-Time Links");
  // Index 12, counted from zero in the list above, is a resource whose display name is the raw
  // resource string itself.
  EXPECT_EQ(groups[12].DisplayName, "diagnostics");
  EXPECT_EQ(groups[12].Permissions.size(), 1u);
  EXPECT_EQ(groups[13].DisplayName, "Monitoring");

  // The expected text pins the JSON keys and their order, but stops after the permission's name,
  // so the description can be reworded without breaking this.
  EXPECT_THAT(EncodeRecord(groups[12]),
              HasSubstr(R"({"resource":"diagnostics","display_name":"diagnostics",)"
                        R"("permissions":[{"key":"diagnostics:read","resource":"diagnostics",)"
                        R"("action":"read","name":"View Diagnostics",)"));
}

TEST(DefaultGroups, OperatorAndViewerLackTheReservedResources) {
  const auto& op = defaultGroups.at("operator").Permissions;
  const auto& viewer = defaultGroups.at("viewer").Permissions;
  // Both sizes are pinned, so a change to a built-in list has to be repeated here.
  EXPECT_EQ(op.size(), 34u);
  EXPECT_EQ(viewer.size(), 14u);
  EXPECT_EQ(defaultGroups.at("admin").Permissions, std::vector<std::string>{"*"});

  // The colon ends the resource name. Without it a search for "network" would also match
  // "networking:read".
  auto holdsResource = [](const std::vector<std::string>& list, const std::string& resource) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& p) {
      return p.starts_with(resource + ":");
    });
  };
  for (const char* resource :
       {"peering", "upstream", "networking", "diagnostics", "system_config", "permission_groups"}) {
    EXPECT_FALSE(holdsResource(op, resource)) << resource;
  }
  // This list is shorter than the operator's: system_config and permission_groups are checked for
  // the operator only.
  for (const char* resource : {"peering", "upstream", "networking", "diagnostics"}) {
    EXPECT_FALSE(holdsResource(viewer, resource)) << resource;
  }
  EXPECT_EQ(std::count(op.begin(), op.end(), "otl:delete"), 0);
  for (const std::string& p : viewer) EXPECT_TRUE(p.ends_with(":read")) << p;
  // Every built-in string is one the registry knows.
  std::set<std::string> known;
  for (const Permission& p : AllPermissions) known.insert(p.Key);
  for (const auto& list : {op, viewer}) {
    for (const std::string& p : list) EXPECT_TRUE(known.contains(p)) << p;
  }
}

TEST_F(PermissionsTest, HasPermissionIsExactAndStopsAtStar) {
  PermGroups.CreateDefaults();
  // Each entry nearly matches a permission asked for below: "network:*" against "network:read",
  // "Client:read" against "client:read", and the bare "dns" against "dns:read".
  PermGroups.SetGroup({"netwild", "", {"network:*", "Client:read", "dns"}});
  struct Case {
    const char* name;
    std::vector<std::string> groups;
    std::string permission;
    bool granted;
  };
  // "nothing:ever" cannot be in the registry, whose actions are read, write and delete, yet admin
  // gets it: "*" grants any string asked for. A group that does not exist is passed over and does
  // not end the search, so {"gone", "viewer"} still finds client:read in viewer.
  const Case cases[] = {
      {"admin gets a registry key", {"admin"}, "network:delete", true},
      {"admin gets an unknown key", {"admin"}, "nothing:ever", true},
      {"operator edits networks", {"operator"}, "network:write", true},
      {"operator lacks system config", {"operator"}, "system_config:read", false},
      {"operator lacks otl delete", {"operator"}, "otl:delete", false},
      {"viewer cannot write", {"viewer"}, "client:write", false},
      {"missing group first, then viewer", {"gone", "viewer"}, "client:read", true},
      {"only a missing group", {"gone"}, "client:read", false},
      {"no groups at all", {}, "client:read", false},
      {"no wildcard but star", {"netwild"}, "network:read", false},
      {"case matters", {"netwild"}, "client:read", false},
      {"no prefix match", {"netwild"}, "dns:read", false},
      {"group names are exact", {"Admin"}, "client:read", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasPermission(c.permission, UserIn(c.groups)), c.granted) << c.name;
  }
}

TEST_F(PermissionsTest, UserPermissionsAreTheUnionOrJustStar) {
  PermGroups.CreateDefaults();

  // A set drops repeats, and the matcher below compares counts as well, so a permission held
  // through both groups has to come back just once.
  std::set<std::string> expected(defaultGroups.at("operator").Permissions.begin(),
                                 defaultGroups.at("operator").Permissions.end());
  expected.insert(defaultGroups.at("viewer").Permissions.begin(),
                  defaultGroups.at("viewer").Permissions.end());
  EXPECT_THAT(GetUserPermissions(UserIn({"operator", "viewer", "gone"})),
              UnorderedElementsAreArray(expected));

  // The star replaces the whole list even when its group comes second, so viewer's own permissions
  // are not listed beside it.
  EXPECT_THAT(GetUserPermissions(UserIn({"viewer", "admin"})), UnorderedElementsAre("*"));
  EXPECT_TRUE(GetUserPermissions(UserIn({"gone"})).empty());
}

TEST_F(PermissionsTest, AddChecksTheNameAndWritesTheGroupFile) {
  struct Case {
    std::string name;
    std::string message;
  };
  // The name becomes the file name in the groups folder, so separators must not get through:
  // "../users/admin" would lead to data/users/admin, which is checked for below.
  const Case cases[] = {
      {"", "Group name must be filled."},
      {"ops team", "Invalid group name. Must be only letters and numbers."},
      {"../users/admin", "Invalid group name. Must be only letters and numbers."},
      {"ops.team", "Invalid group name. Must be only letters and numbers."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Said(PermissionGroup{c.name, "d", {"*"}}.Add()), c.message) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(GroupsDir()));
  EXPECT_FALSE(FileExists(dir_ / "data" / "users" / "admin"));

  // Hyphen, underscore and digit all pass the name check. "made:up" is accepted too, since Add
  // does not hold permissions against the registry.
  PermissionGroup ops{"ops-team_2", "Ops <night>", {"network:read", "made:up"}};
  ASSERT_EQ(Said(ops.Add()), "success");
  EXPECT_EQ(ReadWholeFile(GroupPath("ops-team_2")).value(),
            R"({"name":"ops-team_2","description":"Ops \u003cnight\u003e",)"
            R"("permissions":["network:read","made:up"]})");
  struct stat st;
  ASSERT_EQ(::stat(GroupPath("ops-team_2").c_str(), &st), 0);
  // The mask 07777 keeps the set-user, set-group and sticky bits, so the comparison with 0644 also
  // requires those to be clear.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(PermGroups.GetGroup("ops-team_2")->Permissions, ops.Permissions);
  EXPECT_THAT(Log(), HasSubstr("INFO: Permission group created: ops-team_2\n"));

  // A refused second Add must leave the first group as it was, which the description shows.
  EXPECT_EQ(Said(PermissionGroup{"ops-team_2", "other", {}}.Add()), "Group already exists");
  EXPECT_EQ(PermGroups.GetGroup("ops-team_2")->Description, "Ops <night>");
}

TEST_F(PermissionsTest, EditReplacesOnlyAnExistingGroup) {
  PermGroups.CreateDefaults();

  // Edit does not create a group: an unknown name, a path and an empty name all get the same
  // answer, and no file may appear.
  for (const char* name : {"ghost", "../users/admin", ""}) {
    EXPECT_EQ(Said(PermissionGroup{name, "x", {"*"}}.Edit()), "Group does not exist") << name;
  }
  EXPECT_FALSE(FileExists(GroupPath("ghost")));
  EXPECT_FALSE(FileExists(dir_ / "data" / "users" / "admin"));

  // The admin group's description may change; its "*" may not, or every
  // administrator would be locked out with nobody left to give it back.
  for (const std::vector<std::string>& narrowed :
       {std::vector<std::string>{"network:read"}, std::vector<std::string>{}, std::vector<std::string>{"*", "x"}}) {
    // Even {"*", "x"} is refused, so the list has to be exactly one star and not merely contain
    // it.
    PermissionGroup admin{"admin", "Trimmed", narrowed};
    const Outcome refused = admin.Edit();
    EXPECT_EQ(Said(refused), "The admin group always grants every permission");
    // The outcome also names the input field that the refusal is about.
    EXPECT_EQ(refused.field(), "permissions");
  }
  EXPECT_TRUE(HasPermission("network:write", UserIn({"admin"})));
  PermissionGroup admin{"admin", "Trimmed", {"*"}};
  ASSERT_EQ(Said(admin.Edit()), "success");
  // Only the name is set, to pick the file; the other fields are filled from disk, so this checks
  // the file apart from the store.
  PermissionGroup onDisk{"admin", "", {}};
  ASSERT_TRUE(onDisk.read().Read());
  EXPECT_EQ(onDisk.Description, "Trimmed");
  EXPECT_EQ(onDisk.Permissions, std::vector<std::string>{"*"});
  EXPECT_THAT(Log(), HasSubstr("INFO: Permission group modified: admin\n"));
}

// A file of the admin group that grants less (restored, or edited by hand)
// is kept as it is and read as "*".
TEST_F(PermissionsTest, AStoredAdminGroupWithoutEverythingIsReadAsEverything) {
  PermGroups.CreateDefaults();
  const std::string narrowed = R"({"name":"admin","description":"x","permissions":["network:read"]})";
  // Edit would refuse this list, so it is written directly and first met by the reload.
  WriteGroupFile("admin", narrowed);
  PermGroups.read();
  EXPECT_EQ(PermGroups.GetGroup("admin")->Permissions, std::vector<std::string>{"*"});
  EXPECT_TRUE(HasPermission("permission_groups:write", UserIn({"admin"})));
  EXPECT_EQ(ReadWholeFile(GroupPath("admin")).value(), narrowed);
  // The reload reports the correction in the log with the same text that Edit answers with.
  EXPECT_THAT(Log(), HasSubstr("The admin group always grants every permission"));
}

TEST_F(PermissionsTest, TextsThatDoNotFitAreRefusedOnAddAndEdit) {
  PermGroups.CreateDefaults();
  struct Case {
    PermissionGroup group;
    std::string message;
  };
  // Each row breaks one limit: 256 characters of description where 255 still fit, a line break, a
  // permission of 65 characters, and 257 permissions. The last list repeats one string, so repeats
  // count towards the limit.
  const Case cases[] = {
      {{"ops", std::string(256, 'd'), {"network:read"}}, "Description is longer than 255 characters"},
      {{"ops", "line\nbreak", {"network:read"}}, "Description contains control characters"},
      {{"ops", "d", {std::string(65, 'p')}}, "Invalid permission: too long or control characters"},
      {{"ops", "d", std::vector<std::string>(257, "network:read")}, "Too many permissions"},
  };
  for (const Case& c : cases) {
    PermissionGroup added = c.group;
    EXPECT_EQ(Said(added.Add()), c.message);
    PermissionGroup edited = c.group;
    // No group "ops" exists, so Edit would have a missing group to complain about. Naming a stored
    // one leaves the text as the only reason to refuse.
    edited.Name = "viewer";
    EXPECT_EQ(Said(edited.Edit()), c.message);
  }
  EXPECT_FALSE(FileExists(GroupPath("ops")));
  EXPECT_EQ(PermGroups.GetGroup("viewer")->Description, "Read-only access to all resources");
  // The upper bound itself is allowed: 255 characters pass where 256 failed above.
  EXPECT_EQ(Said(PermissionGroup{"ops", std::string(255, 'd'), {"network:read"}}.Add()), "success");
}

TEST_F(PermissionsTest, DeleteRefusesAdminAndMissingGroups) {
  PermGroups.CreateDefaults();
  // With a second group holding "*", the refusal for admin below must rest on its name and not on
  // its being the last group that grants everything.
  ASSERT_EQ(Said(PermissionGroup{"root2", "", {"*"}}.Add()), "success");

  EXPECT_EQ(Said(PermissionGroup{"admin", "", {}}.Delete()), "Cannot delete the admin group");
  EXPECT_EQ(Said(PermissionGroup{"ghost", "", {}}.Delete()), "Group does not exist");
  // As a path this would lead back to admin's own file. The name is looked up as it stands,
  // matches no group, and the file stays.
  EXPECT_EQ(Said(PermissionGroup{"../groups/admin", "", {}}.Delete()), "Group does not exist");
  EXPECT_TRUE(FileExists(GroupPath("admin")));

  ASSERT_EQ(Said(PermissionGroup{"operator", "", {}}.Delete()), "success");
  EXPECT_FALSE(FileExists(GroupPath("operator")));
  EXPECT_FALSE(PermGroups.GetGroup("operator"));
  EXPECT_THAT(Log(), HasSubstr("WARN: Permission group deleted: operator\n"));
  // A user still naming the deleted group keeps nothing from it.
  EXPECT_FALSE(HasPermission("network:read", UserIn({"operator"})));

  // The next start-up brings the built-in group back.
  PermGroups.read();
  // read() alone finds no operator file; it is this call that puts the group back on disk and into
  // the store.
  PermGroups.CreateDefaults();
  EXPECT_TRUE(FileExists(GroupPath("operator")));
  EXPECT_TRUE(HasPermission("network:read", UserIn({"operator"})));
}

// There is no file to remove, so Delete fails and has to leave the store entry alone. If it
// dropped the entry first, a group whose file stayed behind would vanish now and return at the
// next read().
TEST_F(PermissionsTest, DeleteWhoseFileCannotBeRemovedKeepsTheGroup) {
  PermGroups.SetGroup({"memonly", "", {"dns:read"}});  // never written
  EXPECT_EQ(Said(PermissionGroup{"memonly", "", {}}.Delete()), "Failed to delete group");
  EXPECT_TRUE(PermGroups.GetGroup("memonly"));
  EXPECT_THAT(Log(), HasSubstr("ERROR: Failed to delete group: memonly\n"));
}

TEST_F(PermissionsTest, StoreReadTakesEveryGroupFileUnderTheNameItCarries) {
  WriteGroupFile("ops", R"({"name":"ops","description":"Ops","permissions":["dns:read"]})");
  // The name inside the file wins over the file's own name, so this group is stored as "other".
  WriteGroupFile("renamed", R"({"name":"other","permissions":["dns:write"]})");
  // With no name in the content, the group takes the file's name. The upper-case key is still read
  // as permissions.
  WriteGroupFile("nameless", R"({"PERMISSIONS":["client:read"]})");
  WriteGroupFile("broken", R"({"name":"x",)");
  WriteGroupFile("escape", R"({"name":"../users/admin","permissions":["*"]})");
  // An empty name is not treated like a missing one: this file is skipped, while "nameless" above
  // is kept.
  WriteGroupFile("blank", R"({"name":"","permissions":["*"]})");
  // Skipped although its content is complete and "stale" would be a valid name.
  WriteGroupFile(".ops.tmp-123456", R"({"name":"stale","permissions":["*"]})");
  std::filesystem::create_directories(GroupsDir() / "subdir");

  PermGroups.read();
  std::vector<std::string> names;
  for (const PermissionGroup& g : PermGroups.GetAllGroups()) names.push_back(g.Name);
  // A file that cannot be read is no group, and its name stays taken.
  EXPECT_EQ(names, (std::vector<std::string>{"nameless", "ops", "other"}));
  EXPECT_EQ(PermGroups.GetGroup("other")->Permissions, std::vector<std::string>{"dns:write"});
  EXPECT_EQ(PermGroups.GetGroup("nameless")->Permissions, std::vector<std::string>{"client:read"});
  // The store does not hold "broken", so the conflict has to come from the file on disk, which a
  // successful Add would overwrite.
  PermissionGroup broken{"broken", "", {"dns:read"}};
  EXPECT_EQ(broken.Add().kind(), Outcome::Kind::kConflict);
  EXPECT_EQ(PermGroups.GetGroup("ops")->Description, "Ops");

  // Without the folder, the store keeps what it has.
  std::filesystem::remove_all(GroupsDir());
  PermGroups.read();
  EXPECT_EQ(PermGroups.GetAllGroups().size(), 3u);
}

// A group that is present by name counts as present, whatever it holds. The operator here has one
// permission against 34 in the built-in list, and is neither merged nor overwritten.
TEST_F(PermissionsTest, CreateDefaultsAddsOnlyMissingBuiltInGroups) {
  WriteGroupFile("operator", R"({"name":"operator","description":"Mine","permissions":["dns:read"]})");
  PermGroups.read();
  PermGroups.CreateDefaults();

  EXPECT_EQ(PermGroups.GetGroup("operator")->Permissions, std::vector<std::string>{"dns:read"});
  EXPECT_THAT(ReadWholeFile(GroupPath("operator")).value(), HasSubstr("Mine"));
  for (const char* name : {"admin", "viewer"}) {
    PermissionGroup onDisk{name, "", {}};
    ASSERT_TRUE(onDisk.read().Read()) << name;
    EXPECT_EQ(onDisk.Permissions, defaultGroups.at(name).Permissions);
    EXPECT_THAT(Log(), HasSubstr(std::string("INFO: Created default permission group: ") + name));
  }
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("Created default permission group: operator")));
}

}  // namespace
}  // namespace corvatel
