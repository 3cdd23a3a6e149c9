/*
 * Compares the console's route table with a literal list and then drives requests through it.
 * Describe turns a table entry into one line of text, so a change in path, guard, placement or
 * handler shows up as a text difference. Two further tests make RegisterConsoleRouteTable refuse a
 * table it cannot wire up. ConsoleGuardsTest registers the real table with tiny handlers, so the
 * answer to a request tells whether it reached the handler, was redirected by a guard or matched
 * no route. Callers are made with LogIn, whose result is handed to Outcome as the token.
 */
#include "web/console_routes.h"

#include <set>
#include <stdexcept>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvatel/accounts/api_tokens.h"
#include "support/route_paths.h"
#include "support/said.h"
#include "unit/web/console_fixture.h"

namespace corvatel::web {
namespace {

using corvatel::testing::ConsoleTest;

std::string Describe(const ConsoleRoute& route) {
  std::string guard;
  // There is no default case: a new guard kind without a case here would show up in the comparison
  // as a bare " (route)" or " (group)".
  switch (route.guard) {
    case ConsoleGuard::kNone:
      guard = "none";
      break;
    case ConsoleGuard::kLoginOnly:
      guard = "login";
      break;
    case ConsoleGuard::kPermission:
      guard = std::string(route.permission);
      break;
  }
  // An open route has no guard to place, so its placement value is left out of the text whatever
  // the entry holds.
  if (route.guard != ConsoleGuard::kNone) {
    guard += route.placement == GuardPlacement::kGroup ? " (group)" : " (route)";
  }
  return std::string(route.method) + " " + std::string(route.path) + " | " + guard + " | " +
         std::string(route.handler);
}

TEST(ConsoleRouteTable, HoldsEveryConsoleRouteWithItsGuardAndHandler) {
  // The order counts as well as the content, so adding, moving or re-guarding a route needs the
  // same change at the same position here. The permission does not always follow the path:
  // /system_environment asks for system_config:read and /monitoring for traffic:read. /otl/:key is
  // open to all, while /otl needs otl:read.
  const std::vector<std::string> expected = {
      "GET /login | none | Login",
      "POST /login | none | Login",
      "POST /logout | none | Logout",
      "GET /change_password | none | ChangePassword",
      "GET /otl/:key | none | Otl",
      "GET / | login (route) | Dashboard",
      "GET /network | network:read (group) | NetworkList",
      "GET /network/add | network:read (group) | NetworkAdd",
      "GET /network/edit/:name | network:read (group) | NetworkEdit",
      "GET /network/edit/:name/tab/:tab | network:read (group) | NetworkEditTab",
      "GET /network/edit/:name/firewall | network:read (group) | NetworkFirewallPage",
      "GET /network/edit/:name/traffic | network:read (group) | NetworkTrafficPage",
      "GET /network/port_forwarding/:name | network:read (group) | NetworkPortForwardingPage",
      "GET /client | client:read (group) | ClientList",
      "GET /client/add | client:read (group) | ClientAdd",
      "GET /client/edit/:name | client:read (group) | ClientEditPage",
      "GET /client/edit/:name/wg0.conf | client:read (group) | ClientDownloadConfig",
      "GET /client/edit/:name/traffic | client:read (group) | ClientTrafficPage",
      "GET /client/online | client:read (group) | ClientOnline",
      "GET /peering | peering:read (group) | PeeringPage",
      "GET /wireguard | wireguard:read (group) | Wireguard",
      "GET /wireguard/tab/:tab | wireguard:read (group) | WireguardTab",
      "GET /openvpn | openvpn:read (group) | OpenVPN",
      "GET /openvpn/tab/:tab | openvpn:read (group) | OpenVPNTab",
      "GET /ikev2 | ikev2:read (group) | IKEv2",
      "GET /ikev2/tab/:tab | ikev2:read (group) | IKEv2Tab",
      "GET /ikev2/advanced_settings | ikev2:read (group) | AdvancedSettings",
      "GET /upstream | upstream:read (route) | Upstream",
      "GET /firewall | firewall:read (group) | Firewall",
      "GET /firewall/tab/:tab | firewall:read (group) | FirewallTab",
      "GET /dns | dns:read (route) | Dns",
      "GET /otl | otl:read (route) | OtlAdmin",
      "GET /networking | networking:read (route) | Networking",
      "GET /system_config | system_config:read (route) | SystemConfig",
      "GET /system_environment | system_config:read (route) | SystemEnvironment",
      "GET /system_users | system_users:read (group) | SystemUsers",
      "GET /system_users/adduser | system_users:read (group) | SystemUsersAddUser",
      "GET /system_users/edit/:username | system_users:read (group) | SystemUsersEditUser",
      "GET /permission_groups | permission_groups:read (group) | PermissionGroups",
      "GET /permission_groups/add | permission_groups:read (group) | PermissionGroupsAdd",
      "GET /permission_groups/edit/:name | permission_groups:read (group) | PermissionGroupsEdit",
      "GET /monitoring | traffic:read (route) | Monitoring",
      "GET /backups | backups:read (group) | Backups",
      "GET /backups/:filename | backups:read (group) | BackupsDownload",
      "GET /diagnostics/wireguard | diagnostics:read (group) | DiagnosticsWireGuard",
      "GET /diagnostics/openvpn | diagnostics:read (group) | DiagnosticsOpenVPN",
      "GET /diagnostics/ikev2 | diagnostics:read (group) | DiagnosticsIKEv2",
      "GET /diagnostics/traffic_control | diagnostics:read (group) | DiagnosticsTrafficControl",
      "GET /diagnostics/telegraf | diagnostics:read (group) | DiagnosticsTelegraf",
      "GET /diagnostics/system | diagnostics:read (group) | DiagnosticsSystem",
      "GET /diagnostics/integrity | diagnostics:read (group) | DiagnosticsIntegrity",
      "GET /diagnostics/panel | diagnostics:read (group) | DiagnosticsPanel",
      "GET /profile | login (route) | Profile",
      "GET /api_tokens | api_tokens:read (route) | ApiPage",
      "GET /api_docs | login (route) | ApiDocs",
  };
  std::vector<std::string> actual;
  for (const ConsoleRoute& route : ConsoleRoutes()) actual.push_back(Describe(route));
  // Compares position by position, so a route that is missing, extra or out of place fails even if
  // all others are right.
  EXPECT_THAT(actual, ::testing::ElementsAreArray(expected));
}

TEST(ConsoleRouteTable, EveryHandlerNameIsKnown) {
  for (const ConsoleRoute& route : ConsoleRoutes()) {
    EXPECT_TRUE(FindConsoleHandler(route.handler)) << route.handler;
  }
  // This lookup returns an empty HandlerFunc for any name, so registration itself must throw; an
  // unknown handler may not wait for the first request to be noticed.
  Router router;
  EXPECT_THROW(RegisterConsoleRouteTable(router, ConsoleRoutes(), [](std::string_view) { return HandlerFunc(); }),
               std::logic_error);
}

TEST(ConsoleRouteTable, GroupRoutesMustShareTheirGroupsGuard) {
  // Both entries are placed in a group and differ in the permission they ask for, network:read
  // against network:write. One guard on the group could not serve both.
  const ConsoleRoute mixed[] = {
      {"GET", "/network", ConsoleGuard::kPermission, "network:read", GuardPlacement::kGroup, "A"},
      {"GET", "/network/add", ConsoleGuard::kPermission, "network:write", GuardPlacement::kGroup, "B"},
  };
  Router router;
  // The lookup returns a callable handler here, so the exception cannot come from a missing one.
  EXPECT_THROW(RegisterConsoleRouteTable(router, mixed, [](std::string_view) { return HandlerFunc([](Context&) {}); }),
               std::logic_error);
}

// A pattern such as /client/edit/:name has to become a requestable path before it can be sent.
std::string ConcretePagePath(std::string_view path) { return testing::ConcretePath("", path); }

// The table on a router whose handlers only say which of them ran.
class ConsoleGuardsTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    RegisterConsoleRouteTable(router_, ConsoleRoutes(), [](std::string_view name) -> HandlerFunc {
      // The name arrives as a view, so the handler keeps its own string, which stays valid when
      // requests run after registration.
      return [name = std::string(name)](Context& c) { c.String(200, "ran " + name); };
    });
  }

