// Requests the API cannot honour, against the real binary: a body that is
// missing or no JSON object, a value of the wrong type, a port that is no
// port, a name that a route shadows, a file that is no backup. Each is a
// 400 that names the request's own field (or none) and changes nothing.
// The served reference is walked too: a wrong-typed value of every body
// property is refused, and a hint never lands on a name the operation's
// request does not have.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/record_codec.h"
#include "base/record_file.h"
#include "http/api_caller.h"
#include "http/contract.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/zip_archive.h"

namespace corvatel::testing {
namespace {

// The boundary here and the "--XyZ" delimiters that FilePart writes are one agreement: change one
// without the other and the server finds no part in the body.
constexpr char kMultipart[] = "multipart/form-data; boundary=XyZ";

// Builds a form with one part named "file", which is the field the upload refusals are expected to
// name. The file name goes into the header unescaped, so it must hold no quote or line break. The
// bytes are joined as a std::string, so a ZIP with NUL bytes in it arrives whole, as long as it
// does not contain the delimiter itself.
std::string FilePart(const std::string& filename, const std::string& bytes) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/zip\r\n\r\n" + bytes + "\r\n--XyZ--\r\n";
}

// Sends the request and expects a 400 that names `field` alone (no field
// for ""), with what `state` lists reading the same afterwards.
ApiAnswer ExpectRefusedUnchanged(const std::string& token, const char* method, const std::string& target,
                                 const std::optional<std::string>& body, const std::string& content_type,
                                 const std::string& field, const std::string& state) {
  // The state has to be read before the request goes out, or there is nothing to hold the later
  // reading against. An empty `state` leaves a null value here and skips the comparison at the end
  // as well.
  const Json before = state.empty() ? Json() : Get(state, token).data();
  ApiAnswer answer = CallApi(method, target, token, body, content_type);
  EXPECT_EQ(answer.status, 400) << answer.raw;
  // Three outcomes are told apart: a refusal about no field must carry no fields at all, one about
  // a field must carry exactly that one, and an answer without fields where one was expected gets
  // a failure of its own. The checks do not end the function, so the state is still compared after
  // a wrong answer.
  if (field.empty()) {
    EXPECT_TRUE(answer.fields().is_null()) << answer.raw;
  } else if (answer.fields().is_object()) {
    EXPECT_EQ(answer.fields().size(), 1u) << answer.raw;
    EXPECT_TRUE(answer.fields().contains(field)) << answer.raw;
  } else {
    ADD_FAILURE() << "no field named: " << answer.raw;
  }
  if (!state.empty()) {
    // The whole answer is compared, so `state` must be a path whose data stays the same when it is
    // merely read twice. Data that moves with each call, such as a token's last use, cannot serve
    // here.
    EXPECT_EQ(Get(state, token).data(), before);
  }
  // The answer goes back to the caller for checks this helper does not make, such as the wording
  // of the message.
  return answer;
}

class Refusals : public ::testing::Test {
 protected:
  void SetUp() override {
    // Host, uplink, group, user and token come before StartPanel, which is handed the token. Alice
    // is in a group that holds "*", so a request sent with her token is not turned away for a
    // missing permission before its values are looked at.
    PrepareHost({});
    AddPublicUplink("203.0.113.7");
    AddGroup("admins", {"*"});
    AddUser({.username = "alice", .groups = {"admins"}});
    token_ = AddToken("alice");
    StartPanel(panel_, token_);
    ApiAnswer network =
        Post("/network", token_, {{"name", "net1"}, {"address", "10.30.0.0/24"}, {"wireguard", {{"enabled", true}}}});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs against a host
    // that lacks the network or the rule.
    ASSERT_EQ(network.status, 200) << network.raw;
    WaitForStatusOK(token_);
    // The port is sent as the text "9", since the same port sent as a number is one of the
    // refusals tested below.
    ASSERT_EQ(Post("/firewall/rules/pre", token_,
                   {{"name", "keep"}, {"chain", "INPUT"}, {"action", "ACCEPT"}, {"protocol", "TCP"}, {"d_port", "9"}})
                  .status,
              200);
  }

  void TearDown() override {
    // The panel has to end before the host state is cleared, or it would still be running on the
    // files and rules being removed. Left to the fixture's destructor, it would end after the
    // clearing.
    panel_.reset();
    ClearVpnHostState();
  }

