#include "web/api_routes.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "web/controllers_api/api_handlers.h"
#include "web/core/auth.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

constexpr ApiRoute Guarded(std::string_view method, std::string_view path, std::string_view permission,
                           std::string_view handler) {
  return {method, path, ApiGuard::kPermission, permission, handler};
}

// A route that takes an archive upload: the long body limit, behind its
// permission, so only a caller already let through sends that much.
constexpr ApiRoute Upload(std::string_view method, std::string_view path, std::string_view permission,
                          std::string_view handler) {
  return {method, path, ApiGuard::kPermission, permission, handler, kArchiveBodyLimit};
}

constexpr ApiRoute AuthOnly(std::string_view method, std::string_view path, std::string_view handler) {
  return {method, path, ApiGuard::kAuthOnly, "", handler};
}

constexpr ApiRoute Open(std::string_view method, std::string_view path, std::string_view handler) {
  return {method, path, ApiGuard::kNone, "", handler};
}

// clang-format off
constexpr ApiRoute kApiRoutes[] = {
    Open("GET", "/openapi.json", "OpenAPISpec"),

    Guarded("GET", "/system/status",         "system_config:read",  "SystemStatus"),
    Guarded("GET", "/system/info",           "system_config:read",  "SystemInfo"),
    Guarded("PUT", "/system/reload",         "system_config:write", "SystemReload"),
    Guarded("GET", "/system/config",         "system_config:read",  "SystemConfig"),
    Guarded("PUT", "/system/config",         "system_config:write", "SystemEdit"),
    Guarded("PUT", "/system/config/default", "system_config:write", "SystemDefault"),
    Guarded("GET", "/system/environment",    "system_config:read",  "SystemEnvironment"),

    Guarded("GET",    "/network",                                           "network:read",   "NetworkList"),
    // A suggestion is the first step of creating a network, so it needs the
    // right to create one.
    Guarded("GET",    "/network/suggested",                                 "network:write",  "NetworkSuggested"),
    Guarded("POST",   "/network",                                           "network:write",  "NetworkAdd"),
    Guarded("GET",    "/network/:name",                                     "network:read",   "NetworkGet"),
    Guarded("PUT",    "/network/:name",                                     "network:write",  "NetworkEdit"),
    Guarded("DELETE", "/network/:name",                                     "network:delete", "NetworkDelete"),
    Guarded("GET",    "/network/:name/client",                              "network:read",   "NetworkClients"),
    Guarded("GET",    "/network/:name/available_ip",                        "network:read",   "NetworkAvailableIPs"),
    Guarded("PUT",    "/network/:name/set_bandwidth",                       "network:write",  "NetworkSetBandwidth"),
    Guarded("GET",    "/network/:name/dump",                                "network:read",   "NetworkDump"),
    Guarded("GET",    "/network/:name/traffic_control",                     "network:read",   "NetworkTrafficControl"),
    Guarded("GET",    "/network/:name/wireguard/info",                      "network:read",   "NetworkWireguardInfo"),
    Guarded("PUT",    "/network/:name/wireguard/regenerate_keys",           "network:write",  "NetworkWireguardRegenerateKeys"),
    Guarded("POST",   "/network/:name/wireguard/derive_public_key",         "network:write",  "NetworkWireguardDerivePublicKey"),
    Guarded("GET",    "/network/:name/openvpn/info",                        "network:read",   "NetworkOpenvpnInfo"),
    Guarded("GET",    "/network/:name/ikev2/info",                          "network:read",   "NetworkIkev2Info"),
    Guarded("GET",    "/network/:name/traffic/available",                   "network:read",   "NetworkTrafficAvailable"),
    Guarded("GET",    "/network/:name/traffic/:year/:month",                "network:read",   "NetworkTrafficStatistics"),
    Guarded("GET",    "/network/online",                                    "network:read",   "NetworkOnline"),
    Guarded("GET",    "/network/:name/port_forwarding",                     "network:read",   "NetworkPortForwarding"),
    Guarded("POST",   "/network/:name/port_forwarding",                     "network:write",  "NetworkPortForwardingAdd"),
    Guarded("DELETE", "/network/:name/port_forwarding/:dst_port/:protocol", "network:delete", "NetworkPortForwardingDelete"),
    Guarded("GET",    "/network/:name/route",                               "network:read",   "NetworkRoutes"),
    Guarded("POST",   "/network/:name/route",                               "network:write",  "NetworkRouteAdd"),
    Guarded("DELETE", "/network/:name/route/*destination",                  "network:delete", "NetworkRouteDelete"),
    Guarded("GET",    "/network/:name/firewall/:type",                      "network:read",   "NetworkFirewallRules"),
    Guarded("POST",   "/network/:name/firewall/:type",                      "network:write",  "NetworkFirewallRuleAdd"),
    Guarded("DELETE", "/network/:name/firewall/:type/:rule",                "network:delete", "NetworkFirewallRuleDelete"),
    Guarded("PUT",    "/network/:name/firewall/reload",                     "network:write",  "NetworkFirewallReload"),

    Guarded("GET",    "/client",                                 "client:read",   "ClientList"),
    // A suggestion is the first step of creating a client, so it needs the
    // right to create one.
    Guarded("GET",    "/client/suggested",                       "client:write",  "ClientSuggested"),
    Guarded("POST",   "/client",                                 "client:write",  "ClientAdd"),
    Guarded("GET",    "/client/:name",                           "client:read",   "ClientGet"),
    Guarded("PUT",    "/client/:name",                           "client:write",  "ClientEdit"),
    Guarded("DELETE", "/client/:name",                           "client:delete", "ClientDelete"),
    Guarded("GET",    "/client/:name/config/text",               "client:read",   "ClientConfigText"),
    Guarded("GET",    "/client/:name/wireguard/profile",         "client:read",   "ClientConfigText"),
    Guarded("GET",    "/client/:name/config/qr",                 "client:read",   "ClientConfigQR"),
    Guarded("GET",    "/client/:name/otl",                       "client:read",   "ClientOtl"),
    Guarded("GET",    "/client/:name/dump",                      "client:read",   "ClientDump"),
    Guarded("GET",    "/client/:name/firewall/mangle",           "client:read",   "ClientFirewallMangleRules"),
    Guarded("GET",    "/client/:name/traffic_control",           "client:read",   "ClientTrafficControl"),
    Guarded("GET",    "/client/:name/ikev2/profile",             "client:read",   "ClientIkev2Profile"),
    Guarded("GET",    "/client/:name/openvpn/profile",           "client:read",   "ClientOpenvpnProfile"),
    Guarded("GET",    "/client/:name/wireguard/keys",            "client:read",   "ClientWireguardKeys"),
    Guarded("PUT",    "/client/:name/wireguard/regenerate_keys", "client:write",  "ClientWireguardRegenerateKeys"),
    Guarded("PUT",    "/client/:name/wireguard/keys",            "client:write",  "ClientWireguardUpdateKeys"),
    Guarded("PUT",    "/client/:name/openvpn/regenerate",        "client:write",  "ClientOpenvpnRegenerate"),
    Guarded("GET",    "/client/:name/traffic/:year/:month",      "client:read",   "ClientTrafficStatistics"),
    Guarded("GET",    "/client/:name/traffic/available",         "client:read",   "ClientTrafficAvailable"),
    Guarded("GET",    "/client/online",                          "client:read",   "ClientsOnline"),
    Guarded("GET",    "/client/:name/openvpn/cert_status",       "client:read",   "ClientOpenvpnCertStatus"),

    Guarded("GET",    "/peering",       "peering:read",   "PeeringList"),
    Guarded("POST",   "/peering",       "peering:write",  "PeeringAdd"),
    Guarded("DELETE", "/peering/:name", "peering:delete", "PeeringDelete"),

    Guarded("GET", "/wireguard/info",             "wireguard:read",  "WireguardInfo"),
    Guarded("GET", "/wireguard/status",           "wireguard:read",  "WireguardStatus"),
    Guarded("GET", "/wireguard/config",           "wireguard:read",  "WireguardConfig"),
    Guarded("PUT", "/wireguard",                  "wireguard:write", "WireguardEdit"),
    Guarded("GET", "/wireguard/settings",         "wireguard:read",  "WireguardSettings"),
    Guarded("PUT", "/wireguard/settings",         "wireguard:write", "WireguardSettingsEdit"),
    Guarded("PUT", "/wireguard/settings/default", "wireguard:write", "WireguardSettingsDefault"),
    Guarded("GET", "/wireguard/online",           "wireguard:read",  "WireguardOnline"),
    Guarded("GET", "/wireguard/clients",          "wireguard:read",  "WireguardClients"),

    Guarded("GET",    "/openvpn/info",                 "openvpn:read",   "OpenvpnInfo"),
    Guarded("GET",    "/openvpn/status",               "openvpn:read",   "OpenvpnStatus"),
    Guarded("GET",    "/openvpn/config",               "openvpn:read",   "OpenvpnConfig"),
    Guarded("PUT",    "/openvpn",                      "openvpn:write",  "OpenvpnEdit"),
    Guarded("PUT",    "/openvpn/generate_ca",          "openvpn:write",  "OpenvpnGenerateCa"),
    Guarded("DELETE", "/openvpn/delete_ca",            "openvpn:delete", "OpenvpnDeleteCa"),
    Guarded("PUT",    "/openvpn/generate_server",      "openvpn:write",  "OpenvpnGenerateServer"),
    Guarded("DELETE", "/openvpn/delete_server",        "openvpn:delete", "OpenvpnDeleteServer"),
    Guarded("PUT",    "/openvpn/generate_dh",          "openvpn:write",  "OpenvpnGenerateDh"),
    Guarded("PUT",    "/openvpn/generate_ta",          "openvpn:write",  "OpenvpnGenerateTa"),
    Guarded("GET",    "/openvpn/settings",             "openvpn:read",   "OpenvpnSettings"),
    Guarded("PUT",    "/openvpn/settings",             "openvpn:write",  "OpenvpnSettingsEdit"),
    Guarded("PUT",    "/openvpn/settings/default",     "openvpn:write",  "OpenvpnSettingsDefault"),
    Guarded("GET",    "/openvpn/online",               "openvpn:read",   "OpenvpnOnline"),
    Guarded("DELETE", "/openvpn/online/:name",         "openvpn:delete", "OpenvpnOnlineDelete"),
    Guarded("GET",    "/openvpn/client_profile/:name", "openvpn:read",   "OpenvpnClientProfile"),
    Guarded("GET",    "/openvpn/clients",              "openvpn:read",   "OpenvpnClients"),

    Guarded("GET",    "/ikev2/info",                      "ikev2:read",   "Ikev2Info"),
    Guarded("GET",    "/ikev2/status",                    "ikev2:read",   "Ikev2Status"),
    Guarded("GET",    "/ikev2/config",                    "ikev2:read",   "Ikev2Config"),
    Guarded("PUT",    "/ikev2/import_ca_rsa",             "ikev2:write",  "Ikev2ImportCaRsa"),
    Guarded("PUT",    "/ikev2/generate_ca_rsa",           "ikev2:write",  "Ikev2GenerateCaRsa"),
    Guarded("DELETE", "/ikev2/delete_ca_rsa",             "ikev2:delete", "Ikev2DeleteCaRsa"),
    Guarded("PUT",    "/ikev2/generate_server_rsa",       "ikev2:write",  "Ikev2GenerateServerRsa"),
    Guarded("DELETE", "/ikev2/delete_server_rsa",         "ikev2:delete", "Ikev2DeleteServerRsa"),
    Guarded("PUT",    "/ikev2",                           "ikev2:write",  "Ikev2Edit"),
    Guarded("GET",    "/ikev2/advanced_settings",         "ikev2:read",   "Ikev2AdvancedSettings"),
    Guarded("PUT",    "/ikev2/advanced_settings",         "ikev2:write",  "Ikev2AdvancedSettingsEdit"),
    Guarded("PUT",    "/ikev2/advanced_settings/default", "ikev2:write",  "Ikev2AdvancedSettingsDefault"),
    Guarded("GET",    "/ikev2/online",                    "ikev2:read",   "Ikev2Online"),
    Guarded("DELETE", "/ikev2/online/:name",              "ikev2:delete", "Ikev2OnlineDelete"),
    Guarded("GET",    "/ikev2/clients",                   "ikev2:read",   "Ikev2Clients"),

    Guarded("GET",    "/firewall/info",                  "firewall:read",   "FirewallInfo"),
    Guarded("GET",    "/firewall/conf",                  "firewall:read",   "FirewallConf"),
    Guarded("PUT",    "/firewall/conf",                  "firewall:write",  "FirewallConfPut"),
    Guarded("PUT",    "/firewall/reload",                "firewall:write",  "FirewallReload"),
    Guarded("GET",    "/firewall/reload/status",         "firewall:read",   "FirewallReloadStatus"),
    Guarded("GET",    "/firewall/rules/pre",             "firewall:read",   "FirewallRulesPre"),
    Guarded("POST",   "/firewall/rules/pre",             "firewall:write",  "FirewallRulesPreAdd"),
    Guarded("PUT",    "/firewall/rules/pre/:name",       "firewall:write",  "FirewallRulesPreEdit"),
    Guarded("DELETE", "/firewall/rules/pre/:name",       "firewall:delete", "FirewallRulesPreDelete"),
    Guarded("PUT",    "/firewall/rules/pre/:name/move",  "firewall:write",  "FirewallRulesPreMove"),
    Guarded("GET",    "/firewall/rules/post",            "firewall:read",   "FirewallRulesPost"),
    Guarded("POST",   "/firewall/rules/post",            "firewall:write",  "FirewallRulesPostAdd"),
    Guarded("PUT",    "/firewall/rules/post/:name",      "firewall:write",  "FirewallRulesPostEdit"),
    Guarded("DELETE", "/firewall/rules/post/:name",      "firewall:delete", "FirewallRulesPostDelete"),
    Guarded("PUT",    "/firewall/rules/post/:name/move", "firewall:write",  "FirewallRulesPostMove"),
    Guarded("GET",    "/firewall/ipset",                 "firewall:read",   "FirewallIpset"),

    Guarded("GET",    "/dns",                         "dns:read",   "Dns"),
    Guarded("PUT",    "/dns",                         "dns:write",  "DnsEdit"),
    Guarded("GET",    "/dns/records",                 "dns:read",   "DnsRecords"),
    Guarded("POST",   "/dns/records",                 "dns:write",  "DnsRecordAdd"),
    Guarded("PUT",    "/dns/records/:name",           "dns:write",  "DnsRecordEdit"),
    Guarded("DELETE", "/dns/records/:name",           "dns:delete", "DnsRecordDelete"),
    Guarded("GET",    "/dns/adblock",                 "dns:read",   "DnsAdBlock"),
    Guarded("PUT",    "/dns/adblock",                 "dns:write",  "DnsAdBlockEdit"),
    Guarded("POST",   "/dns/adblock/update",          "dns:write",  "DnsAdBlockUpdate"),
    Guarded("POST",   "/dns/adblock/lists",           "dns:write",  "DnsAdBlockListAdd"),
    Guarded("DELETE", "/dns/adblock/lists/:name",     "dns:delete", "DnsAdBlockListDelete"),
    Guarded("GET",    "/dns/adblock/whitelist",       "dns:read",   "DnsAdBlockWhitelist"),
    Guarded("POST",   "/dns/adblock/whitelist",       "dns:write",  "DnsAdBlockWhitelistAdd"),
    Guarded("DELETE", "/dns/adblock/whitelist/:name", "dns:delete", "DnsAdBlockWhitelistDelete"),

    Guarded("GET",    "/otl/config",                   "otl:read",   "OtlConfig"),
    Guarded("PUT",    "/otl/config",                   "otl:write",  "OtlConfigEdit"),
    Guarded("PUT",    "/otl/config/default",           "otl:write",  "OtlConfigDefault"),
    Guarded("GET",    "/otl/list",                     "otl:read",   "OtlList"),
    Guarded("DELETE", "/otl/list/:key",                "otl:delete", "OtlDelete"),
    Guarded("GET",    "/otl/config_wireguard",         "otl:read",   "OtlConfigWireguard"),
    Guarded("PUT",    "/otl/config_wireguard",         "otl:write",  "OtlConfigWireguardEdit"),
    Guarded("PUT",    "/otl/config_wireguard/default", "otl:write",  "OtlConfigWireguardDefault"),
    Guarded("GET",    "/otl/config_ikev2",             "otl:read",   "OtlConfigIkev2"),
    Guarded("PUT",    "/otl/config_ikev2",             "otl:write",  "OtlConfigIkev2Edit"),
    Guarded("PUT",    "/otl/config_ikev2/default",     "otl:write",  "OtlConfigIkev2Default"),
    Guarded("GET",    "/otl/config_openvpn",           "otl:read",   "OtlConfigOpenvpn"),
    Guarded("PUT",    "/otl/config_openvpn",           "otl:write",  "OtlConfigOpenvpnEdit"),
    Guarded("PUT",    "/otl/config_openvpn/default",   "otl:write",  "OtlConfigOpenvpnDefault"),

    // The egress choices of a network: whoever may read networks may read
    // them.
    Guarded("GET",    "/upstream",                     "network:read",    "UpstreamList"),
    Guarded("GET",    "/upstream/wg",                  "upstream:read",   "WgUpstreamList"),
    Guarded("POST",   "/upstream/wg",                  "upstream:write",  "WgUpstreamAdd"),
    // Hands out a fresh key pair, which only serves creating an upstream.
    Guarded("GET",    "/upstream/wg_genkeys",          "upstream:write",  "WgUpstreamGenKeys"),
    Guarded("POST",   "/upstream/wg_import",           "upstream:write",  "WgUpstreamImportConf"),
    Guarded("GET",    "/upstream/wg/:name",            "upstream:read",   "WgUpstreamGet"),
    Guarded("PUT",    "/upstream/wg/:name",            "upstream:write",  "WgUpstreamEdit"),
    Guarded("DELETE", "/upstream/wg/:name",            "upstream:delete", "WgUpstreamDelete"),
    Guarded("PUT",    "/upstream/wg/:name/connect",    "upstream:write",  "WgUpstreamConnect"),
    Guarded("PUT",    "/upstream/wg/:name/disconnect", "upstream:write",  "WgUpstreamDisconnect"),
    Guarded("GET",    "/upstream/wg/:name/status",     "upstream:read",   "WgUpstreamStatus"),

    Guarded("GET",    "/networking",                 "networking:read",  "NetworkingList"),
    Guarded("GET",    "/networking/routes",          "networking:read",  "NetworkingRoutes"),
    Guarded("GET",    "/networking/iface/:name",     "networking:read",  "NetworkingIfaceGet"),
    Guarded("POST",   "/networking/iface",           "networking:write", "NetworkingIfaceAdd"),
    Guarded("PUT",    "/networking/iface/:name",     "networking:write", "NetworkingIfaceEdit"),
    // Removing an interface or a host route is an edit of the host's
    // interface file: networking has no delete right of its own.
    Guarded("DELETE", "/networking/iface/:name",     "networking:write", "NetworkingIfaceDelete"),
    Guarded("POST",   "/networking/route",           "networking:write", "NetworkingRouteAdd"),
    Guarded("DELETE", "/networking/route",           "networking:write", "NetworkingRouteDelete"),
    Guarded("POST",   "/networking/apply",           "networking:write", "NetworkingApply"),
    Guarded("POST",   "/networking/confirm",         "networking:write", "NetworkingConfirm"),
    Guarded("POST",   "/networking/revert",          "networking:write", "NetworkingRevert"),
    Guarded("GET",    "/networking/rollback_status", "networking:read",  "NetworkingRollbackStatus"),

    Guarded("GET", "/diagnostics/logs/:source",     "diagnostics:read", "DiagnosticsLogs"),
    Guarded("GET", "/diagnostics/info",             "diagnostics:read", "DiagnosticsInfoAPI"),
    Guarded("GET", "/diagnostics/tc",               "diagnostics:read", "DiagnosticsTcAll"),
    Guarded("GET", "/diagnostics/tc/network/:name", "diagnostics:read", "DiagnosticsTcNetwork"),
    Guarded("GET", "/diagnostics/tc/client/:name",  "diagnostics:read", "DiagnosticsTcClient"),

    Guarded("GET",  "/integrity/status",     "firewall:read",  "IntegrityStatus"),
    // An audit only compares and reports; readers of the firewall may run it.
    Guarded("POST", "/integrity/audit",      "firewall:read",  "IntegrityAudit"),
    Guarded("POST", "/integrity/fix",        "firewall:write", "IntegrityFix"),
    Guarded("GET",  "/integrity/log",        "firewall:read",  "IntegrityLog"),
    Guarded("GET",  "/integrity/log/stream", "firewall:read",  "IntegrityLogStream"),

    Guarded("GET", "/monitoring",              "traffic:read",  "Monitoring"),
    Guarded("GET", "/monitoring/status",       "traffic:read",  "MonitoringStatus"),
    Guarded("PUT", "/monitoring",              "traffic:write", "MonitoringEdit"),
    Guarded("PUT", "/monitoring/apply",        "traffic:write", "MonitoringApply"),
    Guarded("GET", "/monitoring/apply/status", "traffic:read",  "MonitoringApplyStatus"),
    Guarded("GET", "/monitoring/metrics",      "traffic:read",  "MonitoringMetrics"),

    Guarded("GET",    "/backups/config",    "backups:read",   "BackupsConfig"),
    Guarded("PUT",    "/backups/config",    "backups:write",  "BackupsEdit"),
    Guarded("GET",    "/backups",           "backups:read",   "BackupsList"),
    Guarded("POST",   "/backups",           "backups:write",  "BackupsCreate"),
    Guarded("PUT",    "/backups/restore",   "backups:write",  "BackupsRestore"),
    Upload("POST",    "/backups/upload",    "backups:write",  "BackupsUpload"),
    Guarded("POST",   "/backups/test_ftp",  "backups:write",  "BackupsTestFtp"),
    Guarded("GET",    "/backups/:filename", "backups:read",   "BackupsDownload"),
    Guarded("DELETE", "/backups/:filename", "backups:delete", "BackupsDelete"),

    Guarded("GET",    "/api_tokens",                 "api_tokens:read",   "ApiTokensList"),
    Guarded("GET",    "/api_tokens/:username",       "api_tokens:read",   "ApiTokensListByUser"),
    Guarded("POST",   "/api_tokens",                 "api_tokens:write",  "ApiTokensCreate"),
    Guarded("DELETE", "/api_tokens/:username/:name", "api_tokens:delete", "ApiTokensDelete"),

    Guarded("GET",    "/permission_groups",       "permission_groups:read",   "PermissionGroupsList"),
    Guarded("GET",    "/permission_groups/:name", "permission_groups:read",   "PermissionGroupsGet"),
    Guarded("POST",   "/permission_groups",       "permission_groups:write",  "PermissionGroupsAdd"),
    Guarded("PUT",    "/permission_groups/:name", "permission_groups:write",  "PermissionGroupsEdit"),
    Guarded("DELETE", "/permission_groups/:name", "permission_groups:delete", "PermissionGroupsDelete"),
    Guarded("GET",    "/permission_registry",     "permission_groups:read",   "PermissionRegistry"),

    // Each acts on the caller's own account, so being logged in is enough.
    AuthOnly("GET",    "/profile",              "ProfileGet"),
    AuthOnly("PUT",    "/profile",              "ProfileEdit"),
    AuthOnly("GET",    "/profile/permissions",  "ProfilePermissions"),
    AuthOnly("GET",    "/profile/tokens",       "ProfileTokensList"),
    AuthOnly("POST",   "/profile/tokens",       "ProfileTokensCreate"),
    AuthOnly("DELETE", "/profile/tokens/:name", "ProfileTokensDelete"),
    AuthOnly("PUT",    "/change_password",      "ForceChangePassword"),
    AuthOnly("PUT",    "/system_users/theme",   "SystemUsersSetTheme"),

    Guarded("GET",    "/system_users",           "system_users:read",   "SystemUsersList"),
    Guarded("GET",    "/system_users/:username", "system_users:read",   "SystemUsersGet"),
    Guarded("POST",   "/system_users",           "system_users:write",  "SystemUsersAdd"),
    Guarded("PUT",    "/system_users/:username", "system_users:write",  "SystemUsersEdit"),
    Guarded("DELETE", "/system_users/:username", "system_users:delete", "SystemUsersDelete"),
};