  // "ran Handler", or the status and where a redirect points.
  std::string Outcome(const std::string& method, const std::string& path, const std::string& token) {
    Response response = Send(router_, method, path, token);
    if (response.status == 200) return response.body;
    std::string outcome = std::to_string(response.status);
    // Integer division picks out the redirects: 303 / 100 is 3 and gives "303 /login", while 404
    // stays plain "404".
    if (response.status / 100 == 3) outcome += " " + response.Header("Location");
    return outcome;
  }

  Router router_;
};

TEST_F(ConsoleGuardsTest, EveryRouteLetsInExactlyWhomItsGuardAdmits) {
  // Logged in without any permission: enough for a login-only route, not for one that asks for a
  // permission.
  const std::string nobody = LogIn("nobody", {});
  // Holds "*", so a refusal can only come from the password change that is still due.
  const std::string newbie = LogIn("newbie", {"*"}, /*must_change_password=*/true);
  for (const ConsoleRoute& route : ConsoleRoutes()) {
    SCOPED_TRACE(Describe(route));
    const std::string method(route.method);
    const std::string path = ConcretePagePath(route.path);
    const std::string ran = "ran " + std::string(route.handler);
    if (route.guard == ConsoleGuard::kNone) {
      EXPECT_EQ(Outcome(method, path, ""), ran);
      continue;
    }
    // These two checks hold for both guarded kinds: without a session the guard leads to the login
    // page, and a pending password change comes before any permission is honoured.
    EXPECT_EQ(Outcome(method, path, ""), "303 /login");
    EXPECT_EQ(Outcome(method, path, newbie), "303 /change_password");
    if (route.guard == ConsoleGuard::kLoginOnly) {
      EXPECT_EQ(Outcome(method, path, nobody), ran);
      continue;
    }
    // A valid session that lacks the permission is sent home, not to the login page. "/" asks for
    // a login only, so this user can open it and is not redirected again.
    EXPECT_EQ(Outcome(method, path, nobody), "303 /");
    // The route's index in the table gives each permission route its own user with just that one
    // permission. GET /network is at index 6, so "holder6" gets network:read. The subtraction is
    // valid because the loop walks the same array that data() points to.
    const std::string holder = LogIn("holder" + std::to_string(&route - ConsoleRoutes().data()),
                                     {std::string(route.permission)});
    EXPECT_EQ(Outcome(method, path, holder), ran);
  }
}

