// The user, profile, permission group and API token endpoints of the real
// binary: their messages and field hints, the rules that keep "*" with its
// holders, and the password rules.
//
// The cast: "chief" holds "*"; "clerk" holds every permission of users,
// groups and tokens and reads networks, but not "*"; "operator" must change
// the password; "superusers" is a second group that holds "*"; the default
// group "viewer" only reads networks, so that clerk may handle its users.
#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_codec.h"
#include "base/record_file.h"
#include "corvatel/accounts/accounts.h"
#include "http/api_caller.h"
#include "http/running_panel.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;

// Needed in the clear both as the current password in profile changes and to check the stored hash
// afterwards.
const std::string kChiefPassword = "chief-secret-1";

// Each test gets its own set of groups, users and tokens and a freshly started panel. Tests act
// through the HTTP API and then look at the stored user records, because the API blanks password
// hashes in its answers.
class AccountsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    AddGroup("admin", {"*"}, "Full access to all resources");
    // Holds "*" under another name than admin, so the tests can tell a rule that looks at the
    // permission from one that looks at the group's name.
    AddGroup("superusers", {"*"});
    AddGroup("operator", {"network:read"}, "Operators");
    AddGroup("viewer", {"network:read"});
    AddGroup("accounts", {"network:read", "system_users:read", "system_users:write", "system_users:delete",
                          "permission_groups:read", "permission_groups:write", "permission_groups:delete",
                          "api_tokens:read", "api_tokens:write", "api_tokens:delete"});
    AddUser({.username = "chief", .groups = {"admin"}, .password_hash = GetBcryptHash(kChiefPassword)});
    AddUser({.username = "clerk", .groups = {"accounts"}});
    AddUser({.username = "operator",
             .groups = {"operator"},
             .password_hash = GetBcryptHash("initial-pass"),
             .force_password_change = true});
    // Three users with one token each is the starting point for the token counts in the tests: one
    // per user, three in all.
    chief_ = AddToken("chief");
    clerk_ = AddToken("clerk");
    operator_ = AddToken("operator");
    StartPanel(panel_, chief_);
  }

  // Reads the user's record straight from the panel's data directory, past the API, so the hash
  // and the pending password change can be checked as stored. The result is empty both when there
  // is no file and when its content does not decode.
  static std::optional<User> StoredUser(const std::string& name) {
    auto text = ReadWholeFile(std::string(kPanelDataDir) + "users/" + name);
    if (!text) return std::nullopt;
    User user;
    if (!DecodeRecordOver(*text, user)) return std::nullopt;
    return user;
  }

  // Without `fields` the comparison is with a null Json, so such a call also requires that the
  // answer carries no field hints. The raw answer is printed on a mismatch.
  static void ExpectRefusal(const ApiAnswer& answer, int status, const std::string& message,
                            const Json& fields = Json()) {
    EXPECT_EQ(answer.status, status) << answer.raw;
    EXPECT_EQ(answer.message(), message) << answer.raw;
    EXPECT_EQ(answer.fields(), fields) << answer.raw;
  }

  std::string chief_, clerk_, operator_;
  std::optional<RunningPanel> panel_;
};

