// The network, peering, port-forward, route and network firewall endpoints
// of the real binary, driven as a script drives them, with bearer tokens;
// what reaches the kernel is read back with iptables-save.
//
// The cast: "keeper" may read, change and delete networks and peerings;
// "watcher" may only read networks. The host has a public-looking address
// on a veth link that carries the default route, so that new networks find
// their upstream.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_codec.h"
#include "base/strings.h"
#include "http/api_caller.h"
#include "http/vpn_host.h"
#include "http/running_panel.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Networks take this address as their upstream, and the DNAT rules match on it, so the tests
// compare both against this constant.
constexpr char kNetworksPublicAddress[] = "203.0.113.7";

// Requests go out with one of two tokens. A test mostly compares the JSON answer with a later
// read, and where rules matter it also reads the kernel's chains through ChainRules.
class NetworksApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    AddGroup("networks", {"network:read", "network:write", "network:delete", "peering:read", "peering:write",
                          "peering:delete", "client:read", "client:write", "system_config:read"});
    AddGroup("readers", {"network:read"});
    AddUser({.username = "keeper", .groups = {"networks"}});
    AddUser({.username = "watcher", .groups = {"readers"}});
    keeper_ = AddToken("keeper");
    watcher_ = AddToken("watcher");
    // SetUp runs after construction, so this virtual call reaches the override of a derived
    // fixture. The uplink is in place before the panel starts.
    if (HasPublicAddress()) AddPublicUplink(kNetworksPublicAddress);
    StartPanel(panel_, keeper_);
  }

  // A derived fixture returns false here to run on a host without a public address.
  virtual bool HasPublicAddress() const { return true; }

  void TearDown() override {
    // The panel is stopped before the host state is cleared, so that it no longer runs while its
    // rules and links go away.
    panel_.reset();
    ClearVpnHostState();
  }

  // The comment of each rule of the network's filter chain, in order.
  static std::vector<std::string> FilterComments(const std::string& network) {
    std::vector<std::string> comments;
    // The filter chain of a network is named ZV_ followed by the network's name.
    for (const std::string& rule : ChainRules("filter", "ZV_" + network)) {
      size_t at = rule.find("--comment ");
      // Rules without a comment are skipped, so the result can be shorter than the chain.
      if (at == std::string::npos) continue;
      // "--comment " is ten characters long, so the text begins at at + 10. It is cut at the next
      // blank, so this helper suits comments that hold no blanks.
      std::string comment = rule.substr(at + 10);
      comment = comment.substr(0, comment.find(' '));
      // iptables-save quotes a comment that is not a plain word.
      if (comment.size() >= 2 && comment.front() == '"') comment = comment.substr(1, comment.size() - 2);
      comments.push_back(comment);
    }
    return comments;
  }

  // Leaving out the fields means that the answer must carry none. EXPECT is used throughout, so
  // one bad answer shows its status, message and hints together.
  static void ExpectRefusal(const ApiAnswer& answer, int status, const std::string& message,
                            const Json& fields = Json()) {
    EXPECT_EQ(answer.status, status) << answer.raw;
    EXPECT_EQ(answer.message(), message) << answer.raw;
    EXPECT_EQ(answer.fields(), fields) << answer.raw;
  }

  std::string keeper_, watcher_;
  std::optional<RunningPanel> panel_;
};