TEST_F(ConsoleGuardsTest, AnApiTokenOpensNoConsolePage) {
  // The token's owner holds "*", so the refusal below cannot be blamed on missing permissions.
  LogIn("scripter", {"*"});
  TokenCreation made = ApiTokens.CreateToken("scripter", "console", "", "");
  ASSERT_EQ(Said(made.outcome), "success");
  // Built by hand because the token has to travel in the Authorization header, not as the session
  // token that Outcome passes on.
  Request request;
  request.method = "GET";
  request.path = "/network";
  request.headers.emplace("Authorization", "Bearer " + made.token);
  request.client_address = corvatel::testing::kConsoleClient;
  Response response;
  Context context(request, response);
  router_.Dispatch(context);
  // The bearer token counts for nothing here: the answer is the same as for a caller without a
  // session.
  EXPECT_EQ(response.status, 303);
  EXPECT_EQ(response.Header("Location"), "/login");
  ApiTokens.DeleteAllUserTokens("scripter");
}

TEST_F(ConsoleGuardsTest, PathsAndMethodsOutsideTheTable) {
  // With "*" no guard stands in the way, so a 404 below means that no route matched.
  const std::string root = LogIn("root", {"*"});
  struct Case {
    std::string method, path, outcome;
  };
  // A known path with the wrong method answers 404, as POST /network does. /otl/abc fills the :key
  // parameter, while /otl is a route of its own. A parameter takes a single segment, so
  // /network/edit/a/b matches nothing: after the name the table has only tab/:tab, firewall and
  // traffic.
  const std::vector<Case> cases = {
      {"GET", "/diagnostics", "404"},  // only its eight sub-pages exist
      {"POST", "/network", "404"},         {"GET", "/logout", "404"},       {"POST", "/login", "ran Login"},
      {"GET", "/otl/abc", "ran Otl"},      {"GET", "/otl", "ran OtlAdmin"}, {"POST", "/logout", "ran Logout"},
      {"GET", "/network/edit/a/b", "404"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(c.method, c.path, root), c.outcome) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace corvatel::web
