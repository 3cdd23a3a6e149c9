// Every route of the REST API against the real binary: its guard admits
// exactly the callers whose groups hold its permission, the routes about
// the caller's own account admit any caller, the reference document needs
// no credentials, and what the table lacks is the framework's own answer.
//
// Callers are panel users with API tokens, written into the data folder
// before the start: tokens know neither the login lock-out nor sessions, and
// none of these users has a password change pending.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "corvatel/accounts/accounts.h"
#include "corvatel/accounts/api_tokens.h"
#include "corvatel/accounts/permissions.h"
#include "http/http_client.h"
#include "http/running_panel.h"
#include "support/route_paths.h"
#include "web/api_routes.h"

namespace corvatel::testing {
namespace {

using web::ApiGuard;
using web::ApiRoute;
using web::ApiRoutes;

const HttpTarget kGuardConsole(kDefaultWebPort);

std::string RouteName(const ApiRoute& route) { return std::string(route.method) + " " + std::string(route.path); }

std::string ConcreteTarget(std::string_view path) { return ConcretePath("/api/v1", path); }

// A user in a group of its own holding `permissions`, with an API token.
std::string AddCaller(const std::string& username, const std::vector<std::string>& permissions) {
  PermissionGroup group;
  group.Name = username;
  group.Permissions = permissions;
  WriteDataFile("groups/" + group.Name, EncodeRecord(group));

  User user;
  user.Username = username;
  user.Groups = {group.Name};
  WriteDataFile("users/" + username, EncodeRecord(user));

  std::string token = generateTokenString();
  ApiToken record;
  record.TokenHash = hashToken(token);
  record.Username = username;
  record.Name = "walk";
  WriteDataFile("api_tokens/" + record.TokenHash, EncodeRecord(record));
  return token;
}

// User names allow only letters, "-" and "_": "ikev2:read" makes
// "only_ikevtwo_read".
std::string UserNameFor(const std::string& prefix, std::string_view permission) {
  static constexpr const char* kDigitNames[] = {"zero", "one", "two",   "three", "four",
                                                "five", "six", "seven", "eight", "nine"};
  std::string name = prefix;
  for (char ch : permission) {
    if (ch == ':') {
      name += '_';
    } else if (ch >= '0' && ch <= '9') {
      name += kDigitNames[ch - '0'];
    } else {
      name += ch;
    }
  }
  return name;
}

// Changing requests carry a body that is not JSON, so that handlers which
// bind one stop there instead of acting on empty values.
HttpAnswer Call(const ApiRoute& route, const std::optional<std::string>& token) {
  HttpRequest::HeaderList headers;
  if (token) headers.emplace_back("Authorization", "Bearer " + *token);
  std::optional<std::string> body;
  if (route.method != "GET") {
    headers.emplace_back("Content-Type", "application/json");
    body = "{";
  }
  return Fetch(kGuardConsole, HttpRequest(std::string(route.method), ConcreteTarget(route.path), headers, body));
}

bool Refused(const HttpAnswer& answer) { return answer.status == 401 || answer.status == 403; }

// The route exists (the framework's 404 is plain text, a handler's is an
// envelope) and the caller got an answer.
bool Served(const HttpAnswer& answer) { return answer.status != 0 && answer.body != "404 page not found"; }

class ApiGuardTest : public ::testing::Test {
 protected:
  void Start() {
    panel_.emplace();
    ASSERT_TRUE(panel_->started());
    ASSERT_TRUE(panel_->WaitForLog("Start WEB console on port"));
  }

  std::optional<RunningPanel> panel_;
};

TEST_F(ApiGuardTest, EveryRouteAdmitsExactlyTheHoldersOfItsPermission) {
  PrepareHost({});
  std::set<std::string> route_permissions;
  for (const ApiRoute& route : ApiRoutes()) {
    if (route.guard == ApiGuard::kPermission) route_permissions.insert(std::string(route.permission));
  }
  // For each permission, one user holding it alone and one holding every
  // other permission of the registry: a guard that also accepted a
  // neighbouring permission would let the second one in.
  std::map<std::string, std::string> holder, everyone_else;
  for (const std::string& permission : route_permissions) {
    holder[permission] = AddCaller(UserNameFor("only_", permission), {permission});
    std::vector<std::string> others;
    for (const Permission& p : AllPermissions) {
      if (p.Key != permission) others.push_back(p.Key);
    }
    everyone_else[permission] = AddCaller(UserNameFor("all_but_", permission), others);
  }
  const std::string no_rights = AddCaller("no_rights", {});
  Start();

  for (const ApiRoute& route : ApiRoutes()) {
    SCOPED_TRACE(RouteName(route));
    HttpAnswer anonymous = Call(route, std::nullopt);
    switch (route.guard) {
      case ApiGuard::kNone: {
        EXPECT_TRUE(Served(anonymous) && !Refused(anonymous)) << anonymous.status << " " << anonymous.body;
        break;
      }
      case ApiGuard::kAuthOnly: {
        EXPECT_EQ(anonymous.status, 401);
        HttpAnswer any_user = Call(route, no_rights);
        EXPECT_TRUE(Served(any_user) && !Refused(any_user)) << any_user.status << " " << any_user.body;
        break;
      }
      case ApiGuard::kPermission: {
        const std::string permission(route.permission);
        EXPECT_EQ(anonymous.status, 401);
        EXPECT_EQ(Call(route, no_rights).status, 403);
        EXPECT_EQ(Call(route, everyone_else[permission]).status, 403);
        HttpAnswer allowed = Call(route, holder[permission]);
        EXPECT_TRUE(Served(allowed) && !Refused(allowed)) << allowed.status << " " << allowed.body;
        break;
      }
    }
  }
}

TEST_F(ApiGuardTest, WhatTheTableLacksGetsTheFrameworksAnswerWithOrWithoutCredentials) {
  PrepareHost({});
  const std::string token = AddCaller("boss", {"*"});
  Start();

  struct Case {
    std::string method, target;
    int status;
    std::string location;  // of a redirect
  };
  const std::vector<Case> cases = {
      {"DELETE", "/api/v1/system/config", 404, ""},
      {"GET", "/api/v1/nothing", 404, ""},
      {"GET", "/api/v1/network/", 301, "/api/v1/network"},
      {"PUT", "/api/v1/system/config/", 307, "/api/v1/system/config"},
  };
  for (const Case& c : cases) {
    for (bool with_token : {false, true}) {
      SCOPED_TRACE(c.method + " " + c.target + (with_token ? " with a token" : " without credentials"));
      HttpRequest::HeaderList headers;
      if (with_token) headers.emplace_back("Authorization", "Bearer " + token);
      HttpAnswer answer = Fetch(kGuardConsole, HttpRequest(c.method, c.target, headers,
                                                      c.method == "GET" ? std::nullopt : std::optional<std::string>("")));
      EXPECT_EQ(answer.status, c.status);
      if (c.status == 404) {
        EXPECT_EQ(answer.body, "404 page not found");
      } else {
        EXPECT_EQ(answer.Header("Location"), c.location);
      }
    }
  }
}

}  // namespace
}  // namespace corvatel::testing
