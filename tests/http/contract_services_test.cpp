// The reference entries of the WireGuard service, DNS and ad-block routes
// held against the running API: every operation called with a documented
// request, its answer checked against the documented status and schema.
#include <string>

#include <gtest/gtest.h>

#include "http/api_caller.h"
#include "http/contract.h"

namespace corvatel::testing {
namespace {

using ServicesContractTest = ContractTest;

// The reads come first and the network with its client later, so wireguardClients is checked
// against the schema both before and after alice is added.
TEST_F(ServicesContractTest, WireguardAnswersAsDocumented) {
  ContractCaller& api = *api_;
  api.Call("wireguardInfo", "/wireguard/info", 200);
  api.Call("wireguardStatus", "/wireguard/status", 200);
  api.Call("wireguardConfig", "/wireguard/config", 200);
  api.Call("wireguardEdit", "/wireguard", 200, Json{{"enabled", true}});
  api.Call("wireguardSettings", "/wireguard/settings", 200);
  api.Call("wireguardSettingsEdit", "/wireguard/settings", 200, Json{{"mtu", 1380}});
  // An MTU of 10 is the refused counterpart of the accepted 1380, which covers both documented
  // answers of the edit.
  api.Call("wireguardSettingsEdit", "/wireguard/settings", 400, Json{{"mtu", 10}});
  api.Call("wireguardSettingsDefault", "/wireguard/settings/default", 200);
  api.Call("wireguardClients", "/wireguard/clients", 200);
  // The network and the client are only groundwork here, so they go through plain Post; ASSERT
  // ends the test at once if one is missing, as the calls after it would then check the wrong
  // state.
  ASSERT_EQ(Post("/network", token_, {{"name", "office"}, {"address", "10.9.0.0/24"}, {"wireguard", {{"enabled", true}}}})
                .status,
            200);
  // The client is added only once the change made by the new network has settled.
  WaitForStatusOK(token_);
  ASSERT_EQ(Post("/client", token_, {{"name", "alice"}, {"network_name", "office"}}).status, 200);
  api.Call("wireguardOnline", "/wireguard/online", 200);
  api.Call("wireguardClients", "/wireguard/clients", 200);
  // The second list holds the operations a test leaves out, as the one-time-link test does with
  // otlList and otlDelete. It is empty here, so a WireGuard operation that joins the reference
  // needs a call above.
  api.ExpectEveryOperationCalled({"WireGuard"}, {});
}

// Each entry is added before it is edited or deleted, so the order of the calls matters.
TEST_F(ServicesContractTest, DnsAnswersAsDocumented) {
  ContractCaller& api = *api_;
  api.Call("dnsGet", "/dns", 200);
  api.Call("dnsEdit", "/dns", 200, Json{{"forwarders_1", "9.9.9.9"}, {"max_cache_ttl", "600"}});
  api.Call("dnsEdit", "/dns", 400, Json{{"forwarders_1", "not an address"}});
  api.Call("dnsRecordAdd", "/dns/records", 200, Json{{"name", "nas.example.org"}, {"type", "A"}, {"value", "192.0.2.8"}});
  api.Call("dnsRecordAdd", "/dns/records", 400, Json{{"name", "nas.example.org"}, {"type", "A"}, {"value", "x"}});
  api.Call("dnsRecords", "/dns/records", 200);
  api.Call("dnsRecordEdit", "/dns/records/nas.example.org", 200,
           Json{{"name", "nas.example.org"}, {"type", "A"}, {"value", "192.0.2.9"}});
  api.Call("dnsRecordDelete", "/dns/records/nas.example.org", 200);
  // The record went with the call before, and a name that is gone answers 400 here, not the 404 of
  // a deleted one-time link.
  api.Call("dnsRecordDelete", "/dns/records/nas.example.org", 400);
  api.Call("dnsAdBlockGet", "/dns/adblock", 200);
  api.Call("dnsAdBlockEdit", "/dns/adblock", 200, Json{{"adblock_enabled", true}});
  api.Call("dnsAdBlockListAdd", "/dns/adblock/lists", 200, Json{{"name", "mine"}, {"url", "https://x.example.net/"}});
  // Only the empty name differs from the accepted call above, so the name is what gets refused.
  api.Call("dnsAdBlockListAdd", "/dns/adblock/lists", 400, Json{{"name", ""}, {"url", "https://x.example.net/"}});
  api.Call("dnsAdBlockListDelete", "/dns/adblock/lists/mine", 200);
  api.Call("dnsAdBlockListDelete", "/dns/adblock/lists/none", 400);
  api.Call("dnsAdBlockWhitelistAdd", "/dns/adblock/whitelist", 200, Json{{"domain", "good.example.org"}});
  api.Call("dnsAdBlockWhitelistGet", "/dns/adblock/whitelist", 200);
  api.Call("dnsAdBlockWhitelistDelete", "/dns/adblock/whitelist/good.example.org", 200);
  api.Call("dnsAdBlockWhitelistDelete", "/dns/adblock/whitelist/none.example.org", 400);
  // The update answers 200 only while ad-blocking is on: it was switched on above, and once the
  // next edit switches it off the same call answers 400.
  api.Call("dnsAdBlockUpdate", "/dns/adblock/update", 200);
  api.Call("dnsAdBlockEdit", "/dns/adblock", 200, Json{{"adblock_enabled", false}});
  api.Call("dnsAdBlockUpdate", "/dns/adblock/update", 400);
  api.ExpectEveryOperationCalled({"DNS"}, {});
}

}  // namespace
}  // namespace corvatel::testing