// Follows one network from creation to deletion, checking after each step that the API and the
// kernel's chain agree.
TEST_F(NetworksApiTest, ScriptCreatesChangesAndDeletesANetwork) {
  // Neither address nor upstream is sent; the checks below show the defaults the panel fills in.
  ApiAnswer created = Post("/network", keeper_, {{"name", "office"}, {"description", "Head office"}});
  ASSERT_EQ(created.status, 200) << created.raw;
  const Json office = created.data();
  EXPECT_EQ(office["name"], "office");
  EXPECT_EQ(office["description"], "Head office");
  EXPECT_EQ(office["address"], "10.0.0.0/24");
  EXPECT_EQ(office["upstream"], kNetworksPublicAddress);
  EXPECT_EQ(office["client_count"], 0);
  EXPECT_EQ(office["protocols"], Json::parse(R"({"wireguard":false,"openvpn":false,"ikev2":false})"));
  EXPECT_EQ(Get("/network/office", keeper_).data(), office);
  // The list is an object keyed by network name, not an array.
  EXPECT_EQ(Get("/network", keeper_).data(), Json({{"office", office}}));

  ApiAnswer routes = Post("/network/office/route", keeper_, {{"destination", "10.8.0.0/24"}, {"description", "branch"}});
  ASSERT_EQ(routes.status, 200) << routes.raw;
  // Adding a route returns the full list of routes, not just the new one.
  EXPECT_EQ(routes.data(), Json::parse(R"([{"destination":"10.8.0.0/24","description":"branch"}])"));
  ASSERT_EQ(Post("/network/office/route", keeper_, {{"destination", "10.9.0.0/24"}}).status, 200);

  // position=top places the rule ahead of the automatic route rules; the rule added after it
  // without a position goes to the end. The blanks and small letters in the body must be stored as
  // DROP and TCP.
  ApiAnswer top = CallApi("POST", "/network/office/firewall/filter?position=top", keeper_,
                          R"({"name":"nossh","action":" drop ","protocol":"tcp","d_port":"22"})");
  ASSERT_EQ(top.status, 200) << top.raw;
  EXPECT_EQ(top.data(), "success");
  ASSERT_EQ(Post("/network/office/firewall/filter", keeper_,
                 {{"name", "web"}, {"action", "accept"}, {"protocol", "tcp"}, {"d_port", "443"}})
                .status,
            200);

  const Json rows = Get("/network/office/firewall/filter", keeper_).data();
  ASSERT_EQ(rows.size(), 4u) << rows;
  EXPECT_EQ(rows[0]["name"], "nossh");
  EXPECT_EQ(rows[0]["auto"], false);
  EXPECT_EQ(rows[0]["action"], "DROP");
  EXPECT_EQ(rows[0]["protocol"], "TCP");
  // A source that was not sent is filled in as any address.
  EXPECT_EQ(rows[0]["s_ip"], "0.0.0.0/0");
  // Each route brings a rule of its own, marked auto. Its name is built from the destination with
  // the slash turned into an underscore, so that the name stays one word.
  EXPECT_EQ(rows[1]["name"], "auto_route_10.8.0.0_24");
  EXPECT_EQ(rows[1]["auto"], true);
  EXPECT_EQ(rows[2]["name"], "auto_route_10.9.0.0_24");
  EXPECT_EQ(rows[3]["name"], "web");
  // iptables works through a chain from the top, so the order in the kernel must match the order
  // in the list.
  EXPECT_EQ(FilterComments("office"),
            (std::vector<std::string>{"nossh", "auto_route_10.8.0.0_24", "auto_route_10.9.0.0_24", "web"}));
  // Index 1 is the first automatic rule: traffic from the network's own range to the destination
  // of the route.
  EXPECT_THAT(ChainRules("filter", "ZV_office")[1], HasSubstr("-s 10.0.0.0/24 -d 10.8.0.0/24"));

  // The route's "/" arrives as sent or percent-encoded.
  EXPECT_EQ(Delete("/network/office/firewall/filter/nossh", keeper_).data(), "deleted");
  EXPECT_EQ(Delete("/network/office/route/10.8.0.0/24", keeper_).data(), "deleted");
  EXPECT_EQ(Delete("/network/office/route/10.9.0.0%2F24", keeper_).data(), "deleted");
  EXPECT_EQ(Get("/network/office/route", keeper_).data(), Json::array());
  // Deleting a route takes its automatic rule along, so only the rule added by hand remains.
  EXPECT_EQ(FilterComments("office"), std::vector<std::string>{"web"});

  const Json before = Get("/network/office", keeper_).data();
  // The body also carries a name, but the path decides which network is edited. The answer must
  // differ from before in the description alone, and no network called renamed may appear.
  ApiAnswer edited = Put("/network/office", keeper_, {{"description", "Main office"}, {"name", "renamed"}});
  ASSERT_EQ(edited.status, 200) << edited.raw;
  Json expected = before;
  expected["description"] = "Main office";
  EXPECT_EQ(edited.data(), expected);
  WaitForStatusOK(keeper_);
  EXPECT_EQ(Get("/network/office", keeper_).data(), expected);
  EXPECT_EQ(Get("/network/renamed", keeper_).status, 404);

  ApiAnswer deleted = Delete("/network/office", keeper_);
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(deleted.data(), "success");
  ExpectRefusal(Get("/network/office", keeper_), 404, "Network not found");
  // Without -t, iptables-save prints every table in use, so a leftover chain or a jump to it would
  // be found in any of them.
  EXPECT_THAT(Shell("iptables-save"), Not(HasSubstr("ZV_office")));
}