TEST_F(AccountsApiTest, AddUserChecksInOrderWithHints) {
  struct Case {
    const char* label;
    // Text rather than Json, so that a body that does not parse can be sent too.
    std::string body;
    std::string message;
    Json fields;
  };
  // Apart from the first, each body has one thing wrong, and the message shows which check caught
  // it. A body that does not parse still gets the username hint. "1234567" has seven characters,
  // one short of the minimum. "ops2" and "Ops" are both bad names but are refused with different
  // messages.
  const Case cases[] = {
      {"not JSON", "{", "Invalid request body", {{"username", "Username is required"}}},
      {"no name", R"({"password":"long-enough","email":"a@b.c"})", "Username is required",
       {{"username", "Username is required"}}},
      {"digit in name", R"({"username":"ops2","password":"long-enough","email":"a@b.c"})", "Invalid username",
       {{"username", "Only letters allowed"}}},
      {"no password", R"({"username":"ops","email":"a@b.c"})", "Password is required",
       {{"password", "Password is required"}}},
      {"short password", R"({"username":"ops","password":"1234567","email":"a@b.c"})", "Password too short",
       {{"password", "Password must be at least 8 characters"}}},
      {"no e-mail", R"({"username":"ops","password":"long-enough"})", "E-mail is required",
       {{"email", "E-mail is required"}}},
      {"existing name", R"({"username":"clerk","password":"long-enough","email":"a@b.c"})", "User already exists",
       {{"username", "User already exists"}}},
      // A login looks the name up in lower case: this one could never log in.
      {"capitals in name", R"({"username":"Ops","password":"long-enough","email":"a@b.c"})",
       "Invalid username. Must be only letters.", {{"username", "Invalid username. Must be only letters."}}},
  };
  for (const Case& test : cases) {
    ExpectRefusal(CallApi("POST", "/system_users", chief_, test.body), 400, test.message, test.fields);
  }
  // No refused request left a user record behind, under either spelling.
  EXPECT_FALSE(StoredUser("ops"));
  EXPECT_FALSE(StoredUser("Ops"));
}

TEST_F(AccountsApiTest, UsersAreAddedListedAndDeletedWithoutHashes) {
  // Sends no groups, so the answer shows the default group being filled in. The name also shows
  // that a hyphen and an underscore are accepted where a digit is not.
  ApiAnswer added = Post("/system_users", chief_,
                         {{"username", "ops-team_a"}, {"password", "long-enough"}, {"email", "ops@example.com"}});
  ASSERT_EQ(added.status, 200) << added.raw;
  // Compares the whole object: the hash is blanked but its member stays, and force_password_change
  // does not appear at all when it is not set.
  EXPECT_EQ(added.data(), Json::parse(R"({"username":"ops-team_a","email":"ops@example.com","password":"",)"
                                      R"("groups":["viewer"]})"));
  ASSERT_TRUE(StoredUser("ops-team_a"));
  // The answer hides the hash, so the stored record has to prove that the password was taken over.
  EXPECT_TRUE(CheckPassword("long-enough", StoredUser("ops-team_a")->Password).matches);

  ApiAnswer list = Get("/system_users", clerk_);
  ASSERT_EQ(list.status, 200);
  for (const char* name : {"chief", "clerk", "operator", "ops-team_a"}) {
    ASSERT_TRUE(list.data().contains(name)) << name;
    EXPECT_EQ(list.data()[name]["password"], "") << name;
  }
  EXPECT_EQ(Get("/system_users/chief", clerk_).data()["password"], "");
  EXPECT_EQ(Get("/system_users/operator", clerk_).data()["force_password_change"], true);
  ExpectRefusal(Get("/system_users/nobody", clerk_), 404, "User not found");
  // A name with a digit could not belong to a user, yet it gets the same answer as a well-formed
  // unknown one.
  ExpectRefusal(Get("/system_users/x1", clerk_), 404, "User not found");

  ApiAnswer deleted = Delete("/system_users/ops-team_a", clerk_);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.data(), "deleted");
  EXPECT_FALSE(StoredUser("ops-team_a"));
  // Deleting an unknown user answers 400, while reading or editing one answers 404.
  ExpectRefusal(Delete("/system_users/ops-team_a", clerk_), 400, "User does not exist");
}

TEST_F(AccountsApiTest, EditOfAnUnknownUserWritesNoFile) {
  ExpectRefusal(Put("/system_users/nobody", chief_, {{"email", "x@example.com"}, {"password", "long-enough"}}), 404,
                "User not found");
  // %2e%2e decodes to "..", which as a file name would mean the directory above users/. It has to
  // be answered like any unknown user.
  ExpectRefusal(Put("/system_users/%2e%2e", chief_, {{"email", "x@example.com"}}), 404, "User not found");
  // Looks at the file itself, since an edit that stored a fresh record for the unknown name would
  // leave one here.
  EXPECT_FALSE(std::filesystem::exists(std::string(kPanelDataDir) + "users/nobody"));
  EXPECT_EQ(Get("/system_users/nobody", chief_).status, 404);
}

