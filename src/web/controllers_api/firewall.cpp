// The host's global firewall: its tools and switches, the settings (applied
// at once), the two ordered rule lists (stored only: the host follows at the
// next re-apply), the set of VPN subnets, and the re-apply itself, a
// background job of which one runs at a time.
#include <string>
#include <vector>

#include "corvatel/firewall/firewall.h"
#include "corvatel/firewall/ipv6_input.h"
#include "corvatel/integrity/integrity.h"
#include "corvatel/firewall/firewall_rules.h"
#include "corvatel/firewall/peering.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/binding.h"
#include "web/core/envelope.h"
#include "web/core/single_flight.h"

namespace corvatel::web {

namespace {

struct MoveRequest {
  std::string Direction;

  static const RecordFields<MoveRequest>& Fields() {
    static const RecordFields<MoveRequest> fields = {Field("direction", &MoveRequest::Direction)};
    return fields;
  }
};

SingleFlight& Reapply() {
  static SingleFlight flight("Firewall rules are already being applied");
  return flight;
}

void AnswerListChange(Context& c, const Outcome& outcome) {
  if (AnsweredUnlessDone(c, outcome)) return;
  RespondOK(c, "success");
}

void FirewallInfo(Context& c) {
  FirewallService service;
  service.CheckingInstalledPackages();
  RespondOK(c, JsonCodec<FirewallService>::Encode(service));
}

void FirewallConf(Context& c) { RespondOK(c, JsonCodec<FirewallConfig>::Encode(FConfig.Get())); }

// Keys the body lacks keep their live values.
void FirewallConfPut(Context& c) {
  FirewallConfig candidate = FConfig.Get();
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), candidate))) return;
  if (AnsweredUnlessDone(c, FConfig.Edit(candidate))) return;
  RespondOK(c, IPv6InputLeftOpen(FConfig.Get().PolicyInput).value_or("success"));
}

// The chains are rebuilt from the stored rules, networks and peerings; the
// routing of the networks stays as it is.
void FirewallReload(Context& c) {
  Reapply().Start(c, [](std::stop_token) {
    // The rebuild logs what did not take, and the status answers it.
    Result<void> rebuilt = FRules.CommitGlobalFilterFast();
    // The audit runs in a task of its own (or not at all while another run
    // is active); its result is read through the integrity routes.
    Integrity.RunAudit();
    if (rebuilt) return Outcome::Done();
    return Outcome::Failed("Firewall rebuild incomplete: " + rebuilt.error().message);
  });
}

void FirewallReloadStatus(Context& c) { Reapply().Status(c); }

void FirewallIpset(Context& c) { RespondOK(c, JsonCodec<IpsetInfo>::Encode(GetIpsetInfo())); }

void AnswerRules(Context& c, const std::vector<GlobalFirewallRule>& rows) {
  RespondOK(c, rows.empty() ? Json::array() : JsonCodec<std::vector<GlobalFirewallRule>>::Encode(rows));
}

void FirewallRulesPre(Context& c) { AnswerRules(c, GetGlobalPreRules()); }
void FirewallRulesPost(Context& c) { AnswerRules(c, GetGlobalPostRules()); }

FirewallRuleFilter NamedRule(Context& c) {
  FirewallRuleFilter rule;
  rule.Name = c.Param("name");
  return rule;
}

// Binds the rule of the body and answers `change` made with it.
template <class Change>
void ChangeWithBoundRule(Context& c, Change change) {
  FirewallRuleFilter rule;
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), rule))) return;
  AnswerListChange(c, change(rule));
}

// The direction is read from a JSON body only: a form body carries none,
// and is refused as a direction that is neither up nor down.
template <class Move>
void MoveInDirection(Context& c, Move move) {
  MoveRequest request;
  const std::string type = MediaType(c.request());
  const bool form = type == "application/x-www-form-urlencoded" || type == "multipart/form-data";
  if (!form && AnsweredUnlessDone(c, BindRequestJSON(c.request(), request))) return;
  AnswerListChange(c, move(c.Param("name"), request.Direction));
}

