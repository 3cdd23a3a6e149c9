// The reference entries of the global firewall, upstream and host
// networking routes held against the running API: every operation called
// with a documented request, its answer checked against the documented
// status and schema.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "http/api_caller.h"
#include "http/contract.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

// Two scenarios cover the parts of the API that touch the host: firewall rules with WireGuard
// upstreams, and the network interfaces with their routes. The fixture first writes an interfaces
// file and raises a veth pair, so the API has a real device to work on, and removes the pair
// afterwards. Both tests build up entries, change or move them and delete them again, so a later
// call depends on what the earlier ones left. The networking test also walks through applying,
// reverting and confirming a configuration.
constexpr char kFirewallWgKey[] = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

class FirewallContractTest : public ContractTest {
 protected:
  // Gives the service a rollback timeout of 20 for this fixture; the networking test has to reach
  // its confirm call while the applied change is still waiting.
  std::vector<std::string> Settings() const override { return {"NetworkRollbackTimeout=20"}; }

  // veth0 plays the part of a network card, with veth1 as its peer so that the link can come up.
  // If adding the pair fails, the commands joined by && are skipped, but the last one still tries
  // to raise veth0.
  void PrepareScenario() override {
    std::filesystem::create_directories("/etc/network");
    // Overwrites the host's own file. The stream is a temporary, closed at the end of this
    // statement, so the text is on disk before ifup reads it.
    std::ofstream("/etc/network/interfaces") << "auto lo\niface lo inet loopback\n\n"
                                                "auto veth0\niface veth0 inet static\n\taddress 10.9.0.1/24\n";
    // ifupdown's state outlives a test in this host: it is cleared so that
    // ifup takes veth0 up again.
    Shell("rm -f /run/network/ifstate*; ip link add veth0 type veth peer name veth1 && ip link set veth1 up && "
          "ifup veth0 2>/dev/null; ip link set veth0 up");
  }

  void TearDown() override {
    ContractTest::TearDown();
    // Runs after the base class has finished its own teardown. Deleting one end of a veth pair
    // removes the other, so veth1 needs no command.
    Shell("ip link del veth0 2>/dev/null");
  }
};

TEST_F(FirewallContractTest, FirewallAndUpstreamsAnswerAsDocumented) {
  ContractCaller& api = *api_;
  // Serves as the template for the later rules: web changes the name and port, fwd and mail change
  // the name and chain.
  const Json rule = {{"name", "ssh"}, {"chain", "INPUT"}, {"action", "ACCEPT"}, {"protocol", "TCP"},
                     {"s_ip", "0.0.0.0/0"}, {"d_ip", ""}, {"s_port", "0"}, {"d_port", "22"}};
  api.Call("firewallInfo", "/firewall/info", 200);
  api.Call("firewallConf", "/firewall/conf", 200);
  api.Call("firewallConfPut", "/firewall/conf", 200, Json{{"policy_forward", "DROP"}});
  // REJECT is refused as a policy, while DROP is accepted above.
  api.Call("firewallConfPut", "/firewall/conf", 400, Json{{"policy_input", "REJECT"}});
  api.Call("firewallReload", "/firewall/reload", 200);
  api.Call("firewallIpset", "/firewall/ipset", 200);
  api.Call("firewallRulesPre", "/firewall/rules/pre", 200);
  api.Call("firewallRulesPreAdd", "/firewall/rules/pre", 200, rule);
  Json web = rule;
  web["name"] = "web";
  web["d_port"] = "80";
  api.Call("firewallRulesPreAdd", "/firewall/rules/pre", 200, web);
  // Sends the first rule again unchanged; its name ssh is already taken, so 400 is expected.
  api.Call("firewallRulesPreAdd", "/firewall/rules/pre", 400, rule);
  api.Call("firewallRulesPreEdit", "/firewall/rules/pre/web", 200, web);
  // web was added after ssh, so there is a rule above it to move past.
  api.Call("firewallRulesPreMove", "/firewall/rules/pre/web/move", 200, Json{{"direction", "up"}});
  api.Call("firewallRulesPreDelete", "/firewall/rules/pre/web", 200);
  api.Call("firewallRulesPreDelete", "/firewall/rules/pre/web", 400);
  // The rules of the post list are given the FORWARD chain, unlike the INPUT chain used for the
  // pre list.
  Json forward = rule;
  forward["name"] = "fwd";
  forward["chain"] = "FORWARD";
  api.Call("firewallRulesPostAdd", "/firewall/rules/post", 200, forward);
  forward["name"] = "mail";
  api.Call("firewallRulesPostAdd", "/firewall/rules/post", 200, forward);
  api.Call("firewallRulesPost", "/firewall/rules/post", 200);
  api.Call("firewallRulesPostEdit", "/firewall/rules/post/mail", 200, forward);
  // fwd was added first and mail second, so one move up brings mail to the top. The identical
  // second move then has nothing above it and is refused.
  api.Call("firewallRulesPostMove", "/firewall/rules/post/mail/move", 200, Json{{"direction", "up"}});
  api.Call("firewallRulesPostMove", "/firewall/rules/post/mail/move", 400, Json{{"direction", "up"}});
  api.Call("firewallRulesPostDelete", "/firewall/rules/post/mail", 200);
  api.Call("firewallRulesPostDelete", "/firewall/rules/post/nothing", 400);

  api.Call("upstreamList", "/upstream", 200);
  api.Call("wgUpstreamList", "/upstream/wg", 200);
  api.Call("wgUpstreamGenKeys", "/upstream/wg_genkeys", 200);
  // The same constant fills both the private and the public key, which is enough for a well-formed
  // configuration. Wrapping the first literal in std::string makes the + chain valid, since two
  // character pointers cannot be added.
  api.Call("wgUpstreamImport", "/upstream/wg_import", 200,
           Json{{"config", std::string("[Interface]\nPrivateKey = ") + kFirewallWgKey +
                               "\nAddress = 10.200.0.2/24\n\n[Peer]\nPublicKey = " + kFirewallWgKey +
                               "\nEndpoint = 198.51.100.2:51820\nAllowedIPs = 0.0.0.0/0\n"}});
  api.Call("wgUpstreamImport", "/upstream/wg_import", 400, Json{{"config", ""}});
  api.Call("wgUpstreamAdd", "/upstream/wg", 200,
           Json{{"name", "far"}, {"enabled", false}, {"endpoint", "198.51.100.2:51820"}, {"public_key", kFirewallWgKey},
                {"private_key", kFirewallWgKey}, {"address", "10.200.0.2/24"}});
  api.Call("wgUpstreamGet", "/upstream/wg/far", 200);
  api.Call("wgUpstreamGet", "/upstream/wg/nowhere", 404);
  api.Call("wgUpstreamEdit", "/upstream/wg/far", 200,
           Json{{"name", "far"}, {"enabled", false}, {"endpoint", "198.51.100.3:51820"}, {"public_key", kFirewallWgKey},
                {"private_key", kFirewallWgKey}, {"address", "10.200.0.2/24"}});
  api.Call("wgUpstreamStatus", "/upstream/wg/far/status", 200);
  // Connecting works on an upstream saved with enabled set to false.
  api.Call("wgUpstreamConnect", "/upstream/wg/far/connect", 200);
  api.Call("wgUpstreamDisconnect", "/upstream/wg/far/disconnect", 200);
  // An unknown upstream gives 400 here, but 404 when it is read.
  api.Call("wgUpstreamConnect", "/upstream/wg/nowhere/connect", 400);
  api.Call("wgUpstreamDelete", "/upstream/wg/far", 200);
  api.Call("wgUpstreamDelete", "/upstream/wg/far", 400);
  api.ExpectEveryOperationCalled({"Firewall", "Upstreams"}, {});
}