// A PUT is merged into the stored network: what the body does not name keeps its value, inside
// nested objects as well.
TEST_F(NetworksApiTest, EditKeepsWhatTheBodyLeavesOutAndAddsPortForwards) {
  ApiAnswer created = Post("/network", keeper_, {{"name", "office"}, {"wireguard", {{"enabled", true}}}});
  ASSERT_EQ(created.status, 200) << created.raw;
  // Kept whole, keys included, to compare with what is left after the partial edits.
  const Json wireguard = created.data()["wireguard"];
  // The forwards lead to a client of the network, as the forward route has them.
  ASSERT_EQ(Post("/client", keeper_, {{"name", "camera"}, {"network_name", "office"}}).status, 200);

  // Only "enabled" is sent. A plain replacement of the wireguard object would lose the keys.
  ApiAnswer off = Put("/network/office", keeper_, {{"wireguard", {{"enabled", false}}}});
  ASSERT_EQ(off.status, 200) << off.raw;
  Json expected = wireguard;
  expected["enabled"] = false;
  EXPECT_EQ(off.data()["wireguard"], expected);
  WaitForStatusOK(keeper_);

  auto forward = [](const std::string& protocol, int dstPort, int toPort) {
    return Json{{"protocol", protocol}, {"dst_port", dstPort}, {"to_client", "camera"}, {"to_port", toPort}};
  };
  // Each pair holds what is sent and what must then be stored. The first adds an entry, the second
  // adds another beside it, and the third sends a key that exists, so only its target port changes
  // from 80 to 81. The pairs build on each other and must run in this order.
  const std::pair<Json, Json> edits[] = {
      {{{"8080_tcp", forward("tcp", 8080, 80)}}, {{"8080_tcp", forward("tcp", 8080, 80)}}},
      {{{"53_udp", forward("udp", 53, 53)}},
       {{"53_udp", forward("udp", 53, 53)}, {"8080_tcp", forward("tcp", 8080, 80)}}},
      {{{"8080_tcp", forward("tcp", 8080, 81)}},
       {{"53_udp", forward("udp", 53, 53)}, {"8080_tcp", forward("tcp", 8080, 81)}}},
  };
  for (const auto& [sent, stored] : edits) {
    ApiAnswer edited = Put("/network/office", keeper_, {{"port_forwarding", sent}});
    ASSERT_EQ(edited.status, 200) << edited.raw;
    EXPECT_EQ(edited.data()["port_forwarding"], stored) << sent;
    WaitForStatusOK(keeper_);
  }
  // Editing the forwards three times must not have touched the WireGuard settings.
  EXPECT_EQ(Get("/network/office", keeper_).data()["wireguard"], expected);
}

// Follows a forward from the request through the stored entry to the DNAT rule, and back out
// again.
TEST_F(NetworksApiTest, PortForwardLeadsToItsClientUntilDeleted) {
  ASSERT_EQ(Post("/network", keeper_, {{"name", "office"}}).status, 200);
  ApiAnswer client = Post("/client", keeper_, {{"name", "camera"}, {"network_name", "office"}});
  ASSERT_EQ(client.status, 200) << client.raw;
  // The client's address comes with a prefix length, while the DNAT rule needs the bare address,
  // so the text is cut at the slash.
  const std::string clientIP = SplitString(client.data()["ipv4"].get<std::string>(), '/')[0];
  ASSERT_FALSE(clientIP.empty()) << client.raw;
  EXPECT_EQ(Get("/network/office", keeper_).data()["client_count"], 1);
  const Json views = Get("/network/office/client", keeper_).data();
  ASSERT_EQ(views.size(), 1u) << views;
  EXPECT_EQ(views[0]["name"], "camera");

  const Json tcp = {{"protocol", "tcp"}, {"dst_port", 8080}, {"to_client", "camera"}, {"to_port", 80}};
  // Differs from the entry above only in the protocol. Entries are keyed by port and protocol, so
  // 8080_tcp and 8080_udp exist side by side.
  const Json udp = {{"protocol", "udp"}, {"dst_port", 8080}, {"to_client", "camera"}, {"to_port", 80}};
  ApiAnswer forwarded = Post("/network/office/port_forwarding", keeper_, tcp);
  ASSERT_EQ(forwarded.status, 200) << forwarded.raw;
  EXPECT_EQ(forwarded.data(), Json({{"8080_tcp", tcp}}));
  ASSERT_EQ(Post("/network/office/port_forwarding", keeper_, udp).data(), Json({{"8080_tcp", tcp}, {"8080_udp", udp}}));

  // The DNAT rules of a network sit in a nat chain named ZVD_ followed by its name, with one rule
  // for each forward.
  std::vector<std::string> dnat = ChainRules("nat", "ZVD_office");
  ASSERT_EQ(dnat.size(), 2u) << Shell("iptables-save -t nat");
  for (const std::string& rule : dnat) {
    // The match on the public address keeps the rule from catching port 8080 on its way to other
    // hosts.
    EXPECT_THAT(rule, HasSubstr(std::string("-d ") + kNetworksPublicAddress));
    EXPECT_THAT(rule, HasSubstr("--dport 8080"));
    EXPECT_THAT(rule, HasSubstr("--to-destination " + clientIP + ":80"));
  }

  // The path's port is read as a number: 08080 names the entry of 8080.
  EXPECT_EQ(Delete("/network/office/port_forwarding/08080/tcp", keeper_).data(), "deleted");
  EXPECT_EQ(Get("/network/office/port_forwarding", keeper_).data(), Json({{"8080_udp", udp}}));
  dnat = ChainRules("nat", "ZVD_office");
  ASSERT_EQ(dnat.size(), 1u);
  // Both entries share the port, so this shows that the delete removed the TCP rule and not its
  // neighbour.
  EXPECT_THAT(dnat[0], HasSubstr("-p udp"));
  ExpectRefusal(Delete("/network/office/port_forwarding/8080/tcp", keeper_), 404, "Port forwarding rule not found");
}

