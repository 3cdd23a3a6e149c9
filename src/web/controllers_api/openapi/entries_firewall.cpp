// Reference entries of the global firewall routes: the tools and settings,
// the re-apply, the pre-network and post-network rule lists and the ipset
// listing.
#include "web/controllers_api/openapi/openapi_row.h"

namespace corvatel::web::openapi {

namespace {

// Builds the reference entries of the global firewall routes in a single pass: buildPathsFirewall
// writes the rows, Documented takes them, and ExpandEntries makes the returned Json. The rules
// form two lists, applied before and after the rules of the networks, and each list has the same
// five operations: list, add, edit, delete and move. The two groups are written out separately, so
// a change to the contract of one usually has to be made in the other. The rule name text and the
// move body are shared between them. No state is kept between calls.
constexpr std::string_view kRuleName = "Rule name";

// The move body carries no enum: the operation itself refuses a direction
// other than up or down.
Json MoveRequest() { return ObjectOf({{"direction", TypeOnly("string"), "Direction: up or down"}}); }

}  // namespace

// Rules are read and written with different schemas: the list rows answer with GlobalFirewallRule,
// while add and edit take FirewallRule, so a listed rule is not described as a body that can be
// sent back unchanged. Names are unique across all rules, not within one list, so a name used in
// the pre-network list is refused in the post-network list too. A move is one step in one
// direction, and moving the first rule up or the last one down is answered with 400, the same code
// as an unknown rule.
Json buildPathsFirewall() {
  // Every row of the function takes its tag from here, which keeps the settings, both rule lists
  // and the ipset listing in one group of the reference.
  constexpr std::string_view kTag = "Firewall";
  // Two answers need care. firewallConfPut declares a plain string instead of
  // Confirmation("success"), because a saved change can also be answered with a warning text; a
  // caller that takes anything but "success" for a failure would be wrong. firewallReload answers
  // "applying" when the work has started, not when it is done, and a second call before the end
  // gets 409.
  return ExpandEntries(Documented({
      {.operation_id = "firewallInfo", .tag = kTag,
       .summary = "Get firewall info",
       .description = "Returns firewall service information: iptables/ipset/iproute2 versions, IP forwarding status.",
       .ok = "Firewall service info",
       .data = ObjectOf({
           {"iptables", TypeOnly("string"), "iptables package version"},
           {"ipset", TypeOnly("string"), "ipset package version"},
           {"iproute2", TypeOnly("string"), "iproute2 package version"},
           {"ip_forward", TypeOnly("string"), "IPv4 forwarding: yes or not"},
           {"ip_forward_ipv6", TypeOnly("string"), "IPv6 forwarding: yes or not (empty when unknown)"},
       })},
      {.operation_id = "firewallConf", .tag = kTag,
       .summary = "Get firewall configuration",
       .description = "Returns global firewall settings: IP forwarding, chain policies (INPUT/FORWARD/OUTPUT).",
       .ok = "Firewall configuration", .data = SchemaRef("FirewallConfig")},
      {.operation_id = "firewallConfPut", .tag = kTag,
       .summary = "Update firewall configuration",
       .description = "Updates global firewall settings (IP forwarding, chain policies). Changes are applied "
                      "immediately. The policies and the panel's INPUT accepts are IPv4's; IPv6 INPUT is the "
                      "host's own. Setting INPUT to DROP while ip6tables' INPUT accepts everything on a host with "
                      "a global IPv6 address is saved and answered, instead of \"success\", with the warning that says so.",
       .body = SchemaRef("FirewallConfig"),
       .ok = "Configuration saved", .data = TypeOnly("string"),
       .errors = {{400, "Invalid policy value (must be ACCEPT or DROP)"}, {500, "Could not save the settings"}}},
      {.operation_id = "firewallReload", .tag = kTag,
       .summary = "Reload all firewall rules",
       .description = "Re-applies all firewall rules (global + per-network).",
       .ok = "Reload started; GET /firewall/reload/status says when it has ended", .data = Confirmation("applying"),
       .errors = {{409, "Firewall rules are already being applied"}}},

      {.operation_id = "firewallRulesPre", .tag = kTag,
       .summary = "List pre-network firewall rules",
       .description = "Returns all pre-network (higher priority) firewall rules. These are applied before "
                      "network-specific rules.",
       .ok = "Array of pre-network rules", .data = ArrayOf(SchemaRef("GlobalFirewallRule"))},
      {.operation_id = "firewallRulesPreAdd", .tag = kTag,
       .summary = "Add pre-network firewall rule",
       .description = "Adds a rule to the pre-network filter chain. Name must be unique across all rules.",
       .body = SchemaRef("FirewallRule"),
       .ok = "Rule added", .data = Confirmation("success"),
       .errors = {{400, "Validation error (invalid chain, duplicate name)"}, {500, "Could not save the rules"}}},
      {.operation_id = "firewallRulesPreEdit", .tag = kTag,
       .summary = "Update pre-network firewall rule",
       .description = "Updates an existing pre-network firewall rule by name.",
       .parameters = {kRuleName},
       .body = SchemaRef("FirewallRule"),
       .ok = "Rule updated", .data = Confirmation("success"),
       .errors = {{400, "Validation error or rule not found"}, {500, "Could not save the rules"}}},
      {.operation_id = "firewallRulesPreDelete",
       .tag = kTag,
       .summary = "Delete pre-network firewall rule",
       .description = "Deletes a pre-network firewall rule by name.",
       .parameters = {kRuleName},
       .ok = "Rule deleted", .data = Confirmation("success"),
       .errors = {{400, "Rule not found"}, {500, "Could not save the rules"}}},
      {.operation_id = "firewallRulesPreMove",
       .tag = kTag,
       .summary = "Move pre-network firewall rule",
       .description = "Changes the position of a pre-network rule (up or down). The direction is read from a JSON "
                      "body only: a form body is answered \"Direction must be up or down\".",
       .parameters = {kRuleName},
       .body = MoveRequest(),
       .ok = "Rule moved", .data = Confirmation("success"),
       .errors = {{400, "Rule not found or already at boundary"}, {500, "Could not save the rules"}}},

      {.operation_id = "firewallRulesPost", .tag = kTag,
       .summary = "List post-network firewall rules",
       .description = "Returns all post-network (lower priority) firewall rules. These are applied after "
                      "network-specific rules.",
       .ok = "Array of post-network rules", .data = ArrayOf(SchemaRef("GlobalFirewallRule"))},
      {.operation_id = "firewallRulesPostAdd", .tag = kTag,
       .summary = "Add post-network firewall rule",
       .description = "Adds a rule to the post-network filter chain. Name must be unique across all rules.",
       .body = SchemaRef("FirewallRule"),
       .ok = "Rule added", .data = Confirmation("success"),
       .errors = {{400, "Validation error"}, {500, "Could not save the rules"}}},
      {.operation_id = "firewallRulesPostEdit", .tag = kTag,
       .summary = "Update post-network firewall rule",
       .description = "Updates an existing post-network firewall rule by name.",
       .parameters = {kRuleName},
       .body = SchemaRef("FirewallRule"),
       .ok = "Rule updated", .data = Confirmation("success"),
       .errors = {{400, "Validation error or rule not found"}, {500, "Could not save the rules"}}},
      {.operation_id = "firewallRulesPostDelete",
       .tag = kTag,
       .summary = "Delete post-network firewall rule",
       .description = "Deletes a post-network firewall rule by name.",
       .parameters = {kRuleName},
       .ok = "Rule deleted", .data = Confirmation("success"),
       .errors = {{400, "Rule not found"}, {500, "Could not save the rules"}}},
      {.operation_id = "firewallRulesPostMove",
       .tag = kTag,
       .summary = "Move post-network firewall rule",
       .description = "Changes the position of a post-network rule (up or down). The direction is read from a JSON "
                      "body only: a form body is answered \"Direction must be up or down\".",
       .parameters = {kRuleName},
       .body = MoveRequest(),
       .ok = "Rule moved", .data = Confirmation("success"),
       .errors = {{400, "Rule not found or already at boundary"}, {500, "Could not save the rules"}}},

      {.operation_id = "firewallIpset", .tag = kTag,
       .summary = "Get ipset list",
       .description = "Returns the current ipset list output for debugging.",
       .ok = "The set of VPN network addresses",
       .data = ObjectOf({
           {"available", TypeOnly("boolean"), "Whether the ipset tool is installed"},
           {"name", TypeOnly("string")},
           {"members", ArrayOf(TypeOnly("string"))},
           {"size", TypeOnly("integer")},
           {"output", TypeOnly("string"), "ipset list output"},
       })},
  }));
}

}  // namespace corvatel::web::openapi