TEST_F(FirewallContractTest, HostNetworkingAnswersAsDocumented) {
  ContractCaller& api = *api_;
  api.Call("networkingList", "/networking", 200);
  api.Call("networkingRoutes", "/networking/routes", 200);
  api.Call("networkingIfaceGet", "/networking/iface/veth0", 200);
  api.Call("networkingIfaceGet", "/networking/iface/nothing", 404);
  // The request calls the interface office, but the deletion below addresses it as veth0.100: the
  // raw device veth0, a dot and the vlan_id 100.
  api.Call("networkingIfaceAdd", "/networking/iface", 200,
           Json{{"name", "office"}, {"type", "vlan"}, {"method", "static"}, {"address", "10.100.0.1/24"},
                {"vlan_raw_device", "veth0"}, {"vlan_id", 100}, {"auto", false}});
  api.Call("networkingIfaceEdit", "/networking/iface/veth0", 200,
           Json{{"method", "static"}, {"address", "10.9.1.1/24"}, {"auto", true}});
  api.Call("networkingIfaceDelete", "/networking/iface/veth0.100", 200);
  api.Call("networkingRouteAdd", "/networking/route", 200, Json{{"destination", "10.50.0.0/16"}, {"device", "veth0"}});
  // The route is identified by the body, so destination and device must repeat those of the
  // addition.
  api.Call("networkingRouteDelete", "/networking/route", 200, Json{{"destination", "10.50.0.0/16"}, {"device", "veth0"}});
  api.Call("networkingApply", "/networking/apply", 200);
  // Undoes the first apply, which is why a second one follows: the status and confirm calls need a
  // change that is still open.
  api.Call("networkingRevert", "/networking/revert", 200);
  api.Call("networkingApply", "/networking/apply", 200);
  api.Call("networkingRollbackStatus", "/networking/rollback_status", 200);
  api.Call("networkingConfirm", "/networking/confirm", 200);
  // The confirmation has settled the change, so there is nothing left to revert and the call gives
  // 400.
  api.Call("networkingRevert", "/networking/revert", 400);
  api.ExpectEveryOperationCalled({"Networking"}, {});
}

}  // namespace
}  // namespace corvatel::testing