  std::string token_;
  // An optional, because the panel starts in the middle of SetUp and has to end at a chosen point
  // in TearDown, not with the fixture's own lifetime.
  std::optional<RunningPanel> panel_;
};

// One table is run against one panel. The rows share its state, and that works because a refused
// row leaves everything as it was: a row that did create something could make a later one fail
// too, so the first failure is the one to look at.
TEST_F(Refusals, RequestsThatCannotBeHonouredAreRefusedAndChangeNothing) {
  // The members of a valid rule without the braces, so that a row can add the one value under
  // test: "{" + rule + ,"d_port":22} gives a rule that is right except for a port sent as a
  // number.
  const std::string rule = R"("name":"ssh","chain":"INPUT","action":"ACCEPT","protocol":"TCP")";
  const std::string key44 = "not a key";
  // Rows fill these members by position, so a new member belongs at the end or has to be added to
  // every row.
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    std::optional<std::string> body;  // nullopt: no body at all
    std::string content_type;
    std::string field;  // "" for a refusal about no field
    std::string state;  // read before and after: the same
  };
  // A row keeps the rest of its request acceptable, so that the field it expects is the one left
  // to complain about. The client named "suggested", for instance, names net1, which exists.
  // Likewise the two bad uploads differ in depth: the first is no ZIP at all, while the second is
  // a well-formed ZIP whose single entry is "readme".
  const Case cases[] = {
      // Bodies that are missing or no JSON object.
      {"no body creates no network", "POST", "/network", std::nullopt, "", "", "/network"},
      {"broken JSON", "PUT", "/backups/config", "{\"number_backups\":", "application/json", "", "/backups/config"},
      {"null", "PUT", "/firewall/conf", "null", "application/json", "", "/firewall/conf"},
      {"a list", "PUT", "/wireguard/settings", "[]", "application/json", "", "/wireguard/settings"},
      {"a text", "PUT", "/monitoring", "\"x\"", "application/json", "", "/monitoring"},
      {"null settings", "PUT", "/openvpn/settings", "null", "application/json", "", "/openvpn/settings"},
      {"an empty form", "PUT", "/dns", "", "application/x-www-form-urlencoded", "", "/dns"},
      // Values of the wrong type.
      {"text for a number", "PUT", "/backups/config", R"({"number_backups":"five"})", "application/json",
       "number_backups", "/backups/config"},
      {"form text for a number", "PUT", "/backups/config", "number_backups=five", "application/x-www-form-urlencoded",
       "number_backups", "/backups/config"},
      {"number for a text", "PUT", "/firewall/conf", R"({"policy_forward":12345})", "application/json",
       "policy_forward", "/firewall/conf"},
      {"text inside a section", "PUT", "/network/net1", R"({"ikev2":{"dpddelay":"thirty"}})", "application/json",
       "ikev2", "/network/net1"},
      {"text for a flag", "POST", "/backups", R"({"statistics":"yes"})", "application/json", "statistics", "/backups"},
      {"a cursor that is no number", "GET", "/integrity/log?from=abc", std::nullopt, "", "from", ""},
      {"a position that is neither", "POST", "/network/net1/firewall/filter?position=middle",
       R"({"name":"x","chain":"FORWARD","action":"ACCEPT"})", "application/json", "position",
       "/network/net1/firewall/filter"},
      // A firewall port that is no port text.
      {"a port as a number", "POST", "/firewall/rules/pre", "{" + rule + R"(,"d_port":22})", "application/json",
       "d_port", "/firewall/rules/pre"},
      {"a port that is no port", "POST", "/firewall/rules/pre", "{" + rule + R"(,"d_port":"ssh"})", "application/json",
       "d_port", "/firewall/rules/pre"},
      {"an edit with a port as a number", "PUT", "/firewall/rules/pre/keep", "{" + rule + R"(,"d_port":9})",
       "application/json", "d_port", "/firewall/rules/pre"},
      // Names that a route shadows.
      {"a network named online", "POST", "/network", R"({"name":"online","address":"10.31.0.0/24"})",
       "application/json", "name", "/network"},
      {"a client named suggested", "POST", "/client", R"({"name":"suggested","network_name":"net1"})",
       "application/json", "name", "/client"},
      {"a user named theme", "POST", "/system_users",
       R"({"username":"theme","password":"Str0ng-Passw0rd!","email":"t@example.com"})", "application/json", "username",
       "/system_users"},
      // A file that is no backup.
      {"an upload that is no ZIP", "POST", "/backups/upload", FilePart("x.zip", "not a zip"), kMultipart, "file",
       "/backups"},
      {"a ZIP that holds no backup", "POST", "/backups/upload", FilePart("y.zip", MakeZip({{"readme", "hi"}})),
       kMultipart, "file", "/backups"},
      // The field named is the request's own.
      {"a rule's destination", "POST", "/firewall/rules/pre", "{" + rule + R"(,"d_ip":"nowhere"})", "application/json",
       "d_ip", "/firewall/rules/pre"},
      {"a rule move's direction", "PUT", "/firewall/rules/pre/keep/move", R"({"direction":"sideways"})",
       "application/json", "direction", "/firewall/rules/pre"},
      {"a restore's archive name", "PUT", "/backups/restore", R"({"backup_name":"../x.zip"})", "application/json",
       "backup_name", "/backups"},
      {"the first port of OpenVPN servers", "PUT", "/openvpn/settings", R"({"port_start":0})", "application/json",
       "port_start", "/openvpn/settings"},
      {"a private key to derive from", "POST", "/network/net1/wireguard/derive_public_key",
       R"({"private_key":")" + key44 + R"("})", "application/json", "wg_private_key", ""},
      // A value of the wrong type is named as sent, not as the first
      // field the handler checks next.
      {"a user's e-mail as a number", "POST", "/system_users",
       R"({"username":"eve","password":"eve-password","email":123})", "application/json", "email", "/system_users"},
      {"a user's groups as a text", "POST", "/system_users",
       R"({"username":"eve","password":"eve-password","email":"eve@example.com","groups":"x"})", "application/json",
       "groups", "/system_users"},
      {"a user's theme as a number", "POST", "/system_users",
       R"({"username":"eve","password":"eve-password","email":"eve@example.com","theme":123})", "application/json",
       "theme", "/system_users"},
      {"a group's description as a number", "POST", "/permission_groups", R"({"name":"ops","description":123})",
       "application/json", "description", "/permission_groups"},
      {"a group's permissions as a text", "POST", "/permission_groups", R"({"name":"ops","permissions":"x"})",
       "application/json", "permissions", "/permission_groups"},
      {"a token's addresses as a number", "POST", "/profile/tokens", R"({"name":"t2","ip":123})", "application/json",
       "ip", ""},
      {"a route's protocol as a number", "POST", "/networking/route",
       R"({"destination":"10.99.0.0/16","gateway":"203.0.113.1","protocol":123})", "application/json", "protocol",
       "/networking/routes"},
  };
  for (const Case& c : cases) {
    // Puts the row's description into each failure below it. Without it a failure would point into
    // the shared helper and not say which row it was.
    SCOPED_TRACE(c.what);
    (void)ExpectRefusedUnchanged(token_, c.method, c.target, c.body, c.content_type, c.field, c.state);
  }
}