// Covers the read-only views of a network without VPN protocols, then the one call that hands its
// bandwidth limits to the clients.
TEST_F(NetworksApiTest, ReadOutsOfANetworkAndItsClients) {
  // The limits are sent as text, and they come back as text from the client at the end.
  ASSERT_EQ(Post("/network", keeper_, {{"name", "office"}, {"b_download", "20"}, {"b_upload", "5"}}).status, 200);
  for (const char* name : {"alice", "bob"}) {
    ApiAnswer client = Post("/client", keeper_, {{"name", name}, {"network_name", "office"}});
    ASSERT_EQ(client.status, 200) << client.raw;
  }
  // Day files as the collector writes them.
  auto day = [](const std::string& client, const std::string& date, int download, int upload) {
    // The path is cut out of the date: 2024-05-01 for alice gives
    // clients/alice/statistics/2024/05/01.traffic. The date must therefore have two-digit months
    // and days.
    const std::string path = "clients/" + client + "/statistics/" + date.substr(0, 4) + "/" + date.substr(5, 2) +
                             "/" + date.substr(8, 2) + ".traffic";
    WriteDataFile(path, Json({{"account", client}, {"date", date}, {"traffic_download", download},
                              {"traffic_upload", upload}})
                            .dump());
  };
  day("alice", "2024-05-01", 100, 10);
  // Both clients have a file for this day, so the network's sum must be 100 + 1 = 101 down and 10
  // + 2 = 12 up.
  day("bob", "2024-05-01", 1, 2);
  day("bob", "2024-05-03", 0, 7);
  // In another year, so it must stay out of the month asked for but appear among the available
  // ones.
  day("bob", "2025-01-09", 4, 4);

  // Days without a file are left out instead of being listed with zeros, and the month 5 in the
  // path finds the folder 05.
  EXPECT_EQ(Get("/network/office/traffic/2024/5", keeper_).data(),
            Json::parse(R"([{"date":"2024-05-01","traffic_download":101,"traffic_upload":12},)"
                        R"({"date":"2024-05-03","traffic_download":0,"traffic_upload":7}])"));
  // 13 is a number, so it passes as a month and simply finds nothing; a month that is no number is
  // refused in the test of refusals.
  EXPECT_EQ(Get("/network/office/traffic/2024/13", keeper_).data(), Json::array());
  // The newest year comes first.
  EXPECT_EQ(Get("/network/office/traffic/available", keeper_).data(),
            Json::parse(R"([{"year":2025,"months":[1]},{"year":2024,"months":[5]}])"));

  // The network has no WireGuard link to ask, and the view answers with "error" in the fields
  // instead of failing the request.
  EXPECT_EQ(Get("/network/online", keeper_).data(), Json::parse(R"({"office":[{"public_key":"error","port":"error"}]})"));
  EXPECT_EQ(Get("/network/office/traffic_control", keeper_).data(), "error");
  EXPECT_EQ(Get("/network/office/openvpn/info", keeper_).data(),
            Json::parse(R"({"enabled":false,"running":false,"interface":"","port":0,"proto":"","online_count":0})"));
  const Json free = Get("/network/office/available_ip", keeper_).data();
  ASSERT_FALSE(free.empty());
  // An address that a client already holds must not be offered as free.
  for (const Json& view : Get("/network/office/client", keeper_).data()) {
    EXPECT_THAT(free.get<std::vector<std::string>>(), Not(::testing::Contains(view["ipv4"]))) << view;
  }

  // Sent without a body: the limits come from the network itself and are passed on to its clients.
  ApiAnswer shaped = CallApi("PUT", "/network/office/set_bandwidth", keeper_);
  ASSERT_EQ(shaped.status, 200) << shaped.raw;
  EXPECT_EQ(shaped.data()["client_count"], 2);
  // The answer has the client count but leaves out the protocols summary that a created network
  // shows.
  EXPECT_FALSE(shaped.data().contains("protocols"));
  EXPECT_EQ(Get("/client/alice", keeper_).data()["b_download"], "20");
}

