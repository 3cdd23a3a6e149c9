/*
 * Holds the console's page table and turns each row into a route with its guard. The small
 * constexpr builders fix the guard and its placement, so a row states only what differs.
 * RegisterConsoleRouteTable first looks up every handler, then walks the rows again: grouped rows
 * go through ConsoleGroups, which creates a group at its first row and holds later rows to the
 * same guard, while the rest are registered under their full path. registerWebRoutes ties the
 * table to FindConsoleHandler, which asks the login handlers before the pages.
 */
#include "web/console_routes.h"

#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "web/controllers_web/login.h"
#include "web/controllers_web/pages.h"
#include "web/core/auth.h"

namespace corvatel::web {

namespace {

// Takes the method because login and logout need POST; the other builders are fixed to GET. The
// placement given here has no effect, as registration tests for kNone first.
constexpr ConsoleRoute OpenPage(std::string_view method, std::string_view path, std::string_view handler) {
  return {method, path, ConsoleGuard::kNone, "", GuardPlacement::kRoute, handler};
}

constexpr ConsoleRoute LoggedIn(std::string_view path, std::string_view handler) {
  return {"GET", path, ConsoleGuard::kLoginOnly, "", GuardPlacement::kRoute, handler};
}

// Rows that share a first segment must also share `permission`: ConsoleGroups::For throws at the
// first one that differs, which ends the registration.
constexpr ConsoleRoute InGroup(std::string_view path, std::string_view permission, std::string_view handler) {
  return {"GET", path, ConsoleGuard::kPermission, permission, GuardPlacement::kGroup, handler};
}

// Keeps the guard off other paths under the same first segment: /otl asks for otl:read while
// /otl/:key stays open.
constexpr ConsoleRoute Alone(std::string_view path, std::string_view permission, std::string_view handler) {
  return {"GET", path, ConsoleGuard::kPermission, permission, GuardPlacement::kRoute, handler};
}

// clang-format off
constexpr ConsoleRoute kConsoleRoutes[] = {
    OpenPage("GET",  "/login",           "Login"),
    OpenPage("POST", "/login",           "Login"),
    OpenPage("POST", "/logout",          "Logout"),
    OpenPage("GET",  "/change_password", "ChangePassword"),
    OpenPage("GET",  "/otl/:key",        "Otl"),

    LoggedIn("/", "Dashboard"),

    InGroup("/network",                      "network:read", "NetworkList"),
    InGroup("/network/add",                  "network:read", "NetworkAdd"),
    InGroup("/network/edit/:name",           "network:read", "NetworkEdit"),
    InGroup("/network/edit/:name/tab/:tab",  "network:read", "NetworkEditTab"),
    InGroup("/network/edit/:name/firewall",  "network:read", "NetworkFirewallPage"),
    InGroup("/network/edit/:name/traffic",   "network:read", "NetworkTrafficPage"),
    InGroup("/network/port_forwarding/:name", "network:read", "NetworkPortForwardingPage"),

    InGroup("/client",                    "client:read", "ClientList"),
    InGroup("/client/add",                "client:read", "ClientAdd"),
    InGroup("/client/edit/:name",         "client:read", "ClientEditPage"),
    InGroup("/client/edit/:name/wg0.conf", "client:read", "ClientDownloadConfig"),
    InGroup("/client/edit/:name/traffic", "client:read", "ClientTrafficPage"),
    InGroup("/client/online",             "client:read", "ClientOnline"),

    InGroup("/peering", "peering:read", "PeeringPage"),

    InGroup("/wireguard",          "wireguard:read", "Wireguard"),
    InGroup("/wireguard/tab/:tab", "wireguard:read", "WireguardTab"),
    InGroup("/openvpn",            "openvpn:read",   "OpenVPN"),
    InGroup("/openvpn/tab/:tab",   "openvpn:read",   "OpenVPNTab"),
    InGroup("/ikev2",                   "ikev2:read", "IKEv2"),
    InGroup("/ikev2/tab/:tab",          "ikev2:read", "IKEv2Tab"),
    InGroup("/ikev2/advanced_settings", "ikev2:read", "AdvancedSettings"),

    Alone("/upstream", "upstream:read", "Upstream"),

    InGroup("/firewall",          "firewall:read", "Firewall"),
    InGroup("/firewall/tab/:tab", "firewall:read", "FirewallTab"),

    Alone("/dns",                "dns:read",           "Dns"),
    Alone("/otl",                "otl:read",           "OtlAdmin"),
    Alone("/networking",         "networking:read",    "Networking"),
    Alone("/system_config",      "system_config:read", "SystemConfig"),
    Alone("/system_environment", "system_config:read", "SystemEnvironment"),

    InGroup("/system_users",                "system_users:read", "SystemUsers"),
    InGroup("/system_users/adduser",        "system_users:read", "SystemUsersAddUser"),
    InGroup("/system_users/edit/:username", "system_users:read", "SystemUsersEditUser"),

    InGroup("/permission_groups",            "permission_groups:read", "PermissionGroups"),
    InGroup("/permission_groups/add",        "permission_groups:read", "PermissionGroupsAdd"),
    InGroup("/permission_groups/edit/:name", "permission_groups:read", "PermissionGroupsEdit"),

    Alone("/monitoring", "traffic:read", "Monitoring"),

    InGroup("/backups",           "backups:read", "Backups"),
    InGroup("/backups/:filename", "backups:read", "BackupsDownload"),

    // The group has no page of its own at /diagnostics.
    InGroup("/diagnostics/wireguard",       "diagnostics:read", "DiagnosticsWireGuard"),
    InGroup("/diagnostics/openvpn",         "diagnostics:read", "DiagnosticsOpenVPN"),
    InGroup("/diagnostics/ikev2",           "diagnostics:read", "DiagnosticsIKEv2"),
    InGroup("/diagnostics/traffic_control", "diagnostics:read", "DiagnosticsTrafficControl"),
    InGroup("/diagnostics/telegraf",        "diagnostics:read", "DiagnosticsTelegraf"),
    InGroup("/diagnostics/system",          "diagnostics:read", "DiagnosticsSystem"),
    InGroup("/diagnostics/integrity",       "diagnostics:read", "DiagnosticsIntegrity"),
    InGroup("/diagnostics/panel",           "diagnostics:read", "DiagnosticsPanel"),

    LoggedIn("/profile", "Profile"),
    Alone("/api_tokens", "api_tokens:read", "ApiPage"),
    LoggedIn("/api_docs", "ApiDocs"),
};
// clang-format on

HandlerChain GuardOf(const ConsoleRoute& route) {
  switch (route.guard) {
    case ConsoleGuard::kNone:
      return {};
    case ConsoleGuard::kLoginOnly:
      return {WebRequirePermission("")};
    case ConsoleGuard::kPermission:
      return {WebRequirePermission(std::string(route.permission))};
  }
  return {};
}

// "/network/edit/:name" -> "/network".
std::string GroupPrefix(std::string_view path) { return std::string(path.substr(0, path.find('/', 1))); }

// The route groups met so far, each with the one guard its routes share.
class ConsoleGroups {
 public:
  explicit ConsoleGroups(const RouteGroup& router) : router_(router) {}