void FirewallRulesPreAdd(Context& c) {
  ChangeWithBoundRule(c, [](FirewallRuleFilter& rule) { return rule.AddPre(); });
}
void FirewallRulesPostAdd(Context& c) {
  ChangeWithBoundRule(c, [](FirewallRuleFilter& rule) { return rule.AddPost(); });
}
void FirewallRulesPreEdit(Context& c) {
  ChangeWithBoundRule(c, [&c](FirewallRuleFilter& rule) { return rule.EditPre(c.Param("name")); });
}
void FirewallRulesPostEdit(Context& c) {
  ChangeWithBoundRule(c, [&c](FirewallRuleFilter& rule) { return rule.EditPost(c.Param("name")); });
}
void FirewallRulesPreDelete(Context& c) { AnswerListChange(c, NamedRule(c).DeletePre()); }
void FirewallRulesPostDelete(Context& c) { AnswerListChange(c, NamedRule(c).DeletePost()); }
void FirewallRulesPreMove(Context& c) { MoveInDirection(c, MovePre); }
void FirewallRulesPostMove(Context& c) { MoveInDirection(c, MovePost); }

}  // namespace

std::vector<ApiRoute> FirewallApiRoutes() {
  // clang-format off
  return {
      Guarded("GET",    "/firewall/info",                  "firewall:read",   FirewallInfo,            "firewallInfo"),
      Guarded("GET",    "/firewall/conf",                  "firewall:read",   FirewallConf,            "firewallConf"),
      Guarded("PUT",    "/firewall/conf",                  "firewall:write",  SettingsEdit(FirewallConfPut),         "firewallConfPut"),
      Guarded("PUT",    "/firewall/reload",                "firewall:write",  FirewallReload,          "firewallReload"),
      Guarded("GET",    "/firewall/reload/status",         "firewall:read",   FirewallReloadStatus,    kUndocumented),
      Guarded("GET",    "/firewall/rules/pre",             "firewall:read",   FirewallRulesPre,        "firewallRulesPre"),
      Guarded("POST",   "/firewall/rules/pre",             "firewall:write",  SettingsEdit(FirewallRulesPreAdd),     "firewallRulesPreAdd"),
      Guarded("PUT",    "/firewall/rules/pre/:name",       "firewall:write",  SettingsEdit(FirewallRulesPreEdit),    "firewallRulesPreEdit"),
      Guarded("DELETE", "/firewall/rules/pre/:name",       "firewall:delete", SettingsEdit(FirewallRulesPreDelete),  "firewallRulesPreDelete"),
      Guarded("PUT",    "/firewall/rules/pre/:name/move",  "firewall:write",  SettingsEdit(FirewallRulesPreMove),    "firewallRulesPreMove"),
      Guarded("GET",    "/firewall/rules/post",            "firewall:read",   FirewallRulesPost,       "firewallRulesPost"),
      Guarded("POST",   "/firewall/rules/post",            "firewall:write",  SettingsEdit(FirewallRulesPostAdd),    "firewallRulesPostAdd"),
      Guarded("PUT",    "/firewall/rules/post/:name",      "firewall:write",  SettingsEdit(FirewallRulesPostEdit),   "firewallRulesPostEdit"),
      Guarded("DELETE", "/firewall/rules/post/:name",      "firewall:delete", SettingsEdit(FirewallRulesPostDelete), "firewallRulesPostDelete"),
      Guarded("PUT",    "/firewall/rules/post/:name/move", "firewall:write",  SettingsEdit(FirewallRulesPostMove),   "firewallRulesPostMove"),
      Guarded("GET",    "/firewall/ipset",                 "firewall:read",   FirewallIpset,           "firewallIpset"),
  };
  // clang-format on
}

}  // namespace corvatel::web