// Requests that used to answer 200 (or a status the reference does not
// list) while the panel did something else than asked: each is refused with
// a status the reference lists, naming the request's own field, and the
// state it would have changed reads the same afterwards.
TEST_F(Refusals, RequestsThePanelWouldNotHonourAreRefusedAsDocumented) {
  // This group can manage users and tokens but does not hold "*". It makes olga the operator who
  // is less than an administrator.
  ASSERT_EQ(Post("/permission_groups", token_,
                 {{"name", "accounts"},
                  {"permissions", {"system_users:read", "system_users:write", "api_tokens:read", "api_tokens:write",
                                   "api_tokens:delete"}}})
                .status,
            200);
  ASSERT_EQ(Post("/system_users", token_,
                 {{"username", "olga"}, {"password", "olga-password"}, {"email", "olga@example.com"},
                  {"groups", {"accounts"}}})
                .status,
            200);
  // Olga's token is the caller of the row that deletes alice's token. She holds api_tokens:delete,
  // so the 403 expected there cannot be put down to a lack of that permission.
  const std::string olga = Post("/api_tokens", token_, {{"username", "olga"}, {"name", "olga"}}).data()["token"];
  // The token that row tries to delete. It has to exist, so that the refusal is about whose token
  // it is and not about a missing one.
  ASSERT_EQ(Post("/api_tokens", token_, {{"username", "alice"}, {"name", "ci"}}).status, 200);
  // Gives the alias row a known file to compare before and after. The stream is a temporary, so
  // the text is flushed and the file closed at the end of the statement, before any row reads it.
  std::filesystem::create_directories("/etc/network");
  std::ofstream("/etc/network/interfaces") << "auto lo\niface lo inet loopback\n";

  // The upstream rows use one key as both public and private key. They expect another field, such
  // as mtu, to be the only one named, so the key itself must pass.
  const std::string key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  // Returns a function and not the data, because a state is read twice, before and after the
  // request, and not while the table is built. The path is copied into the inner lambda since the
  // argument is gone by the time it runs. It reads with alice's token even in the row that calls
  // as olga.
  auto read = [&](const std::string& path) { return [this, path] { return Get(path, token_).data(); }; };
  // Reads a file on the host directly, for state that is compared as stored and not as the API
  // shows it. A missing file reads as "(missing)", so a refused request that created or removed
  // the file shows up as a difference.
  auto file = [](const std::string& path) {
    return [path] {
      auto text = ReadWholeFile(path);
      return Json(text ? *text : "(missing)");
    };
  };
  // A token's last use changes with every call: its names are the state.
  auto token_names = [this] {
    // Starts as an empty list, so a user without tokens reads as [] and not as null.
    Json names = Json::array();
    for (const Json& token : Get("/api_tokens/alice", token_).data()) names.push_back(token["name"]);
    return names;
  };
  // Unlike the table of the test above, a row names its operation in the served reference and the
  // status expected, and both go to ContractCaller along with the target.
  struct Case {
    const char* what;
    std::string operation;
    std::string target;
    Json body;  // null: none
    int status;
    std::string field;  // "" for a refusal about no field
    // A row that gives nullptr leaves this function empty, which tests as false in the loop and
    // skips the comparison.
    std::function<Json()> state;
    std::string caller;  // "" for alice, who holds "*"
  };
  // The e-mail with a NUL passes its length: "eve", the NUL, "@" and "example.com" make 3 + 1 + 1
  // + 11 = 16 characters. Without the 16 the string would end at the NUL and the row would send
  // plain "eve", a different mistake. The upstream rows are sent with "enabled" false and differ
  // from one another in the last member, which is the one under test.
  const Case cases[] = {
      {"one's own password without the present one", "updateSystemUser", "/system_users/alice",
       {{"password", "taken-over-pass"}}, 400, "current_password",
       file(std::string(kPanelDataDir) + "users/alice"), ""},
      {"an administrator's token deleted by an operator", "deleteApiToken", "/api_tokens/alice/ci", nullptr, 403,
       "", token_names, olga},
      {"esp with a second line", "ikev2AdvancedSettingsEdit", "/ikev2/advanced_settings",
       {{"esp", "aes128-sha256\nleftauth=psk"}}, 400, "esp", read("/ikev2/advanced_settings"), ""},
      {"ike that is no proposal", "ikev2AdvancedSettingsEdit", "/ikev2/advanced_settings", {{"ike", "bogus"}}, 400,
       "ike", read("/ikev2/advanced_settings"), ""},
      {"a server name the switch does not change", "ikev2Edit", "/ikev2",
       {{"enabled", false}, {"server_domain", "other.example.org"}}, 400, "server_domain", read("/ikev2/config"), ""},
      {"a log prefix of two lines on an ACCEPT rule", "firewallRulesPreAdd", "/firewall/rules/pre",
       {{"name", "web"}, {"chain", "INPUT"}, {"action", "ACCEPT"}, {"protocol", "TCP"}, {"d_port", "443"},
        {"log_prefix", "a\"b\nc"}},
       400, "log_prefix", read("/firewall/rules/pre"), ""},
      {"an upstream MTU above 65535", "wgUpstreamAdd", "/upstream/wg",
       {{"name", "up1"}, {"enabled", false}, {"endpoint", "198.51.100.9:51820"}, {"public_key", key},
        {"private_key", key}, {"address", "10.64.0.2/32"}, {"mtu", 70000}},
       400, "mtu", read("/upstream/wg"), ""},
      {"an alias with a VLAN raw device", "networkingIfaceAdd", "/networking/iface",
       {{"name", "eth9:1"}, {"type", "alias"}, {"method", "static"}, {"address", "192.0.2.5/24"},
        {"vlan_raw_device", "eth9"}},
       400, "vlan_raw_device", file("/etc/network/interfaces"), ""},
      {"an e-mail with a line break", "createSystemUser", "/system_users",
       {{"username", "eve"}, {"password", "eve-password"}, {"email", "eve\n@example.com"}}, 400, "email",
       read("/system_users"), ""},
      {"an e-mail with a NUL", "createSystemUser", "/system_users",
       {{"username", "eve"}, {"password", "eve-password"}, {"email", std::string("eve\0@example.com", 16)}}, 400,
       "email", read("/system_users"), ""},
      {"an e-mail that turns the text around", "updateSystemUser", "/system_users/olga",
       {{"email", "olga\u202e@example.com"}}, 400, "email", read("/system_users/olga"), ""},
      {"an e-mail of 5,000 characters", "updateProfile", "/profile",
       {{"email", std::string(5000, 'a') + "@example.com"}}, 400, "email", read("/profile"), ""},
      {"a user's theme no console has", "createSystemUser", "/system_users",
       {{"username", "eve"}, {"password", "eve-password"}, {"email", "eve@example.com"}, {"theme", "purple"}}, 400,
       "theme", read("/system_users"), ""},
      {"a user in a group that does not exist", "createSystemUser", "/system_users",
       {{"username", "eve"}, {"password", "eve-password"}, {"email", "eve@example.com"}, {"groups", {"nonexistent"}}},
       400, "groups", read("/system_users"), ""},
      {"a user moved to a group that does not exist", "updateSystemUser", "/system_users/olga",
       {{"groups", {"OPERATOR"}}}, 400, "groups", read("/system_users/olga"), ""},
      {"one's own theme no console has", "systemUsersSetTheme", "/system_users/theme", {{"theme", "purple"}}, 400,
       "theme", read("/profile"), ""},
      {"a group description of two lines", "createPermissionGroup", "/permission_groups",
       {{"name", "ops"}, {"description", "a\nb"}}, 400, "description", read("/permission_groups"), ""},
      {"a group permission with a line break", "createPermissionGroup", "/permission_groups",
       {{"name", "ops"}, {"permissions", {"network:read\n"}}}, 400, "permissions", read("/permission_groups"), ""},
      {"an upstream keep-alive below 0", "wgUpstreamAdd", "/upstream/wg",
       {{"name", "up1"}, {"enabled", false}, {"endpoint", "198.51.100.9:51820"}, {"public_key", key},
        {"private_key", key}, {"address", "10.64.0.2/32"}, {"persistent_keepalive", -1}},
       400, "persistent_keepalive", read("/upstream/wg"), ""},
      {"an upstream description of two lines", "wgUpstreamAdd", "/upstream/wg",
       {{"name", "up1"}, {"enabled", false}, {"endpoint", "198.51.100.9:51820"}, {"public_key", key},
        {"private_key", key}, {"address", "10.64.0.2/32"}, {"description", "a\r\nb"}},
       400, "description", read("/upstream/wg"), ""},
      {"an upstream description of 10,000 characters", "wgUpstreamAdd", "/upstream/wg",
       {{"name", "up1"}, {"enabled", false}, {"endpoint", "198.51.100.9:51820"}, {"public_key", key},
        {"private_key", key}, {"address", "10.64.0.2/32"}, {"description", std::string(10000, 'd')}},
       400, "description", read("/upstream/wg"), ""},
      {"a filter policy that is neither", "firewallConfPut", "/firewall/conf", {{"policy_forward", "MAYBE"}}, 400,
       "policy_forward", read("/firewall/conf"), ""},
      {"a peering with a network that does not exist", "peeringAdd", "/peering",
       {{"name", "p1"}, {"network_a", "net1"}, {"network_b", "nosuch"}}, 400, "network_b", read("/peering"), ""},
      {"a redirect that is no web address", "systemConfigEdit", "/system/config", {{"redirect_url", "not a url"}},
       400, "redirect_url", read("/system/config"), ""},
      {"a route protocol the route would not get", "networkingRouteAdd", "/networking/route",
       {{"destination", "10.99.0.0/16"}, {"gateway", "203.0.113.1"}, {"protocol", "weird"}}, 400, "protocol",
       read("/networking/routes"), ""},
      {"a route on a device the host does not have", "networkingRouteAdd", "/networking/route",
       {{"destination", "10.99.0.0/16"}, {"device", "nosuch0"}}, 400, "device", read("/networking/routes"), ""},
      {"a session end for a name no client has", "openvpnOnlineDelete", "/openvpn/online/bad%20name", nullptr, 400,
       "name", nullptr, ""},
      {"an IKEv2 session end for a name no client has", "ikev2OnlineDelete", "/ikev2/online/bad%20name", nullptr, 400,
       "name", nullptr, ""},
  };
  ContractCaller api(token_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json before = c.state ? c.state() : Json();
    // The token is set for each row, back to alice's as well, because one ContractCaller serves
    // the whole table. Setting it just for rows with a caller would leave the rows after the token
    // deletion running as olga.
    api.UseToken(c.caller.empty() ? token_ : c.caller);
    // A null body is the table's sign for no body, so it selects the call without one and is not
    // passed on as a JSON null.
    ApiAnswer answer = c.body.is_null() ? api.Call(c.operation, c.target, c.status)
                                        : api.Call(c.operation, c.target, c.status, c.body);
    if (c.field.empty()) {
      EXPECT_TRUE(answer.fields().is_null()) << answer.raw;
    } else {
      EXPECT_EQ(answer.fields().size(), 1u) << answer.raw;
      EXPECT_TRUE(answer.fields().contains(c.field)) << answer.raw;
    }
    if (c.state) {
      // Calls the same function a second time for a fresh reading. Rows expecting a 403 are held
      // to this just like those expecting a 400.
      EXPECT_EQ(c.state(), before);
    }
  }
}