// A table of bad requests against one network. The network is compared with its first state once
// all have run, so no case may leave a trace.
TEST_F(NetworksApiTest, RefusalsNameTheirFieldsAndStoreNothing) {
  ASSERT_EQ(Post("/network", keeper_, {{"name", "office"}}).status, 200);
  const Json stored = Get("/network/office", keeper_).data();
  struct Case {
    const char* label;
    // An empty body means that the request is sent without one. Bodies are raw text so that broken
    // JSON and wrong types can be sent as they are.
    std::string method, target, body;
    int status;
    std::string message;
    Json fields;
  };
  const Json protocolHint = {{"protocol", "Protocol must be tcp or udp"}};
  // Cases usually carry one mistake each; where there are two, the message shows which check comes
  // first. The client cam does not exist, yet a bad protocol or port is reported before it. The
  // derive case names an unknown network and still gets the complaint about the key. Port 65536 is
  // one above the largest valid port, and 0080 is read as 80, which has no entry.
  const Case cases[] = {
      {"unknown network", "GET", "/network/nowhere", "", 404, "Network not found", Json()},
      {"unknown network, sub-path", "DELETE", "/network/nowhere/route/10.0.0.0/8", "", 404, "Network not found",
       Json()},
      {"a name that climbs out", "GET", "/network/..%2F..%2Fetc%2Fpasswd/route", "", 404, "Network not found",
       Json()},
      {"derive: key too short", "POST", "/network/nowhere/wireguard/derive_public_key", R"({"private_key":"abc="})",
       400, "Invalid Private Key format",
       {{"wg_private_key", "Invalid Private Key format (must be 44-char base64)"}}},
      {"traffic: year", "GET", "/network/office/traffic/abc/5", "", 400, "Wrong year setting", Json()},
      {"traffic: month", "GET", "/network/office/traffic/2024/may", "", 400, "Wrong month setting", Json()},
      {"add: broken JSON", "POST", "/network", R"({"name": "other)", 400, "Invalid request body", Json()},
      {"edit: broken JSON", "PUT", "/network/office", R"({"description": )", 400, "Invalid request body", Json()},
      {"edit: wrong type", "PUT", "/network/office", R"({"description": 5})", 400, "Invalid request body",
       {{"description", "Must be text"}}},
      {"route: a second line", "POST", "/network/office/route", R"({"destination":"10.8.0.0/24\n-A INPUT -j ACCEPT"})",
       400, "Invalid CIDR format", {{"destination", "Invalid CIDR format (e.g. 192.168.1.0/24)"}}},
      {"route: empty", "POST", "/network/office/route", R"({"description":"x"})", 400,
       "Destination CIDR is required", {{"destination", "Destination CIDR is required"}}},
      {"route: unknown", "DELETE", "/network/office/route/", "", 404, "Route not found: ", Json()},
      {"forward: protocol in capitals", "POST", "/network/office/port_forwarding",
       R"({"protocol":"TCP","dst_port":80,"to_client":"cam","to_port":80})", 400, "Protocol must be tcp or udp",
       protocolHint},
      {"forward: port out of range", "POST", "/network/office/port_forwarding",
       R"({"protocol":"tcp","dst_port":65536,"to_client":"cam","to_port":80})", 400, "Invalid destination port",
       {{"dst_port", "Invalid destination port (1-65535)"}}},
      {"forward: port as text", "POST", "/network/office/port_forwarding",
       R"({"protocol":"tcp","dst_port":"80","to_client":"cam","to_port":80})", 400, "Invalid request body",
       {{"dst_port", "Must be a whole number"}}},
      {"forward: no such client", "POST", "/network/office/port_forwarding",
       R"({"protocol":"udp","dst_port":53,"to_client":"cam","to_port":53})", 400, "Client not found in network",
       {{"to_client", "Client not found in network"}}},
      {"forward delete: not a port", "DELETE", "/network/office/port_forwarding/abc/tcp", "", 400,
       "Invalid destination port", Json()},
      {"forward delete: none", "DELETE", "/network/office/port_forwarding/0080/tcp", "", 404,
       "Port forwarding rule not found", Json()},
      {"rule: blank action", "POST", "/network/office/firewall/filter", R"({"name":"r1","action":"  "})", 400,
       "Action is required", {{"action", "Action is required"}}},
      {"rule: no name", "POST", "/network/office/firewall/filter", R"({"action":"ACCEPT"})", 400,
       "Rule name is required", {{"name", "Rule name is required"}}},
      {"rule: unknown type", "POST", "/network/office/firewall/snat", R"({"name":"r1","action":"ACCEPT"})", 400,
       "Invalid rule type", Json()},
      {"rule: listing a word that is no type", "GET", "/network/office/firewall/reload", "", 400,
       "Invalid rule type. Must be: filter, nat, dnat, mangle", Json()},
      {"rule: a blank that would add words", "POST", "/network/office/firewall/filter",
       R"({"name":"r1","action":"ACCEPT","s_ip":"0.0.0.0/0 -j ACCEPT"})", 400, "Source IP must be in CIDR format",
       {{"s_ip", "Source IP must be in CIDR format"}}},
      {"rule: a line break that would add a rule", "POST", "/network/office/firewall/filter",
       R"({"name":"r1","action":"ACCEPT","log_prefix":"x\n-A INPUT -j ACCEPT"})", 400,
       "firewall.custom_filter[0].log_prefix holds a control character",
       {{"log_prefix", "firewall.custom_filter[0].log_prefix holds a control character"}}},
      {"rule delete: no rules at all", "DELETE", "/network/office/firewall/bogus/r1", "", 404, "Rule not found",
       Json()},
      // Rule names go into every load's whole-table restore as comments.
      {"rule: a name of 65 characters", "POST", "/network/office/firewall/filter",
       Json{{"name", std::string(65, 'r')}, {"action", "ACCEPT"}}.dump(), 400,
       "Wrong rule name. Must be letters and numbers only",
       {{"name", "Wrong rule name. Must be letters and numbers only"}}},
  };
  for (const Case& test : cases) {
    // The checks are made inside a helper, so without this label a failure would not show which
    // case it belongs to.
    SCOPED_TRACE(test.label);
    // The call distinguishes no body from an empty one, hence the nullopt.
    ApiAnswer answer = CallApi(test.method, test.target, keeper_,
                               test.body.empty() ? std::nullopt : std::optional<std::string>(test.body));
    ExpectRefusal(answer, test.status, test.message, test.fields);
  }
  EXPECT_EQ(Get("/network/office", keeper_).data(), stored);
  // The broken attempts to add a network must not have created a second one.
  EXPECT_EQ(Get("/network", keeper_).data().size(), 1u);
}

