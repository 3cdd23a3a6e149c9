// Nobody gets more rights than they were given, tried against the real
// binary as a limited administrator would: groups and users changed to
// give the caller (or an account it can log in as) more, tokens that mint
// looser tokens, a session that outlives its account, and the last
// administrator removed.
//
// The cast: "chief" holds "*"; "keeper" may read and write permission
// groups; "clerk" may read, write and delete users; "bob" is a viewer.
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvatel/accounts/accounts.h"
#include "corvatel/accounts/permissions.h"
#include "http/api_caller.h"
#include "http/running_panel.h"

namespace corvatel::testing {
namespace {

// Kept in the clear because logging in needs the password itself; SetUp gives the account only its
// bcrypt hash.
const std::string kBobPassword = "bobs-password";

// A moment `offset` from now in RFC 3339, UTC.
std::string Rfc3339FromNow(std::chrono::seconds offset) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // With a four-digit year the text is 20 characters plus the terminating null, as in
  // 2030-01-02T03:04:05Z, so 32 bytes leave room. The literal Z is right because gmtime_r breaks
  // the time down in UTC.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Sends the session cookie and no API token, so the status tells whether the session itself still
// counts: 200 while it does, 401 once its account is gone.
int ProfileStatus(const std::string& cookie) {
  return Fetch(kApiConsole, HttpRequest("GET", "/api/v1/profile", {{"Cookie", cookie}})).status;
}

class AccessRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    AddGroup("admin", {"*"});
    AddGroup("viewer", {"system_config:read", "system_users:read"});
    // The one permission here that userkeepers lacks is network:read, and that alone keeps clerk
    // from assigning this group. In the same way system_config:read in viewer puts bob out of
    // clerk's reach.
    AddGroup("operator", {"network:read", "system_users:read", "system_users:write"});
    AddGroup("groupkeepers", {"permission_groups:read", "permission_groups:write"});
    AddGroup("userkeepers", {"system_users:read", "system_users:write", "system_users:delete"});
    AddGroup("spare", {});
    AddUser({.username = "chief", .groups = {"admin"}});
    AddUser({.username = "keeper", .groups = {"groupkeepers"}});
    AddUser({.username = "clerk", .groups = {"userkeepers"}});
    AddUser({.username = "bob", .groups = {"viewer"}, .password_hash = GetBcryptHash(kBobPassword)});
    chief_ = AddToken("chief");
    keeper_ = AddToken("keeper");
    clerk_ = AddToken("clerk");
    // Comes last because the panel is handed chief's token, which must exist by then.
    StartPanel(panel_, chief_);
  }

  std::string chief_, keeper_, clerk_;
  std::optional<RunningPanel> panel_;
};