// Each refusal in the words the operator reads, naming the input to mend,
// and the state it would have changed reads the same afterwards.
TEST_F(Refusals, RefusalsSayWhatIsWrongWithTheValueSent) {
  // The upstream edit needs keys that pass as keys, so that what remains to refuse is the missing
  // upstream. The network's own private key serves for both members.
  const std::string wgKey = Get("/network/net1", token_).data()["wireguard"]["private_key"];
  // An empty key would turn that row into a test of the key check, so the test stops here instead.
  ASSERT_FALSE(wgKey.empty());
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    std::string body;
    std::string content_type;
    std::string message;  // the whole message, or its beginning when it ends in "…"
    std::string field;
    std::string state;
  };
  // The long network name is 65 characters against a limit of 64, the smallest length that must
  // fail. The move sent as a form carries "up", a value the message itself allows, so it is the
  // form encoding that keeps it from counting.
  const Case cases[] = {
      {"an IPv6 prefix as the network's subnet", "PUT", "/network/net1", R"({"address":"fd00::/64"})",
       "application/json", "Wrong Address format (must be CIDR, e.g. 10.0.0.0/24)", "address", "/network/net1"},
      {"a DNS server out of range on an edit", "PUT", "/network/net1", R"({"dns_1":"999.1.1.1"})", "application/json",
       "Wrong DNS1 IP format", "dns_1", "/network/net1"},
      {"a network name over the limit", "POST", "/network",
       R"({"name":")" + std::string(65, 'n') + R"(","address":"10.31.0.0/24"})", "application/json",
       "Wrong name (at most 64 characters)", "name", "/network"},
      {"an edit of an upstream that is not there", "PUT", "/upstream/wg/nosuch",
       R"({"endpoint":"198.51.100.9:51820","public_key":")" + wgKey + R"(","private_key":")" + wgKey +
           R"(","address":"10.64.0.2/32"})",
       "application/json", "Upstream not found", "", "/upstream/wg"},
      {"a key to derive from that is no key", "POST", "/network/net1/wireguard/derive_public_key",
       R"({"private_key":"short"})", "application/json", "Invalid Private Key format", "wg_private_key", ""},
      {"a move sent as a form", "PUT", "/firewall/rules/pre/keep/move", "direction=up",
       "application/x-www-form-urlencoded", "Direction must be up or down", "direction", "/firewall/rules/pre"},
      {"a route on a device the host does not have", "POST", "/networking/route",
       R"({"destination":"10.99.0.0/16","device":"nosuch0"})", "application/json", "Route add failed: …", "device",
       "/networking/routes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ApiAnswer answer = ExpectRefusedUnchanged(token_, c.method, c.target, c.body, c.content_type, c.field, c.state);
    // The ellipsis is several bytes long in UTF-8, so its size is taken from the string and not
    // assumed to be 1. "Route add failed: …" becomes the 18-character start "Route add failed: ",
    // and the answer must be longer than that, so a message with nothing after the colon fails.
    if (c.message.ends_with("…")) {
      const std::string start = c.message.substr(0, c.message.size() - std::string("…").size());
      EXPECT_TRUE(answer.message().starts_with(start)) << answer.raw;
      EXPECT_GT(answer.message().size(), start.size()) << "the tool's own words follow: " << answer.raw;
    } else {
      EXPECT_EQ(answer.message(), c.message) << answer.raw;
    }
  }
}