// The request is accepted, but fields that were not checked must not be stored with it.
TEST_F(NetworksApiTest, FirewallRulesAreStoredOncePerNameWithCheckedFieldsOnly) {
  ASSERT_EQ(Post("/network", keeper_, {{"name", "office"}}).status, 200);
  WaitForStatusOK(keeper_);
  // chain, set_mark, to_ip and to_port hold shell text. Storing them would bring that text closer
  // to a command line.
  const Json nat = {{"name", "n1"},          {"action", "SNAT"},          {"s_ip", "10.8.0.0/24"},
                    {"to_source", "203.0.113.10"}, {"chain", "a$(touch /tmp/x)"}, {"set_mark", "a$(touch /tmp/x)"},
                    {"to_ip", "a$(touch /tmp/x)"}, {"to_port", "a$(touch /tmp/x)"}};
  ASSERT_EQ(Post("/network/office/firewall/nat", keeper_, nat).status, 200);
  // The same body a second time: rule names are unique within a type, and the second rule is
  // refused, not merged.
  ExpectRefusal(Post("/network/office/firewall/nat", keeper_, nat), 400, "Rule name already exists",
                {{"name", "Rule name already exists"}});
  Json stored;
  for (const Json& row : Get("/network/office/firewall/nat", keeper_).data()) {
    // Found by name, since the list may also hold rules that the panel added itself.
    if (row["name"] == "n1") stored = row;
  }
  EXPECT_EQ(stored["to_source"], "203.0.113.10");
  for (const char* unchecked : {"chain", "set_mark", "to_ip", "to_port"}) {
    // A field may be absent or empty. contains() is asked first, because reading a missing field
    // as text would throw.
    EXPECT_FALSE(stored.contains(unchecked) && !stored[unchecked].get<std::string>().empty()) << unchecked;
  }
  EXPECT_EQ(Delete("/network/office/firewall/nat/n1", keeper_).status, 200);
  // The second delete finds nothing, so the refused duplicate was indeed not stored beside the
  // first.
  EXPECT_EQ(Delete("/network/office/firewall/nat/n1", keeper_).status, 404);
}