TEST_F(AccountsApiTest, EditKeepsAPendingPasswordChangeUntilThePasswordChanges) {
  // An empty group list means "leave the groups alone", not "remove them all": operator stays in
  // its group while the e-mail changes.
  ApiAnswer email_only = Put("/system_users/operator", clerk_, {{"email", "new@example.com"}, {"groups", Json::array()}});
  ASSERT_EQ(email_only.status, 200) << email_only.raw;
  EXPECT_EQ(email_only.data()["email"], "new@example.com");
  EXPECT_EQ(email_only.data()["groups"], Json::array({"operator"}));
  EXPECT_EQ(email_only.data()["force_password_change"], true);
  EXPECT_EQ(email_only.data()["password"], "");
  EXPECT_TRUE(StoredUser("operator")->ForcePasswordChange);
  // The password was not part of the edit, so the old hash must survive it; storing the blanked
  // one from the answer would lock the user out.
  EXPECT_TRUE(CheckPassword("initial-pass", StoredUser("operator")->Password).matches);

  ExpectRefusal(Put("/system_users/operator", clerk_, {{"password", "short"}}), 400, "Password too short",
                {{"password", "Password must be at least 8 characters"}});

  // A new password set by somebody else also ends the pending change. The flag then disappears
  // from the answer instead of turning false.
  ApiAnswer new_password = Put("/system_users/operator", clerk_, {{"password", "brand-new-pass"}});
  ASSERT_EQ(new_password.status, 200) << new_password.raw;
  EXPECT_FALSE(new_password.data().contains("force_password_change"));
  EXPECT_FALSE(StoredUser("operator")->ForcePasswordChange);
  EXPECT_TRUE(CheckPassword("brand-new-pass", StoredUser("operator")->Password).matches);
}

TEST_F(AccountsApiTest, OnlyHoldersOfEverythingHandOutEverything) {
  const Json admin_user = {{"username", "boss"}, {"password", "long-enough"}, {"email", "b@example.com"},
                           {"groups", {"admin"}}};
  Json super_user = admin_user;
  // The harmless group comes first, so a check that stopped at the first entry would let "*"
  // through.
  super_user["groups"] = {"viewer", "superusers"};
  const std::string assign = "Only administrators can assign the admin group";
  const std::string grant = "Only administrators can grant full access";

  // Users in groups that grant "*".
  ExpectRefusal(Post("/system_users", clerk_, admin_user), 403, assign);
  ExpectRefusal(Post("/system_users", clerk_, super_user), 403, assign);
  ExpectRefusal(Put("/system_users/operator", clerk_, {{"groups", {"superusers"}}}), 403, assign);
  EXPECT_EQ(StoredUser("operator")->Groups, std::vector<std::string>{"operator"});
  EXPECT_FALSE(StoredUser("boss"));
  // The very request that clerk was refused, so only the caller makes the difference. It also
  // creates the administrator "boss" that clerk tries to delete below.
  ApiAnswer by_chief = Post("/system_users", chief_, admin_user);
  EXPECT_EQ(by_chief.status, 200) << by_chief.raw;

  // An administrator's account stays out of reach.
  const std::string admin_account = "Only administrators can change an administrator";
  // Clerk holds system_users:write and system_users:delete, which are enough for ordinary users
  // but not for holders of "*".
  ExpectRefusal(Put("/system_users/chief", clerk_, {{"password", "taken-over-1"}}), 403, admin_account);
  ExpectRefusal(Delete("/system_users/boss", clerk_), 403, admin_account);
  EXPECT_TRUE(CheckPassword(kChiefPassword, StoredUser("chief")->Password).matches);

  // Groups that hold "*".
  ExpectRefusal(Post("/permission_groups", clerk_, {{"name", "root"}, {"permissions", {"*"}}}), 403, grant);
  // The rule covers both directions: clerk may neither add "*" to a group nor take it away from
  // one, whether by editing or by deleting the group.
  ExpectRefusal(Put("/permission_groups/operator", clerk_, {{"permissions", {"network:read", "*"}}}), 403, grant);
  ExpectRefusal(Put("/permission_groups/superusers", clerk_, {{"permissions", {"network:read"}}}), 403, grant);
  ExpectRefusal(Delete("/permission_groups/superusers", clerk_), 403, grant);
  EXPECT_EQ(Get("/permission_groups/superusers", clerk_).data()["permissions"], Json::array({"*"}));
  // The name "root" is still free because clerk's attempt stored nothing.
  EXPECT_EQ(Post("/permission_groups", chief_, {{"name", "root"}, {"permissions", {"*"}}}).status, 200);

  // Tokens of other users.
  ExpectRefusal(Post("/api_tokens", clerk_, {{"username", "chief"}, {"name", "stolen"}}), 403, admin_account);
  // "test" is the name of the token SetUp made for chief; the count at the end expects it to be
  // still there.
  ExpectRefusal(Delete("/api_tokens/chief/test", clerk_), 403, admin_account);
  EXPECT_EQ(Post("/api_tokens", clerk_, {{"username", "clerk"}, {"name", "mine"}}).status, 200);
  EXPECT_EQ(Post("/api_tokens", chief_, {{"username", "clerk"}, {"name", "given"}}).status, 200);
  EXPECT_EQ(Get("/api_tokens/chief", chief_).data().size(), 1u);  // the test's own
}