// Nothing to apply is answered as the document says a failed backup is, and
// nothing is applied.
TEST_F(Refusals, AnApplyWithoutAnInterfacesFileIsAnsweredAsDocumented) {
  // Removing a file that is not there is no error, so the test holds whether or not the host came
  // with one.
  std::filesystem::remove("/etc/network/interfaces");
  ContractCaller api(token_);
  ApiAnswer answer = api.Call("networkingApply", "/networking/apply", 500);
  EXPECT_EQ(answer.message(), "Cannot create backup: /etc/network/interfaces does not exist");
  // An apply that got past the backup could leave a rollback pending or write the file anew. This
  // check and the next rule out both.
  EXPECT_EQ(Get("/networking/rollback_status", token_).data()["active"], false);
  EXPECT_FALSE(std::filesystem::exists("/etc/network/interfaces"));
}

// The counterpart to the refusals: a valid upload and a valid port text must still get through, or
// the checks above could be met by refusing everything.
TEST_F(Refusals, ARealBackupIsStillTakenAndAFirewallPortTextIsKept) {
  ApiAnswer made = Post("/backups", token_, {{"statistics", false}});
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string name = made.data()["backup_name"].get<std::string>();
  // The download is the archive's raw bytes and not a JSON answer, so it is fetched with a
  // hand-made request that needs the full /api/v1 path and its own Authorization header.
  HttpAnswer archive = Fetch(kApiConsole, HttpRequest("GET", "/api/v1/backups/" + name,
                                                      {{"Authorization", "Bearer " + token_}}, std::nullopt));
  ASSERT_EQ(archive.status, 200);
  // Uses the same FilePart and kMultipart as the refused uploads. Its 200 shows that those were
  // refused for their content and not for the way the form is built.
  ApiAnswer uploaded = CallApi("POST", "/backups/upload", token_, FilePart("copy.zip", archive.body), kMultipart);
  EXPECT_EQ(uploaded.status, 200) << uploaded.raw;

  ApiAnswer added =
      Post("/firewall/rules/pre", token_,
           {{"name", "web"}, {"chain", "INPUT"}, {"action", "ACCEPT"}, {"protocol", "TCP"}, {"d_port", "0443"}});
  ASSERT_EQ(added.status, 200) << added.raw;
  // Without this flag a list that lacks the rule would pass, since the port check inside the loop
  // would not run. The port goes in as "0443" and must read back as "443", still a text.
  bool found = false;
  for (const Json& row : Get("/firewall/rules/pre", token_).data()) {
    if (row["name"] == "web") {
      found = true;
      EXPECT_EQ(row["d_port"], "443");
    }
  }
  EXPECT_TRUE(found);
}