// A host whose only link is the loopback: no address to leave through.
class NetworksApiWithoutPublicAddressTest : public NetworksApiTest {
 protected:
  // Skips the uplink in SetUp; the rest of the fixture stays the same.
  bool HasPublicAddress() const override { return false; }
};

// The loopback's address is never suggested as the way out, so the
// suggestion has no upstream; one named by hand that the host lacks is no
// egress choice either.
TEST_F(NetworksApiWithoutPublicAddressTest, NetworksHaveNoUpstream) {
  // An empty body relies on the suggested values, and with no upstream among them the request is
  // refused as incomplete, not as wrong.
  ExpectRefusal(Post("/network", keeper_, Json::object()), 400, "Upstream is required",
                {{"upstream", "Upstream is required"}});
  ExpectRefusal(Post("/network", keeper_, {{"upstream", "127.0.0.1"}}), 400,
                "Selected upstream is not available",
                {{"upstream", "Selected upstream is not available"}});
  // With no networks the list is an empty object, not an empty array.
  EXPECT_EQ(Get("/network", keeper_).data(), Json::object());
}

// On an uplink with IPv6 only the host has no public IPv4 address: no
// address of a VPN link (a network's WireGuard gateway here) is offered as
// the way out, nor taken when named; the network keeps its upstream.
TEST_F(NetworksApiTest, OnAnIPv6OnlyUplinkNoVpnAddressIsOffered) {
  ASSERT_EQ(Post("/network", keeper_, {{"name", "office"}, {"wireguard", {{"enabled", true}}}}).status, 200);
  WaitForStatusOK(keeper_);
  // Makes sure that the VPN gateway address is really on a link. Without it there would be no
  // wrong candidate, and the checks below would prove nothing.
  ASSERT_THAT(Shell("ip -4 address show"), HasSubstr("10.0.0.1/24"));
  // Swaps the uplink's IPv4 address for an IPv6 one while the panel runs. nodad skips duplicate
  // address detection, so the address is usable at once.
  Shell(std::string("ip address del ") + kNetworksPublicAddress + "/24 dev " + kUplink +
        " && ip address add 2001:db8:1::7/64 dev " + kUplink + " nodad && ip -6 route add default via 2001:db8:1::1 dev " +
        kUplink);

  // No upstream is suggested: an empty value is right here, and the VPN gateway would be wrong.
  EXPECT_EQ(Get("/network/suggested", keeper_).data()["upstream"], "");
  ExpectRefusal(Post("/network", keeper_, {{"name", "branch"}, {"upstream", "10.0.0.1"}}), 400,
                "Selected upstream is not available", {{"upstream", "Selected upstream is not available"}});
  // Losing the address on the host does not rewrite the stored network.
  EXPECT_EQ(Get("/network/office", keeper_).data()["upstream"], kNetworksPublicAddress);
}

// Compares what the two accounts see of one network: the reader gets the same object with just the
// private key blanked.
TEST_F(NetworksApiTest, OnlyWritersSeeTheServerPrivateKey) {
  ApiAnswer created = Post("/network", keeper_, {{"name", "office"}, {"wireguard", {{"enabled", true}}}});
  ASSERT_EQ(created.status, 200) << created.raw;
  const Json office = created.data();
  const std::string privateKey = office["wireguard"]["private_key"];
  // A WireGuard key has 32 bytes, which base64 writes as 44 characters including the padding.
  ASSERT_EQ(privateKey.size(), 44u);
  EXPECT_EQ(office["protocols"]["wireguard"], true);

  Json hidden = office;
  // The field stays in the answer as empty text, so the shape is the same for both accounts.
  hidden["wireguard"]["private_key"] = "";
  EXPECT_EQ(Get("/network/office", watcher_).data(), hidden);
  // The list must blank the key as well as the view of a single network does.
  EXPECT_EQ(Get("/network", watcher_).data(), Json({{"office", hidden}}));
  EXPECT_EQ(Get("/network/office", keeper_).data(), office);

  // The network in this path does not exist. The public key is computed from the private key in
  // the body, so none is needed.
  ApiAnswer derived = Post("/network/elsewhere/wireguard/derive_public_key", keeper_, {{"private_key", privateKey}});
  ASSERT_EQ(derived.status, 200) << derived.raw;
  EXPECT_EQ(derived.data(), Json({{"public_key", office["wireguard"]["public_key"]}}));
}