TEST_F(AccountsApiTest, GroupsAreStoredAsSentAndRefusedWithHints) {
  // "no_such:thing" is not a known permission but is kept as sent. Chief holds "*", so the rule
  // about granting only what one holds does not get in the way.
  ApiAnswer added =
      Post("/permission_groups", chief_,
           {{"name", "auditors"}, {"description", "Read"}, {"permissions", {"network:read", "no_such:thing"}}});
  ASSERT_EQ(added.status, 200) << added.raw;
  EXPECT_EQ(Get("/permission_groups/auditors", clerk_).data(), added.data());
  EXPECT_EQ(added.data()["permissions"], Json::array({"network:read", "no_such:thing"}));

  ExpectRefusal(Post("/permission_groups", clerk_, {{"name", "bad name"}}), 400, "Invalid group name",
                {{"name", "Only letters and numbers allowed"}});
  ExpectRefusal(Post("/permission_groups", clerk_, {{"description", "x"}}), 400, "Name is required",
                {{"name", "Name is required"}});
  ExpectRefusal(CallApi("POST", "/permission_groups", clerk_, "["), 400, "Invalid request body",
                {{"name", "Name is required"}});
  ExpectRefusal(Post("/permission_groups", clerk_, {{"name", "auditors"}}), 400, "Group already exists",
                {{"name", "Group already exists"}});

  // The edit replaces the group as a whole: the request leaves out the description, so "Operators"
  // becomes empty instead of being kept.
  ApiAnswer edited = Put("/permission_groups/operator", chief_, {{"permissions", {"client:read"}}});
  ASSERT_EQ(edited.status, 200) << edited.raw;
  EXPECT_EQ(edited.data(), Json::parse(R"({"name":"operator","description":"","permissions":["client:read"]})"));
  ExpectRefusal(Put("/permission_groups/nothing", clerk_, {{"permissions", Json::array()}}), 400,
                "Group does not exist");

  // Clerk gets 403 for deleting superusers but 400 here, although both groups hold "*": the
  // protection of the admin group by name answers first.
  ExpectRefusal(Delete("/permission_groups/admin", clerk_), 400, "Cannot delete the admin group");
  EXPECT_EQ(Delete("/permission_groups/auditors", chief_).data(), "deleted");
  ExpectRefusal(Get("/permission_groups/auditors", clerk_), 404, "Group not found");

  ApiAnswer list = Get("/permission_groups", clerk_);
  EXPECT_TRUE(list.data().contains("superusers"));
  EXPECT_EQ(list.data()["operator"]["permissions"], Json::array({"client:read"}));

  // The registry is a list of resources, each with its own permissions, and those name the
  // resource they belong to.
  ApiAnswer registry = Get("/permission_registry", clerk_);
  ASSERT_EQ(registry.status, 200);
  ASSERT_FALSE(registry.data().empty());
  const Json first = registry.data()[0];
  EXPECT_TRUE(first.contains("display_name"));
  EXPECT_EQ(first["permissions"][0]["resource"], first["resource"]);
}