  // Finds or creates the group, then compares the row with the stored guard; a row that just
  // created the entry matches itself. The returned reference stays good while further groups are
  // added, since std::map does not move its elements.
  const RouteGroup& For(const ConsoleRoute& route) {
    std::string prefix = GroupPrefix(route.path);
    auto found = groups_.find(prefix);
    if (found == groups_.end()) {
      // The group's guard chain is built here only, from the first row met, so later rows do not
      // stack a second guard on it.
      found = groups_.emplace(prefix, Entry{router_.Group(prefix, GuardOf(route)), route.guard, route.permission}).first;
    }
    const Entry& entry = found->second;
    // After "/network" with "network:read", a grouped "/network/x" with "client:read" fails here
    // instead of running under the wrong permission. Rows before it are already on the router by
    // then.
    if (entry.guard != route.guard || entry.permission != route.permission) {
      throw std::logic_error("console route " + std::string(route.path) + " asks for another guard than its group");
    }
    return entry.group;
  }

 private:
  // Guard and permission are kept beside the group to compare later rows with. `permission` is a
  // view of the row's text, which must last as long as the map.
  struct Entry {
    RouteGroup group;
    ConsoleGuard guard;
    std::string_view permission;
  };
  const RouteGroup& router_;
  std::map<std::string, Entry> groups_;
};

HandlerFunc FindLoginHandler(std::string_view name) {
  if (name == "Login") return Login;
  if (name == "Logout") return Logout;
  if (name == "ChangePassword") return ChangePassword;
  return {};
}

}  // namespace

std::span<const ConsoleRoute> ConsoleRoutes() { return kConsoleRoutes; }

void RegisterConsoleRouteTable(const RouteGroup& router, std::span<const ConsoleRoute> routes,
                               const ConsoleHandlerLookup& find_handler) {
  // A pass of its own, so that a missing handler is found while the router is still untouched. The
  // lookup runs again for each row below and has to give the same answer both times.
  for (const ConsoleRoute& route : routes) {
    if (!find_handler(route.handler)) {
      throw std::logic_error("console route " + std::string(route.path) + " has no handler " + std::string(route.handler));
    }
  }
  // One object for the whole walk lets the rows of a group share it even when they are not
  // adjacent in the table.
  ConsoleGroups groups(router);
  for (const ConsoleRoute& route : routes) {
    HandlerFunc handler = find_handler(route.handler);
    std::string method(route.method);
    if (route.guard != ConsoleGuard::kNone && route.placement == GuardPlacement::kGroup) {
      const RouteGroup& group = groups.For(route);
      // "/network/edit/:name" loses the 8 characters of "/network" and becomes "/edit/:name";
      // "/network" itself becomes an empty path, the group's own page.
      std::string relative(route.path.substr(GroupPrefix(route.path).size()));
      group.Handle(method, relative, std::move(handler));
    } else {
      // For an open row GuardOf returns an empty chain, so one call serves guarded and bare routes
      // alike.
      router.Group("", GuardOf(route)).Handle(method, std::string(route.path), std::move(handler));
    }
  }
}

// A login name wins over a page of the same name. The empty function from FindLoginHandler tests
// as false, which lets the search go on to the pages.
HandlerFunc FindConsoleHandler(std::string_view name) {
  if (HandlerFunc handler = FindLoginHandler(name)) return handler;
  return FindPageHandler(name);
}

void registerWebRoutes(const Router& router) {
  RegisterConsoleRouteTable(router, ConsoleRoutes(), FindConsoleHandler);
}

}  // namespace corvatel::web
