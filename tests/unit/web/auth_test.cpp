/*
 * Tests how a request is tied to a caller and what the guards then do with that caller. The
 * fixture fills the process-wide settings, groups, users, sessions and tokens before each test and
 * removes them afterwards. Who calls Authenticate directly, for tests about recognising
 * credentials; Through puts a guard in front of a recording handler, for tests about status, body,
 * redirect and the stored caller. The cases fix the order of precedence: session before token, a
 * pending password change before the permission, and the console's address list before its login
 * redirect.
 */
#include "web/core/auth.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "config/config.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/accounts/api_tokens.h"
#include "corvatel/accounts/permissions.h"
#include "corvatel/system/system_settings.h"
#include "support/said.h"
#include "support/test_folders.h"
#include "web/router.h"

namespace corvatel::web {
namespace {

using namespace std::chrono_literals;

// AddSession ties every session to this address, and requests come from it unless a case names
// another.
constexpr char kHome[] = "192.0.2.7";

// Builds the exact error body that the API guards answer with, such as
// {"success":false,"error":{"code":401,"message":"Not authorized"}}. The message goes in
// unescaped, so it must not contain quotes or backslashes.
std::string Envelope(int code, const std::string& message) {
  return R"({"success":false,"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("}})";
}

// Users, groups, sessions and tokens over a fresh data directory:
//   alice  — group "readers" (network:read), a session from kHome
//   bob    — group "readers", an API token "script" (any address) and one
//            "pinned" usable from 192.0.2.50 only
//   root   — group "admin" ("*"), a session from kHome
//   newbie — group "admin", must change the password; a session and a token
//   orphan — only group "gone", which does not exist; a session
// plus an expired session of alice and a session of a deleted user.
class AuthTest : public ::testing::Test {
 protected:
  // Users are stored before their sessions, because AddSession copies the account id from the
  // stored user. The address list starts open, so that only the tests that narrow it depend on it.
  void SetUp() override {
    Config.LogLevel = "INFO";
    SetAllowed("0.0.0.0");
    ASSERT_TRUE(SysConf.Read());
    PermGroups.read();
    PermGroups.SetGroup({"admin", "", {"*"}});
    PermGroups.SetGroup({"readers", "", {"network:read"}});
    AddUser("alice", {"readers"});
    AddUser("bob", {"readers"});
    AddUser("root", {"admin"});
    AddUser("orphan", {"gone"});
    AddUser("newbie", {"admin"}, true);
    Sessions.Clear();
    alice_ = AddSession("alice", 1h);
    // A negative lifetime puts the expiry one minute in the past, so the session is stored already
    // expired.
    alice_expired_ = AddSession("alice", -1min);
    root_ = AddSession("root", 1h);
    newbie_ = AddSession("newbie", 1h);
    orphan_ = AddSession("orphan", 1h);
    // No user named "ghost" is ever added, so this session points at an account that does not
    // exist.
    ghost_ = AddSession("ghost", 1h);
    bob_token_ = AddToken("bob", "script", "");
    bob_pinned_ = AddToken("bob", "pinned", "192.0.2.50");
  }
  // The stores are global and outlive the fixture, so whatever is left in them would leak into the
  // next test. Groups and settings are read again only after RestoreSettings, so that they load
  // with the former settings back in place.
  void TearDown() override {
    for (const char* name : {"alice", "bob", "root", "orphan", "newbie"}) {
      ApiTokens.DeleteAllUserTokens(name);
      Users.DeleteUser(name);
    }
    Sessions.Clear();
    dir_.RestoreSettings();
    PermGroups.read();
    ASSERT_TRUE(SysConf.Read());
  }

  // Storing a name again updates that user, which NewbieToken relies on to switch the password
  // flag off and on.
  void AddUser(const std::string& name, std::vector<std::string> groups, bool force = false) {
    Users.SetUser(User{name, name + "@example.org", "", std::move(groups), "", force});
  }

  std::string AddSession(const std::string& name, std::chrono::minutes valid_for) {
    std::string token = tokenGenerator();
    // A name without a user, such as "ghost", falls back to the account id of a default User
    // instead of failing on an empty optional.
    const uint64_t account = Users.GetUser(name).value_or(User{}).AccountId;
    Sessions.AddNewSession({token, name, std::chrono::system_clock::now() + valid_for, kHome, account});
    return token;
  }

  std::string AddToken(const std::string& user, const std::string& name, const std::string& ip) {
    TokenCreation made = ApiTokens.CreateToken(user, name, ip, "");
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a string.
    EXPECT_EQ(Said(made.outcome), "success");
    return made.token;
  }

  // A token for a user who must change the password cannot be created, so
  // it is made first and the flag set afterwards.
  std::string NewbieToken() {
    // Lifts the flag that SetUp gave newbie, since the token could not be created while it stands.
    AddUser("newbie", {"admin"});
    std::string token = AddToken("newbie", "early", "");
    AddUser("newbie", {"admin"}, true);
    return token;
  }

  void SetAllowed(const std::string& allowed) {
    Config.AllowedWebIP = allowed;
    Config.AllowedWebIPs = SplitString(allowed, ',');
  }

  static Headers WithSession(const std::string& token) { return {{"Cookie", "token=" + token}}; }
  static Headers WithToken(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  // Asks Authenticate without a router or guard in between. Method and path are fixed because the
  // cases that use it vary only the credentials and the address.
  AuthResult Who(Headers headers, const std::string& address = kHome) {
    Request request;
    request.method = "GET";
    request.path = "/api/v1/network";
    request.headers = std::move(headers);
    request.client_address = address;
    Response response;
    Context context(request, response);
    return Authenticate(context);
  }

  struct Answer {
    int status = 0;
    std::string body;
    std::string location;
    std::optional<AuthResult> caller;  // what the handler read with GetAuth
  };

  // Sends the request through `guard` to a handler that records the caller.
  Answer Through(const HandlerFunc& guard, const std::string& method, const std::string& path, Headers headers,
                 const std::string& address = kHome, bool from_trusted_proxy = false) {
    Router router;
    std::optional<AuthResult> caller;
    // The guard is the group's only middleware, so the handler runs only if the guard lets the
    // request pass. Capturing caller by reference is fine because Dispatch finishes before this
    // function returns.
    router.Group("", {guard}).Handle(method, path, [&caller](Context& c) {
      // GetAuth gives a null pointer when no caller was stored, and caller then stays empty. The
      // result is copied because the context ends with this function.
      if (const AuthResult* auth = GetAuth(c)) caller = *auth;
      c.String(200, "handled");
    });
    Request request;
    request.method = method;
    request.path = path;
    request.headers = std::move(headers);
    request.headers.emplace("Host", "127.0.0.1:8098");
    request.client_address = address;
    request.from_trusted_proxy = from_trusted_proxy;
    Response response;
    Context context(request, response);
    router.Dispatch(context);
    return {response.status, response.body, response.Header("Location"), caller};
  }

  // Members are constructed before SetUp and destroyed after TearDown, so the folders are there
  // for the first read and the last.
  testing::TestFolders dir_;
  std::string alice_, alice_expired_, root_, newbie_, orphan_, ghost_;
  // newbie_token_ stays empty until the password test fills it.
  std::string bob_token_, bob_pinned_, newbie_token_;
};

TEST_F(AuthTest, AuthenticateRecognisesSessionThenToken) {
  struct Case {
    const char* name;
    Headers headers;
    std::string address;
    std::string user;  // empty: no caller
    std::string token_name;
  };
  const Case cases[] = {
      {"nothing", {}, kHome, "", ""},
      {"session", WithSession(alice_), kHome, "alice", ""},
      {"session among other cookies", {{"Cookie", "theme=dark; token=" + alice_ + "; x=1"}}, kHome, "alice", ""},
      {"session from another address", WithSession(alice_), "192.0.2.8", "", ""},
      {"token", WithToken(bob_token_), kHome, "bob", "script"},
      {"session wins over a token of another user",
       {{"Cookie", "token=" + alice_}, {"Authorization", "Bearer " + bob_token_}}, kHome, "alice", ""},
      {"failing session lets the token through",
       {{"Cookie", "token=" + alice_}, {"Authorization", "Bearer " + bob_token_}}, "192.0.2.8", "bob", "script"},
      {"scheme in lower case", {{"Authorization", "bearer " + bob_token_}}, kHome, "", ""},
      {"two blanks after the scheme", {{"Authorization", "Bearer  " + bob_token_}}, kHome, "", ""},
      {"unknown token", WithToken(std::string(64, 'a')), kHome, "", ""},
      {"token outside its address list", WithToken(bob_pinned_), kHome, "", ""},
      {"token inside its address list", WithToken(bob_pinned_), "192.0.2.50", "bob", "pinned"},
      {"session of a deleted user", WithSession(ghost_), kHome, "", ""},
  };
  for (const Case& c : cases) {
    AuthResult auth = Who(c.headers, c.address);
    EXPECT_EQ(auth.Authenticated, !c.user.empty()) << c.name;
    EXPECT_EQ(auth.User.Username, c.user) << c.name;
    EXPECT_EQ(auth.IsApiToken, !c.token_name.empty()) << c.name;
    EXPECT_EQ(auth.TokenName, c.token_name) << c.name;
    if (auth.Authenticated && !auth.IsApiToken) {
      EXPECT_EQ(auth.Session.Username, c.user) << c.name;
    }
  }
  // These checks must follow the loop, because they look at what its cases left behind. A session
  // shown from the wrong address is merely ignored, while one without a user is removed.
  EXPECT_TRUE(Sessions.GetSession(alice_)) << "a session shown from elsewhere stays good for its own address";
  EXPECT_FALSE(Sessions.GetSession(ghost_)) << "a session of a deleted user ends when it is shown";
}

TEST_F(AuthTest, ExpiredSessionIsDeletedAndAValidTokenStillAuthenticates) {
  AuthResult auth = Who({{"Cookie", "token=" + alice_expired_}, {"Authorization", "Bearer " + bob_token_}});
  EXPECT_EQ(auth.User.Username, "bob");
  EXPECT_TRUE(auth.IsApiToken);
  // The expired session is removed even though the request itself succeeds through the token.
  EXPECT_FALSE(Sessions.GetSession(alice_expired_));
}

TEST_F(AuthTest, AllowListRefusesOtherAddressesWhenInForce) {
  SetAllowed("192.0.2.1,192.0.2.50");
  // The unpinned token works from any address, so only the allow-list can be what turns this
  // request down.
  EXPECT_FALSE(Who(WithToken(bob_token_), "192.0.2.2").Authenticated);
  EXPECT_TRUE(Who(WithToken(bob_pinned_), "192.0.2.50").Authenticated);
  for (const char* open : {"", "0.0.0.0"}) {
    SetAllowed(open);
    EXPECT_TRUE(Who(WithToken(bob_token_), "203.0.113.1").Authenticated) << "allow-list '" << open << "'";
  }
}

TEST_F(AuthTest, RequirePermissionAdmitsHoldersOfThePermissionOrStar) {
  struct Case {
    const char* name;
    std::string permission;
    Headers headers;
    int status;
    std::string body;  // checked unless the handler answered
  };
  // A 401 means that no caller was recognised, a 403 that the caller is known but lacks the
  // permission. The orphan gets 403: the session is good, but a group that does not exist grants
  // nothing.
  const Case cases[] = {
      {"no credentials", "network:read", {}, 401, Envelope(401, "Not authorized")},
      {"holder by session", "network:read", WithSession(alice_), 200, ""},
      {"holder by token", "network:read", WithToken(bob_token_), 200, ""},
      {"lacks the permission", "network:write", WithSession(alice_), 403,
       Envelope(403, "Forbidden: insufficient permissions")},
      {"star holds every permission", "system_users:delete", WithSession(root_), 200, ""},
      {"only group deleted", "network:read", WithSession(orphan_), 403,
       Envelope(403, "Forbidden: insufficient permissions")},
  };
  for (const Case& c : cases) {
    Answer answer = Through(RequirePermission(c.permission), "GET", "/api/v1/network", c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status == 200) {
      // Fatal on purpose, since the next line dereferences the optional.
      ASSERT_TRUE(answer.caller) << c.name << ": the guard stores the caller";
      EXPECT_TRUE(answer.caller->Authenticated) << c.name;
    } else {
      EXPECT_EQ(answer.body, c.body) << c.name;
      EXPECT_FALSE(answer.caller) << c.name << ": refused, so the handler never ran";
    }
  }
}

TEST_F(AuthTest, RequireAuthAdmitsAnyCaller) {
  EXPECT_EQ(Through(RequireAuth(), "GET", "/api/v1/profile/tokens", {}).status, 401);
  // The orphan holds no permission at all, so passing here shows that RequireAuth asks only for a
  // recognised caller.
  Answer orphan = Through(RequireAuth(), "PUT", "/api/v1/system_users/theme", WithSession(orphan_));
  EXPECT_EQ(orphan.status, 200);
  ASSERT_TRUE(orphan.caller);
  EXPECT_EQ(orphan.caller->User.Username, "orphan");
  Answer token = Through(RequireAuth(), "GET", "/api/v1/profile", WithToken(bob_token_));
  ASSERT_TRUE(token.caller);
  EXPECT_EQ(token.caller->TokenName, "script");
}

TEST_F(AuthTest, PendingPasswordChangeLeavesOnlyThePasswordChangeAndTheProfile) {
  // Made here, not in SetUp, because only this test needs a token whose owner still has to change
  // the password.
  newbie_token_ = NewbieToken();
  const std::string first = Envelope(403, "Password must be changed first");
  struct Case {
    const char* method;
    const char* path;
    bool auth_only;
    int session_status;
    std::string session_body;
    int token_status;
    std::string token_body;
  };
  // Newbie is in the admin group with "*", so each 403 comes from the pending change and not from
  // a lacking permission. Under RequireAuth the exceptions go by method and exact path: GET
  // /profile passes, but PUT /profile and the paths below /profile do not. RequirePermission makes
  // no exception, even for the password path, and words its refusal differently for tokens.
  const Case cases[] = {
      {"PUT", "/api/v1/change_password", true, 200, "", 200, ""},
      {"GET", "/api/v1/profile", true, 200, "", 200, ""},
      {"PUT", "/api/v1/profile", true, 403, first, 403, first},
      {"POST", "/api/v1/profile/tokens", true, 403, first, 403, first},
      {"PUT", "/api/v1/system_users/theme", true, 403, first, 403, first},
      {"GET", "/api/v1/profile/permissions", true, 403, first, 403, first},
      {"GET", "/api/v1/system/status", false, 403, first, 403,
       Envelope(403, "Password must be changed before using API tokens")},
      {"PUT", "/api/v1/change_password", false, 403, first, 403,
       Envelope(403, "Password must be changed before using API tokens")},
  };
  for (const Case& c : cases) {
    HandlerFunc guard = c.auth_only ? RequireAuth() : RequirePermission("system_config:read");
    for (bool by_token : {false, true}) {
      Answer answer = Through(guard, c.method, c.path, by_token ? WithToken(newbie_token_) : WithSession(newbie_));
      std::string what = std::string(c.method) + " " + c.path + (by_token ? " by token" : " by session");
      EXPECT_EQ(answer.status, by_token ? c.token_status : c.session_status) << what;
      if (answer.status != 200) {
        EXPECT_EQ(answer.body, by_token ? c.token_body : c.session_body) << what;
      }
    }
  }
}

TEST_F(AuthTest, ChangesCarryingTheSessionFromAnotherOriginAreRefused) {
  const std::string refused = Envelope(403, "Forbidden: cross-site request");
  struct Case {
    const char* name;
    const char* method;
    Headers headers;
    int status;
    bool from_trusted_proxy = false;
  };
  // Root holds every permission, so a 403 in these cases can only come from the origin check.
  auto session_from = [this](std::string origin) {
    return Headers{{"Cookie", "token=" + root_}, {"Origin", std::move(origin)}};
  };
  Headers forwarded = session_from("https://panel.example");
  forwarded.emplace("X-Forwarded-Host", "panel.example");
  forwarded.emplace("X-Forwarded-Proto", "https");
  // Origin and forwarded host agree here, so the request would pass if the forwarded host were
  // believed from an untrusted peer.
  Headers forged_host = session_from("http://evil.example");
  forged_host.emplace("X-Forwarded-Host", "evil.example");
  // Scheme, host and port must all match, with the scheme compared regardless of case: port 9000
  // instead of 8098 is refused, and so is https on 8098. Reads are not checked, and a missing
  // Origin is let through. A bearer token without a cookie passes from any origin, because
  // browsers do not attach that header on their own as they do cookies.
  const Case cases[] = {
      {"foreign origin", "POST", session_from("https://evil.example"), 403},
      {"foreign origin on DELETE", "DELETE", session_from("https://evil.example"), 403},
      {"another port of this host", "PUT", session_from("http://127.0.0.1:9000"), 403},
      {"opaque origin", "POST", session_from("null"), 403},
      {"own origin", "POST", session_from("http://127.0.0.1:8098"), 200},
      {"own origin in capitals", "POST", session_from("HTTP://127.0.0.1:8098"), 200},
      {"no origin", "POST", {{"Cookie", "token=" + root_}}, 200},
      {"a read", "GET", session_from("https://evil.example"), 200},
      {"another scheme on this port", "POST", session_from("https://127.0.0.1:8098"), 403},
      {"origin the proxy names", "POST", forwarded, 200, true},
      {"forwarded host from an untrusted peer", "POST", forged_host, 403},
      {"forwarded scheme from an untrusted peer", "POST", forwarded, 403},
      {"token, no cookie", "POST", {{"Authorization", "Bearer " + bob_token_}, {"Origin", "https://evil.example"}},
       200},
  };
  for (const Case& c : cases) {
    Answer answer =
        Through(RequirePermission("network:read"), c.method, "/api/v1/network", c.headers, kHome, c.from_trusted_proxy);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(answer.body, refused) << c.name;
    }
  }
  // RequireAuth has to make the same origin check, so it is tried once as well.
  EXPECT_EQ(Through(RequireAuth(), "PUT", "/api/v1/profile", session_from("https://evil.example")).status, 403);
}

TEST_F(AuthTest, ConsoleGuardRedirects) {
  SystemConfig settings = SysConf.Get();
  settings.RedirectURL = "https://elsewhere.example/";
  EXPECT_TRUE(SysConf.Store(settings).IsDone());
  struct Case {
    const char* name;
    std::string permission;
    Headers headers;
    std::string address;
    std::string location;  // empty: admitted
  };
  // Where the API guards answer 401 or 403, the console guard sends the browser to a page that
  // helps. A token leads to /login although its owner holds network:read, because the console
  // accepts sessions only. An empty permission admits any logged-in user, even the orphan without
  // a working group.
  const Case cases[] = {
      {"no session", "network:read", {}, kHome, "/login"},
      {"API token", "network:read", WithToken(bob_token_), kHome, "/login"},
      {"password to change", "", WithSession(newbie_), kHome, "/change_password"},
      {"lacks the permission", "network:write", WithSession(alice_), kHome, "/"},
      {"holds it", "network:read", WithSession(alice_), kHome, ""},
      {"any logged-in user", "", WithSession(orphan_), kHome, ""},
  };
  for (const Case& c : cases) {
    Answer answer = Through(WebRequirePermission(c.permission), "GET", "/network", c.headers, c.address);
    if (c.location.empty()) {
      EXPECT_EQ(answer.status, 200) << c.name;
      EXPECT_TRUE(answer.caller) << c.name;
    } else {
      // Status 303 makes the browser fetch the new location with GET.
      EXPECT_EQ(answer.status, 303) << c.name;
      EXPECT_EQ(answer.location, c.location) << c.name;
    }
  }
  SetAllowed("192.0.2.1");
  // Alice's session is tied to kHome, so from this address it would fail as well. Ending at the
  // configured URL and not at /login shows that the address list is checked first.
  Answer outside = Through(WebRequirePermission(""), "GET", "/network", WithSession(alice_), "192.0.2.2");
  EXPECT_EQ(outside.status, 303);
  EXPECT_EQ(outside.location, "https://elsewhere.example/");
}

}  // namespace
}  // namespace corvatel::web