TEST_F(AccountsApiTest, OwnTokenIsShownOnceAndAuthorises) {
  ASSERT_EQ(Get("/profile/tokens", clerk_).data().size(), 1u);  // the test's own
  ApiAnswer created = Post("/profile/tokens", clerk_, {{"name", "script"}});
  ASSERT_EQ(created.status, 200) << created.raw;
  // The creation answer is the one place the token can be read from; later listings have to do
  // without it.
  const std::string token = created.data()["token"].get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(created.data()["name"], "script");

  ApiAnswer listed = Get("/profile/tokens", clerk_);
  ASSERT_EQ(listed.data().size(), 2u);
  for (const Json& entry : listed.data()) {
    EXPECT_EQ(entry["token_hash"], "");
    EXPECT_EQ(entry["username"], "clerk");
  }
  EXPECT_THAT(listed.raw, HasSubstr("\"name\":\"script\""));
  // Searches the raw text, so the token may not turn up under any member name.
  EXPECT_EQ(listed.raw.find(token), std::string::npos);

  EXPECT_EQ(Get("/profile", token).data()["username"], "clerk");
  EXPECT_EQ(Put("/system_users/theme", token, {{"theme", "dark"}}).status, 200);
  // The audit line names the user and the token used, as in clerk/api:script, so a call by token
  // can be told from one in a session.
  EXPECT_THAT(AuditMessages(), ::testing::Contains(HasSubstr("(clerk/api:script) PUT /api/v1/system_users/theme")));

  ExpectRefusal(Post("/profile/tokens", clerk_, {{"name", "script"}}), 400, "Token with this name already exists",
                {{"name", "Token with this name already exists"}});
  // Deleting the token ends its use at once: the very next request with it is 401.
  EXPECT_EQ(Delete("/profile/tokens/script", clerk_).data(), "deleted");
  EXPECT_EQ(Get("/profile", token).status, 401);
  ExpectRefusal(Delete("/profile/tokens/script", clerk_), 400, "Token not found");
  // Decodes to "..", and must be treated as a token name that does not exist, not as a path.
  ExpectRefusal(Delete("/profile/tokens/%2e%2e", clerk_), 400, "Token not found");
}