// A value of the wrong type for a property of the schema `schema`, or null
// when its type is not plain.
Json WrongValue(const Json& schema) {
  // A reference is tested first because such a schema may carry no type of its own. A text is the
  // wrong value for anything but a text, which gets the number 12345 instead: {"type":"integer"}
  // gives "wrong". A schema with no type, or one not listed, falls through to null and the caller
  // leaves it out.
  if (schema.contains("$ref")) return Json("wrong");  // a record
  const std::string type = schema.value("type", "");
  if (type == "string") return Json(12345);
  if (type == "integer" || type == "number" || type == "boolean" || type == "array" || type == "object") {
    return Json("wrong");
  }
  return Json();
}

const Json& Resolved(const Json& document, const Json& schema) {
  // Follows one reference and no further: "#/components/schemas/X" is cut to "X" and looked up.
  // The result refers into `document` or is `schema` itself, so neither may be a temporary that
  // ends before the result is used.
  if (!schema.contains("$ref")) return schema;
  const std::string name = schema["$ref"].get<std::string>().substr(std::string("#/components/schemas/").size());
  return document["components"]["schemas"][name];
}

// An existing record for each kind of path parameter, so that the request
// reaches the handler's binding; other parameters get a name that exists
// nowhere.
std::string Filled(std::string path) {
  // The known parameters go first, because the second loop replaces whatever braces are left.
  // "/network/{name}/firewall/{type}" becomes "/network/net1/firewall/filter", and
  // "/client/{name}" becomes "/client/c1". Searching again from the start ends because no value
  // put in contains a brace.
  for (const auto& [parameter, value] :
       {std::pair{"{name}", path.starts_with("/client") ? "c1" : "net1"}, std::pair{"{type}", "filter"}}) {
    for (size_t at = path.find(parameter); at != std::string::npos; at = path.find(parameter)) {
      path.replace(at, std::string(parameter).size(), value);
    }
  }
  for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{')) {
    // The length counts both braces: for "{id}" opening at 10 and closing at 13 it is 13 - 10 + 1
    // = 4. A path with an unclosed brace is not expected.
    path.replace(open, path.find('}', open) - open + 1, "nosuch");
  }
  return path;
}

