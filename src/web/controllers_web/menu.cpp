/*
 * Builds the console's menu as a tree of nodes during static initialization and derives from it
 * the smaller tree one user is shown. Small builder functions make the nodes, so the table reads
 * like the menu itself. The filter walks the tree recursively: links are tested one by one, and
 * what is left of a group is tidied before the group is kept or dropped. Tidying has to come after
 * filtering, since only then is it known which dividers still separate anything.
 */
#include "web/controllers_web/menu.h"

#include <utility>

#include "corvatel/accounts/permissions.h"

namespace corvatel {

namespace {

MenuItem Link(std::string title, std::string url, std::string permission = "") {
  MenuItem item;
  item.Title = std::move(title);
  item.URL = std::move(url);
  item.Permission = std::move(permission);
  return item;
}

// A group carries no permission of its own, so its visibility follows from its children alone. It
// needs at least one child: the filter takes a node without children for a link.
MenuItem Group(std::string title, std::vector<MenuItem> children) {
  MenuItem item;
  item.Title = std::move(title);
  item.Children = std::move(children);
  return item;
}

MenuItem Divider() {
  MenuItem item;
  item.Divider = true;
  return item;
}

// A group's children with the dividers that would draw a line at either end,
// or two lines in a row, taken out.
std::vector<MenuItem> TidyDividers(std::vector<MenuItem> children) {
  std::vector<MenuItem> tidy;
  for (MenuItem& child : children) {
    // With only "peering:read", Networks arrives here as divider, Peering; `tidy` is still empty
    // at the divider, so just Peering stays.
    if (child.Divider && (tidy.empty() || tidy.back().Divider)) continue;
    tidy.push_back(std::move(child));
  }
  // One removal is enough, because the loop never lets two dividers stand together. With only
  // "network:read", Networks is cut from link, divider to the link.
  if (!tidy.empty() && tidy.back().Divider) tidy.pop_back();
  return tidy;
}

}  // namespace

const std::vector<MenuItem> MenuDefinition = {
    Link("Dashboard", "/"),
    Group("Networks",
          {
              Link("List of networks", "/network", "network:read"),
              Link("Add network", "/network/add", "network:write"),
              Divider(),
              Link("Peering", "/peering", "peering:read"),
          }),
    Group("Clients",
          {
              Link("List of clients", "/client", "client:read"),
              Link("Add client", "/client/add", "client:write"),
              Divider(),
              Link("Clients online", "/client/online", "client:read"),
          }),
    Group("VPN Servers",
          {
              Link("WireGuard", "/wireguard", "wireguard:read"),
              Link("OpenVPN", "/openvpn", "openvpn:read"),
              Link("IKEv2", "/ikev2", "ikev2:read"),
              Divider(),
              Link("Upstreams", "/upstream", "upstream:read"),
          }),
    Group("Diagnostics",
          {
              Link("WireGuard", "/diagnostics/wireguard", "diagnostics:read"),
              Link("OpenVPN", "/diagnostics/openvpn", "diagnostics:read"),
              Link("IKEv2", "/diagnostics/ikev2", "diagnostics:read"),
              Divider(),
              Link("Traffic Control", "/diagnostics/traffic_control", "diagnostics:read"),
              Link("Telegraf", "/diagnostics/telegraf", "diagnostics:read"),
              Link("System", "/diagnostics/system", "diagnostics:read"),
              Link("Panel", "/diagnostics/panel", "diagnostics:read"),
              Divider(),
              // The check audits the firewall, so it is offered to those who
              // may read the firewall.
              Link("Integrity Check", "/diagnostics/integrity", "firewall:read"),
          }),
    Group("Settings",
          {
              Link("Networking", "/networking", "networking:read"),
              Link("System", "/system_config", "system_config:read"),
              Link("Environment", "/system_environment", "system_config:read"),
              Link("Firewall", "/firewall", "firewall:read"),
              Link("DNS", "/dns", "dns:read"),
              Link("Monitoring", "/monitoring", "traffic:read"),
              Link("Backups", "/backups", "backups:read"),
              Divider(),
              Link("One-time link", "/otl", "otl:read"),
              Link("System users", "/system_users", "system_users:read"),
              Link("Permission groups", "/permission_groups", "permission_groups:read"),
              Link("API Tokens", "/api_tokens", "api_tokens:read"),
          }),
    Link("About us", "/about_us"),
};

std::vector<MenuItem> filterItems(const std::vector<MenuItem>& items, const User& user) {
  std::vector<MenuItem> visible;
  for (const MenuItem& item : items) {
    // Kept for now, whatever the user may see: whether a divider is needed depends on neighbours
    // not yet filtered.
    if (item.Divider) {
      visible.push_back(item);
      continue;
    }
    if (!item.Permission.empty() && !HasPermission(item.Permission, user)) continue;
    // This looks at the table's own children, not the filtered ones, so a group that loses every
    // child is not mistaken for a link.
    if (item.Children.empty()) {
      visible.push_back(item);
      continue;
    }
    std::vector<MenuItem> children = TidyDividers(filterItems(item.Children, user));
    // A user with none of the VPN permissions leaves VPN Servers with its divider alone, which
    // tidying removes, so the group goes too.
    if (children.empty()) continue;
    MenuItem group = item;
    group.Children = std::move(children);
    visible.push_back(std::move(group));
  }
  return visible;
}

}  // namespace corvatel