TEST_F(AccessRightsTest, NoChangeGivesMoreThanTheCallerHolds) {
  Json every_permission_but_star = Json::array();
  for (const Permission& permission : AllPermissions) every_permission_but_star.push_back(permission.Key);
  // Names no groups, so the account would land in the default group viewer. That group holds
  // system_config:read, which clerk does not, so even this plain request has to be refused.
  const Json new_user = {{"username", "sidekick"}, {"password", "long-enough"}, {"email", "s@example.com"}};
  Json sidekick_operator = new_user;
  sidekick_operator["groups"] = {"operator"};

  struct Case {
    const char* label;
    const std::string& token;
    std::string method, target;
    Json body;
    std::string message;
  };
  // Callers here pass the endpoint's own permission and fail on the finer rule. The first body
  // also lists permissions keeper lacks, yet the expected message is about membership, so that
  // rule answers first. Clerk may not move into operator even though clerk's own groups already
  // allow editing users.
  const Case cases[] = {
      {"own group gets every permission",
       keeper_,
       "PUT",
       "/permission_groups/groupkeepers",
       {{"permissions", every_permission_but_star}},
       "You cannot change a group you belong to"},
      {"new group with a permission not held",
       keeper_,
       "POST",
       "/permission_groups",
       {{"name", "wide"}, {"permissions", {"system_config:read"}}},
       "You can only grant permissions you hold"},
      {"spare group filled with a permission not held",
       keeper_,
       "PUT",
       "/permission_groups/spare",
       {{"permissions", {"system_users:read"}}},
       "You can only grant permissions you hold"},
      {"own account into operator",
       clerk_,
       "PUT",
       "/system_users/clerk",
       {{"groups", {"operator"}}},
       "You cannot change your own groups"},
      {"new account in operator", clerk_, "POST", "/system_users", sidekick_operator,
       "You can only assign groups whose permissions you hold"},
      {"new account in the default group", clerk_, "POST", "/system_users", new_user,
       "You can only assign groups whose permissions you hold"},
      {"password of a user who holds more",
       clerk_,
       "PUT",
       "/system_users/bob",
       {{"password", "taken-over-1"}},
       "You can only change users whose permissions you hold"},
      {"delete a user who holds more", clerk_, "DELETE", "/system_users/keeper", nullptr,
       "You can only change users whose permissions you hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A null body stands for no body at all; dumping it would send the text "null" instead.
    ApiAnswer answer = CallApi(c.method, c.target, c.token, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(answer.status, 403) << answer.raw;
    EXPECT_EQ(answer.message(), c.message) << answer.raw;
  }

  // A 403 alone does not show that nothing was written, so chief, who may read everything, looks
  // at the targets again.
  EXPECT_EQ(Get("/permission_groups/groupkeepers", chief_).data()["permissions"],
            Json::array({"permission_groups:read", "permission_groups:write"}));
  EXPECT_EQ(Get("/permission_groups/spare", chief_).data()["permissions"], Json::array());
  EXPECT_EQ(Get("/permission_groups/wide", chief_).status, 404);
  EXPECT_EQ(Get("/system_users/clerk", chief_).data()["groups"], Json::array({"userkeepers"}));
  EXPECT_EQ(Get("/system_users/sidekick", chief_).status, 404);
  EXPECT_EQ(Get("/system_users/keeper", chief_).status, 200);
  // Neither caller has picked up system_config:read by way of the attempts above.
  EXPECT_EQ(Get("/system/config", keeper_).status, 403);
  EXPECT_EQ(Get("/system/config", clerk_).status, 403);
  EXPECT_FALSE(LogIn("bob", kBobPassword).empty()) << "bob's password is still his";

  // What the caller holds it may hand on.
  Json sidekick_clerk = new_user;
  // Clerk holds exactly what userkeepers grants, so the same account now passes. The name sidekick
  // is still free only because the two refused requests stored nothing.
  sidekick_clerk["groups"] = {"userkeepers"};
  EXPECT_EQ(Post("/system_users", clerk_, sidekick_clerk).status, 200);
  EXPECT_EQ(
      Post("/permission_groups", keeper_, {{"name", "readers"}, {"permissions", {"permission_groups:read"}}}).status,
      200);
}

TEST_F(AccessRightsTest, ATokenMakesNoTokenLooserThanItself) {
  // The limits under test: one address and one hour. The times below lie on either side of that
  // hour, 30 minutes within it and two hours beyond it.
  ApiAnswer made = Post("/api_tokens", chief_,
                        {{"username", "clerk"},
                         {"name", "bound"},
                         {"ip", "127.0.0.1"},
                         {"expires_at", Rfc3339FromNow(std::chrono::hours(1))}});
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string bound = made.data()["token"].get<std::string>();
  const std::string sooner = Rfc3339FromNow(std::chrono::minutes(30));
  const std::string later = Rfc3339FromNow(std::chrono::hours(2));
  const std::string ip_refusal = "A token made with an API token may only allow addresses that token allows";
  const std::string expiry_refusal = "A token made with an API token cannot expire after that token";
  struct Case {
    Json body;
    std::string message, field;
  };
  // A missing limit counts as the loosest one: "free" has no address list and "forever" no expiry,
  // and both are refused. "free" breaks both rules but gets the address message, so that check
  // comes first. In "elsewhere" one address is allowed and the other is not, which is enough to
  // refuse the whole list.
  const Case cases[] = {
      {{{"name", "free"}}, ip_refusal, "ip"},
      {{{"name", "elsewhere"}, {"ip", "127.0.0.1,192.0.2.7"}, {"expires_at", sooner}}, ip_refusal, "ip"},
      {{{"name", "forever"}, {"ip", "127.0.0.1"}}, expiry_refusal, "expires_at"},
      {{{"name", "longer"}, {"ip", "127.0.0.1"}, {"expires_at", later}}, expiry_refusal, "expires_at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    ApiAnswer answer = Post("/profile/tokens", bound, c.body);
    EXPECT_EQ(answer.status, 400) << answer.raw;
    EXPECT_EQ(answer.message(), c.message);
    EXPECT_EQ(answer.fields(), Json({{c.field, c.message}}));
  }
  EXPECT_EQ(Get("/profile/tokens", clerk_).data().size(), 2u) << "the test's own and the bound one";

  // Same address and half the remaining time: inside both limits, so the new token is made and
  // also works.
  ApiAnswer within = Post("/profile/tokens", bound, {{"name", "rotated"}, {"ip", "127.0.0.1"}, {"expires_at", sooner}});
  ASSERT_EQ(within.status, 200) << within.raw;
  EXPECT_EQ(Get("/profile", within.data()["token"].get<std::string>()).status, 200);
}

TEST_F(AccessRightsTest, ADeletedUsersSessionNeverComesBack) {
  const std::string cookie = LogIn("bob", kBobPassword);
  ASSERT_EQ(ProfileStatus(cookie), 200);
  ASSERT_EQ(Delete("/system_users/bob", chief_).status, 200);
  EXPECT_EQ(ProfileStatus(cookie), 401);
  // Name, password and group are the same as before, so a session matched by name alone would come
  // back to life here.
  ApiAnswer again =
      Post("/system_users", chief_,
           {{"username", "bob"}, {"password", kBobPassword}, {"email", "b@example.com"}, {"groups", {"viewer"}}});
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(ProfileStatus(cookie), 401) << "the new bob is another account";
  EXPECT_EQ(ProfileStatus(LogIn("bob", kBobPassword)), 200);
}

TEST_F(AccessRightsTest, TheAdministratorsStay) {
  ASSERT_EQ(
      Post("/system_users", chief_,
           {{"username", "admin"}, {"password", "long-enough"}, {"email", "a@example.com"}, {"groups", {"admin"}}})
          .status,
      200);
  struct Case {
    std::string method, target;
    Json body;
    std::string message;
  };
  // The order matters. "admin" is protected by name, even while chief is an administrator too.
  // Moving it to viewer is allowed because chief remains, and that step makes chief the last
  // administrator, which the final two cases rely on.
  const Case cases[] = {
      {"DELETE", "/system_users/admin", nullptr, "The 'admin' user cannot be deleted."},
      {"PUT", "/system_users/admin", {{"groups", {"viewer"}}}, "success"},
      {"DELETE", "/system_users/chief", nullptr, "Cannot delete the last administrator"},
      {"PUT", "/system_users/chief", {{"groups", {"viewer"}}}, "The last administrator stays in the admin group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ApiAnswer answer = CallApi(c.method, c.target, chief_, c.body.is_null() ? "" : c.body.dump());
    // "success" marks the case that goes through: status 200 and an empty message. The others are
    // 400, not 403, since chief lacks no permission.
    EXPECT_EQ(answer.status, c.message == "success" ? 200 : 400) << answer.raw;
    EXPECT_EQ(answer.message(), c.message == "success" ? "" : c.message) << answer.raw;
  }
  EXPECT_EQ(Get("/system_users/chief", chief_).data()["groups"], Json::array({"admin"}));
  EXPECT_EQ(Get("/system_users/admin", chief_).status, 200);
}

}  // namespace
}  // namespace corvatel::testing