TEST_F(Refusals, EveryWrongTypedBodyPropertyIsRefusedNamingARequestField) {
  // Creates the client that Filled names in paths under /client. Without it those requests would
  // stop at a missing client and not reach the body's values.
  ASSERT_EQ(Post("/client", token_, {{"name", "c1"}, {"network_name", "net1"}}).status, 200);
  WaitForStatusOK(token_);
  // The reference comes from the running panel, so a new operation or property is tested as soon
  // as it is served, with no table to extend. It is fetched without a token.
  HttpAnswer served = Fetch(kApiConsole, HttpRequest("GET", "/api/v1/openapi.json", {}, std::nullopt));
  ASSERT_EQ(served.status, 200);
  const Json document = Json::parse(served.body);
  const Json& responses = document["components"]["responses"];
  size_t sent = 0;
  for (const auto& [path, item] : document["paths"].items()) {
    // Each key of a path item is taken as a method, so the reference must list operations there
    // and nothing else.
    for (const auto& [method, operation] : item.items()) {
      SCOPED_TRACE(method + " " + path);
      // Every operation is guarded, and says what its guard answers.
      for (const char* code : {"401", "403"}) {
        ASSERT_TRUE(operation["responses"].contains(code));
        const Json& answer = operation["responses"][code];
        if (answer.contains("$ref")) {
          // A response given by reference must lead to an entry that exists under components, or a
          // reader of the reference would follow it to nothing.
          EXPECT_TRUE(responses.contains(
              answer["$ref"].get<std::string>().substr(std::string("#/components/responses/").size())));
        }
      }
      // The one-time-link settings bind their own way (their handlers are
      // the one-time-link area's).
      if (operation["tags"][0] == "OTL") continue;
      if (!operation.contains("requestBody") || !operation["requestBody"]["content"].contains("application/json")) {
        continue;
      }
      std::set<std::string> known;
      for (const Json& parameter : operation.value("parameters", Json::array())) known.insert(parameter["name"]);
      const Json& body = Resolved(document, operation["requestBody"]["content"]["application/json"]["schema"]);
      if (!body.contains("properties")) continue;
      // All names are gathered before the first request, because a refusal may rightly name a
      // property other than the one sent, such as a required one that is absent.
      for (const auto& [property, ignored] : body["properties"].items()) known.insert(property);
      for (const auto& [property, schema] : body["properties"].items()) {
        const Json wrong = WrongValue(schema);
        // A client's protocols are derived for its answers: a request's are
        // ignored, as any key the record lacks.
        if (wrong.is_null() || property == "protocols") continue;
        SCOPED_TRACE(property);
        std::string verb = method;
        // The reference writes methods in lower case and the request needs "POST". The cast to
        // unsigned char matters because toupper is undefined for negative values.
        for (char& letter : verb) letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
        // The body holds the one wrong property and nothing else, for example {"mtu":"wrong"}, so
        // required members may be missing and the record in the path may not exist. That is why
        // the checks below accept different refusals: not a 200, nothing from 500 up, and no hint
        // on an unknown name. An answer without fields passes too.
        ApiAnswer answer = CallApi(verb, Filled(path), token_, Json{{property, wrong}}.dump());
        ++sent;
        EXPECT_NE(answer.status, 200) << answer.raw;
        EXPECT_LT(answer.status, 500) << answer.raw;
        const Json fields = answer.fields();
        if (fields.is_object()) {
          for (const auto& [field, hint] : fields.items()) EXPECT_TRUE(known.contains(field)) << field;
        }
      }
    }
  }
  // With every operation skipped, the loops would pass without testing anything. The count also
  // goes into the test report, where a sudden drop shows that properties are no longer reached.
  EXPECT_GT(sent, 0u);
  RecordProperty("wrong_typed_requests", static_cast<int>(sent));
}

}  // namespace
}  // namespace corvatel::testing