// clang-format on

HandlerChain GuardOf(const ApiRoute& route) {
  switch (route.guard) {
    case ApiGuard::kPermission:
      return {RequirePermission(std::string(route.permission))};
    case ApiGuard::kAuthOnly:
      return {RequireAuth()};
    case ApiGuard::kNone:
      break;
  }
  return {};
}

}  // namespace

std::span<const ApiRoute> ApiRoutes() { return kApiRoutes; }

std::vector<std::string> UnboundApiRoutes(std::span<const ApiRoute> routes, const ApiHandlerLookup& find_handler) {
  std::vector<std::string> unbound;
  for (const ApiRoute& route : routes) {
    if (!find_handler(route.handler)) {
      unbound.push_back(std::string(route.method) + " " + std::string(route.path) + " -> " + std::string(route.handler));
    }
  }
  return unbound;
}

void RegisterApiRouteTable(const RouteGroup& router, std::span<const ApiRoute> routes,
                           const ApiHandlerLookup& find_handler) {
  std::vector<std::string> unbound = UnboundApiRoutes(routes, find_handler);
  if (!unbound.empty()) throw std::logic_error("API route without a handler: " + unbound.front());
  const RouteGroup api = router.Group("/api/v1/");
  for (const ApiRoute& route : routes) {
    api.Group("", GuardOf(route))
        .Handle(std::string(route.method), std::string(route.path), find_handler(route.handler), route.body_limit);
  }
}

void registerApiRoutes(const Router& router) { RegisterApiRouteTable(router, ApiRoutes(), FindApiHandler); }

}  // namespace corvatel::web