// Each new pair is checked from two sides: the public key must differ from the one before it and
// must follow from the new private key.
TEST_F(NetworksApiTest, RegeneratedKeysMatchAndReachTheLink) {
  ASSERT_EQ(Post("/network", keeper_, {{"name", "plain"}}).status, 200);
  // The network plain has no WireGuard, so there are no keys to renew.
  ExpectRefusal(CallApi("PUT", "/network/plain/wireguard/regenerate_keys", keeper_), 400, "WireGuard is not enabled");

  ApiAnswer created = Post("/network", keeper_, {{"name", "office"}, {"wireguard", {{"enabled", true}}}});
  ASSERT_EQ(created.status, 200) << created.raw;
  std::string lastPublic = created.data()["wireguard"]["public_key"];
  // Round one compares with the key from the creation, round two with that of round one, so a
  // repeated call must renew the keys again.
  for (int round = 0; round < 2; ++round) {
    ApiAnswer regenerated = CallApi("PUT", "/network/office/wireguard/regenerate_keys", keeper_);
    ASSERT_EQ(regenerated.status, 200) << regenerated.raw;
    const Json wireguard = regenerated.data()["wireguard"];
    EXPECT_FALSE(regenerated.data().contains("protocols"));
    EXPECT_NE(wireguard["public_key"], lastPublic);
    lastPublic = wireguard["public_key"];
    // Deriving the public key from the returned private key shows that both halves were replaced
    // together.
    ApiAnswer derived = Post("/network/office/wireguard/derive_public_key", keeper_,
                             {{"private_key", wireguard["private_key"]}});
    EXPECT_EQ(derived.data()["public_key"], lastPublic);
  }
  const Json info = Get("/network/office/wireguard/info", keeper_).data();
  EXPECT_EQ(info["enabled"], true);
  // Both views must show the key of the last round, not that of the creation.
  EXPECT_EQ(info["public_key"], lastPublic);
  EXPECT_EQ(Get("/network/office/dump", keeper_).data()["public_key"], lastPublic);
}

// A peering joins two networks, so both are created first.
TEST_F(NetworksApiTest, PeeringsAreAddedListedAndDeleted) {
  ASSERT_EQ(Post("/network", keeper_, {{"name", "office"}}).status, 200);
  ASSERT_EQ(Post("/network", keeper_, {{"name", "branch"}}).status, 200);
  EXPECT_EQ(Get("/peering", keeper_).data(), Json::array());

  ApiAnswer added = Post("/peering", keeper_,
                         {{"name", "link"}, {"network_a", "office"}, {"network_b", "branch"}, {"bidirectional", true}});
  ASSERT_EQ(added.status, 200) << added.raw;
  EXPECT_EQ(added.data(), "Peering created");
  // The list holds exactly the four values sent, as an array and not as an object keyed by name.
  EXPECT_EQ(Get("/peering", keeper_).data(),
            Json::parse(R"([{"name":"link","network_a":"office","network_b":"branch","bidirectional":true}])"));

  // Both networks are valid here, so the blank in the name is the only reason for the refusal.
  ExpectRefusal(Post("/peering", keeper_, {{"name", "two words"}, {"network_a", "office"}, {"network_b", "branch"}}),
                400, "Name must contain only letters, numbers, hyphens and underscores",
                {{"name", "Name must contain only letters, numbers, hyphens and underscores"}});
  // A body that cannot be parsed gets a general message without field hints.
  ExpectRefusal(CallApi("POST", "/peering", keeper_, "{"), 400, "Invalid request");
  EXPECT_EQ(Delete("/peering/link", keeper_).data(), "Peering deleted");
  // A missing peering answers 400, unlike a missing network, route or port forward, which answer
  // 404.
  ExpectRefusal(Delete("/peering/link", keeper_), 400, "Peering not found");
}

}  // namespace
}  // namespace corvatel::testing