TEST_F(AccountsApiTest, TokenRequestsAreCheckedBeforeAnythingIsStored) {
  struct Case {
    const char* label;
    Json body;
    std::string message;
    Json fields;
  };
  // In "bad address" the message names the failing entry alone, without the space before it; 300
  // is above 255, the highest value in an IPv4 address part. A trailing comma counts as an empty
  // entry. The last two cases concern the user, yet their hint is on the name field.
  const Case cases[] = {
      {"no user", {{"name", "t"}}, "Username is required", {{"username", "Username is required"}}},
      {"no name", {{"username", "clerk"}}, "Token name is required", {{"name", "Token name is required"}}},
      {"bad name", {{"username", "clerk"}, {"name", "a b"}}, "Invalid token name",
       {{"name", "Only letters and numbers allowed"}}},
      {"bad address", {{"username", "clerk"}, {"name", "t"}, {"ip", "127.0.0.1, 10.0.0.300"}},
       "Invalid IP address: 10.0.0.300", {{"ip", "Invalid IP address: 10.0.0.300"}}},
      {"empty address entry", {{"username", "clerk"}, {"name", "t"}, {"ip", "127.0.0.1,"}},
       "The IP address list has an empty entry", {{"ip", "The IP address list has an empty entry"}}},
      {"unreadable expiry", {{"username", "clerk"}, {"name", "t"}, {"expires_at", "next week"}},
       "Invalid expiry date", {{"expires_at", "Invalid expiry date"}}},
      {"unknown user", {{"username", "nobody"}, {"name", "t"}}, "User does not exist",
       {{"name", "User does not exist"}}},
      {"password change pending", {{"username", "operator"}, {"name", "t"}},
       "Password must be changed before creating API tokens",
       {{"name", "Password must be changed before creating API tokens"}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    ExpectRefusal(Post("/api_tokens", chief_, test.body), 400, test.message, test.fields);
  }
  // The profile endpoint takes the user from the caller and applies the same address check.
  // "localhost" is refused because entries must be addresses, not host names.
  ExpectRefusal(Post("/profile/tokens", clerk_, {{"name", "t"}, {"ip", "localhost"}}), 400,
                "Invalid IP address: localhost", {{"ip", "Invalid IP address: localhost"}});
  EXPECT_EQ(Get("/api_tokens/clerk", chief_).data().size(), 1u);  // the test's own
}

TEST_F(AccountsApiTest, TokenAddressListAndExpiryTakeEffect) {
  ApiAnswer listed_here =
      Post("/api_tokens", chief_, {{"username", "clerk"}, {"name", "here"}, {"ip", " 2001:DB8::1 , 127.0.0.1"}});
  ASSERT_EQ(listed_here.status, 200) << listed_here.raw;
  ApiAnswer elsewhere = Post("/api_tokens", chief_, {{"username", "clerk"}, {"name", "elsewhere"}, {"ip", "192.0.2.1"}});
  // An expiry in the past is no reason to refuse the request. It shows when the token is used:
  // 401, the same as from an address that is not listed.
  ApiAnswer expired =
      Post("/api_tokens", chief_, {{"username", "clerk"}, {"name", "old"}, {"expires_at", "2001-01-01T00:00:00Z"}});
  ASSERT_EQ(expired.status, 200) << expired.raw;

  EXPECT_EQ(Get("/profile", listed_here.data()["token"].get<std::string>()).status, 200);
  EXPECT_EQ(Get("/profile", elsewhere.data()["token"].get<std::string>()).status, 401);
  EXPECT_EQ(Get("/profile", expired.data()["token"].get<std::string>()).status, 401);

  for (const Json& token : Get("/api_tokens/clerk", chief_).data()) {
    if (token["name"] == "here") {
      EXPECT_EQ(token["ip"], "2001:db8::1,127.0.0.1");
    }
  }
}

TEST_F(AccountsApiTest, TokensOfAllUsers) {
  ASSERT_EQ(Post("/api_tokens", chief_, {{"username", "clerk"}, {"name", "backup"}}).status, 200);
  // The same token name for two users is allowed; names need to be unique per user only.
  ASSERT_EQ(Post("/api_tokens", chief_, {{"username", "chief"}, {"name", "backup"}}).status, 200);

  ApiAnswer all = Get("/api_tokens", clerk_);
  ASSERT_EQ(all.status, 200);
  // Three tokens from SetUp and the two backups.
  EXPECT_EQ(all.data().size(), 5u);
  for (const Json& token : all.data()) EXPECT_EQ(token["token_hash"], "");
  // Asking for the tokens of an unknown or impossible user gives an empty list, not a 404.
  EXPECT_EQ(Get("/api_tokens/nobody", clerk_).data(), Json::array());
  EXPECT_EQ(Get("/api_tokens/x1", clerk_).data(), Json::array());

  EXPECT_EQ(Delete("/api_tokens/clerk/backup", clerk_).data(), "deleted");
  ExpectRefusal(Delete("/api_tokens/clerk/backup", clerk_), 400, "Token not found");
  ApiAnswer chiefs = Get("/api_tokens/chief", clerk_);
  // Chief's own backup survives the deletion of clerk's token of that name: one from SetUp plus
  // the backup. The check accepts either order.
  ASSERT_EQ(chiefs.data().size(), 2u);
  EXPECT_TRUE(chiefs.data()[0]["name"] == "backup" || chiefs.data()[1]["name"] == "backup");
}

TEST_F(AccountsApiTest, ProfilePasswordNeedsTheCurrentOne) {
  EXPECT_EQ(Get("/profile", chief_).data()["password"], "");
  // "*" is returned as it is, not spelled out as the permissions it covers.
  EXPECT_EQ(Get("/profile/permissions", chief_).data(), Json::array({"*"}));

  // The e-mail is required even when just the password is to change, and its absence is reported
  // before the missing current password.
  ExpectRefusal(Put("/profile", chief_, {{"password", "whatever-1"}}), 400, "E-mail is required",
                {{"email", "E-mail is required"}});
  const Json change = {{"email", "chief@example.com"}, {"password", "next-secret-2"}};
  ExpectRefusal(Put("/profile", chief_, change), 400, "Current password is required",
                {{"current_password", "Current password is required"}});
  Json wrong = change;
  wrong["current_password"] = "guess";
  ExpectRefusal(Put("/profile", chief_, wrong), 400, "Current password is incorrect",
                {{"current_password", "Current password is incorrect"}});
  // The current password is right here, so the length of the new one is all that is left to
  // refuse.
  Json too_short = {{"email", "chief@example.com"}, {"password", "short"}, {"current_password", kChiefPassword}};
  ExpectRefusal(Put("/profile", chief_, too_short), 400, "Password too short",
                {{"password", "Password must be at least 8 characters"}});
  EXPECT_TRUE(CheckPassword(kChiefPassword, StoredUser("chief")->Password).matches);

  Json right = change;
  right["current_password"] = kChiefPassword;
  ApiAnswer changed = Put("/profile", chief_, right);
  ASSERT_EQ(changed.status, 200) << changed.raw;
  EXPECT_EQ(changed.data()["email"], "chief@example.com");
  EXPECT_EQ(changed.data()["groups"], Json::array({"admin"}));
  EXPECT_EQ(changed.data()["password"], "");
  EXPECT_TRUE(CheckPassword("next-secret-2", StoredUser("chief")->Password).matches);

  // Without a new password no current one is asked for, and the stored hash stays as it was.
  ApiAnswer email_only = Put("/profile", chief_, {{"email", "boss@example.com"}});
  ASSERT_EQ(email_only.status, 200) << email_only.raw;
  EXPECT_TRUE(CheckPassword("next-secret-2", StoredUser("chief")->Password).matches);
}

TEST_F(AccountsApiTest, ForcedPasswordChangeAndTheme) {
  // The password would do, but chief has no change pending, and this endpoint asks for no current
  // password; /profile is the way for everybody else.
  ExpectRefusal(Put("/change_password", chief_, {{"password", "long-enough"}}), 400, "Password change not required");

  ExpectRefusal(Put("/change_password", operator_, {{"password", ""}}), 400, "Password is required",
                {{"password", "Password is required"}});
  ExpectRefusal(Put("/change_password", operator_, {{"password", "1234567"}}), 400, "Password too short",
                {{"password", "Password must be at least 8 characters"}});
  // Eight characters is exactly the minimum; the seven sent above were refused.
  ApiAnswer changed = Put("/change_password", operator_, {{"password", "12345678"}});
  ASSERT_EQ(changed.status, 200) << changed.raw;
  EXPECT_EQ(changed.data(), "Password changed successfully");
  std::optional<User> stored = StoredUser("operator");
  EXPECT_FALSE(stored->ForcePasswordChange);
  // The record is written back with the rest intact: only the password and the pending flag
  // change, not the groups.
  EXPECT_EQ(stored->Groups, std::vector<std::string>{"operator"});
  EXPECT_TRUE(CheckPassword("12345678", stored->Password).matches);

  // The value is compared with its case, so "Dark" is refused while "dark" passes.
  ExpectRefusal(Put("/system_users/theme", chief_, {{"theme", "Dark"}}), 400,
                "Invalid theme value. Must be empty, 'light', or 'dark'",
                {{"theme", "Invalid theme value. Must be empty, 'light', or 'dark'"}});
  EXPECT_EQ(Put("/system_users/theme", chief_, {{"theme", "dark"}}).data(), Json({{"theme", "dark"}}));
  EXPECT_EQ(StoredUser("chief")->Theme, "dark");
  // An empty theme is a valid value that clears the stored choice, not a missing one.
  EXPECT_EQ(Put("/system_users/theme", chief_, {{"theme", ""}}).data(), Json({{"theme", ""}}));
  EXPECT_EQ(StoredUser("chief")->Theme, "");
}

}  // namespace
}  // namespace corvatel::testing
