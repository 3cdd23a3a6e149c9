// The WireGuard service and upstream endpoints of the real binary, driven
// with bearer tokens: the settings every network inherits, with their
// ranges; the upstream records, whose keys only writers see; and the
// refusals of each route.
//
// The cast: "operator" may read and change WireGuard and upstreams;
// "auditor" may only read them.
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_codec.h"
#include "base/strings.h"
#include "http/api_caller.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

// Drives the API with two tokens, one with write permissions and one with read permissions, and
// compares the JSON answers with the expected records. SetUp builds a new host, its accounts and a
// running panel for each test, so no test sees another's upstreams or settings. Upstream supplies
// a valid body in which a test changes the field it is about, and ExpectRefusal checks status,
// message and field errors together. TearDown ends the panel before it clears the host's network
// state, so that the process is not running while its links are removed.
class WireguardApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    AddGroup("operators", {"wireguard:read", "wireguard:write", "upstream:read", "upstream:write",
                           "upstream:delete", "network:read", "system_config:read"});
    AddGroup("auditors", {"wireguard:read", "upstream:read"});
    AddUser({.username = "operator", .groups = {"operators"}});
    AddUser({.username = "auditor", .groups = {"auditors"}});
    operator_ = AddToken("operator");
    auditor_ = AddToken("auditor");
    StartPanel(panel_, operator_);
  }

  void TearDown() override {
    panel_.reset();
    ClearVpnHostState();
  }

  // The command's output ends in a newline, which would make the key invalid in a JSON body.
  static std::string NewKey() { return std::string(TrimSpace(Shell("wg genkey"))); }
  // The key stands unquoted in a shell line, so pass only base64 key text.
  static std::string PublicOf(const std::string& key) {
    return std::string(TrimSpace(Shell("echo " + key + " | wg pubkey")));
  }

  // Fresh keys on every call, so two bodies with the same name still differ; keep the Json if its
  // keys are compared later. It is disabled, which is why the listing shows it as disconnected.
  Json Upstream(const std::string& name) const {
    return {{"name", name},
            {"description", "Exit in Frankfurt"},
            {"enabled", false},
            {"endpoint", "vpn.example.com:51820"},
            {"public_key", PublicOf(NewKey())},
            {"preshared_key", NewKey()},
            {"private_key", NewKey()},
            {"address", "10.99.0.2/32"},
            {"mtu", 1340},
            {"persistent_keepalive", 25}};
  }

  // Left out, `fields` is a null Json, and the answer must then carry no field errors: a refusal
  // that names a field has to be expected with that field.
  static void ExpectRefusal(const ApiAnswer& answer, int status, const std::string& message,
                            const Json& fields = Json()) {
    EXPECT_EQ(answer.status, status) << answer.raw;
    EXPECT_EQ(answer.message(), message) << answer.raw;
    EXPECT_EQ(answer.fields(), fields) << answer.raw;
  }

  std::string operator_, auditor_;
  std::optional<RunningPanel> panel_;
};

TEST_F(WireguardApiTest, SettingsKeepWhatTheBodyLacksAndRefuseValuesOutOfRange) {
  ApiAnswer saved = Put("/wireguard/settings", operator_, {{"mtu", 1380}});
  ASSERT_EQ(saved.status, 200) << saved.raw;
  // Only the MTU was sent; the other two members keep their values instead of being emptied.
  EXPECT_EQ(saved.data(), Json::parse(R"({"mtu":1380,"keep_alive":25,"allowed_ips":""})"));

  struct Case {
    Json body;
    std::string message;
    std::string field;
  };
  const std::string mtu = "MTU must be 0 or from 576 to 65535";
  const std::string keepAlive = "Keep-alive must be from 0 to 3600 seconds";
  // Values on both sides of the MTU range, 100 below 576 and 70000 above 65535, and of the
  // keep-alive range. The last one hides a second line behind a valid address, which must not get
  // into a line-based WireGuard configuration.
  for (const Case& c : {Case{{{"mtu", 100}}, mtu, "mtu"}, Case{{{"mtu", 70000}}, mtu, "mtu"},
                        Case{{{"keep_alive", -5}}, keepAlive, "keep_alive"},
                        Case{{{"keep_alive", 86400}}, keepAlive, "keep_alive"},
                        Case{{{"allowed_ips", "0.0.0.0/0\nPostUp = id"}}, "Invalid allowed IPs", "allowed_ips"}}) {
    ExpectRefusal(Put("/wireguard/settings", operator_, c.body), 400, c.message, {{c.field, c.message}});
  }
  // Still the value saved first, so none of the refused bodies was stored even in part.
  EXPECT_EQ(Get("/wireguard/settings", auditor_).data()["mtu"], 1380);

  ApiAnswer defaults = Put("/wireguard/settings/default", operator_, Json::object());
  EXPECT_EQ(defaults.data(), Json::parse(R"({"mtu":1420,"keep_alive":25,"allowed_ips":""})"));
  // The reset must reach the disk as well as the answer. Both are compared as parsed JSON, so the
  // file's layout does not matter.
  auto file = ReadWholeFile(std::string(kPanelDataDir) + "wireguard/settings.conf");
  ASSERT_TRUE(file);
  EXPECT_EQ(Json::parse(*file), defaults.data());

  EXPECT_EQ(Put("/wireguard/settings", auditor_, {{"mtu", 1400}}).status, 403);
}

TEST_F(WireguardApiTest, ServiceReadsAndTheSwitch) {
  // Raw text is compared to pin the difference between the two empty answers: null for clients, an
  // empty list for online.
  EXPECT_EQ(Get("/wireguard/clients", auditor_).raw, R"({"success":true,"data":null})");
  EXPECT_EQ(Get("/wireguard/online", auditor_).raw, R"({"success":true,"data":[]})");
  const Json info = Get("/wireguard/info", auditor_).data();
  EXPECT_TRUE(info.contains("wireguard-tools")) << info;
  const Json status = Get("/wireguard/status", auditor_).data();
  EXPECT_EQ(status["network_count"], 0);
  EXPECT_EQ(status["enabled"], true);

  EXPECT_EQ(Put("/wireguard", operator_, {{"enabled", false}}).data(), Json({{"enabled", false}}));
  EXPECT_EQ(Get("/wireguard/config", auditor_).data(), Json({{"enabled", false}}));
  // An empty body leaves the switch as it is; the missing member must not be read as true or as a
  // default.
  EXPECT_EQ(Put("/wireguard", operator_, Json::object()).data(), Json({{"enabled", false}}));
}

TEST_F(WireguardApiTest, UpstreamsAreStoredUnderTheirNameAndShowKeysToWritersOnly) {
  Json body = Upstream("fra");
  body["interface_name"] = "eth0";
  body["allowed_ips"] = "";
  ApiAnswer created = Post("/upstream/wg", operator_, body);
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.data()["interface_name"], "wgup0");
  EXPECT_EQ(created.data()["allowed_ips"], "0.0.0.0/0");
  EXPECT_EQ(created.data()["private_key"], body["private_key"]);

  // Readers get the record without this host's secrets.
  const Json listed = Get("/upstream/wg", auditor_).data();
  ASSERT_EQ(listed.size(), 1u) << listed;
  // Secrets are blanked, not left out, and the public key stays visible.
  EXPECT_EQ(listed[0]["private_key"], "");
  EXPECT_EQ(listed[0]["preshared_key"], "");
  EXPECT_EQ(listed[0]["public_key"], body["public_key"]);
  EXPECT_EQ(listed[0]["status"], "disconnected");
  EXPECT_EQ(Get("/upstream/wg/fra/status", auditor_).data()["private_key"], "");
  // The writer still gets the key, so the blanking concerns the reader's answer and not the stored
  // record.
  EXPECT_EQ(Get("/upstream/wg/fra", operator_).data()["private_key"], body["private_key"]);

  // The path names the upstream; the body's name and link name do not count.
  Json renamed = Upstream("other");
  renamed["description"] = "Exit in Paris";
  renamed["interface_name"] = "wgup7";
  ApiAnswer edited = Put("/upstream/wg/fra", operator_, renamed);
  ASSERT_EQ(edited.status, 200) << edited.raw;
  EXPECT_EQ(edited.data()["name"], "fra");
  EXPECT_EQ(edited.data()["interface_name"], "wgup0");
  EXPECT_EQ(edited.data()["description"], "Exit in Paris");
  // Still one record: the edit under the name "other" neither renamed the upstream nor added a
  // second.
  EXPECT_EQ(Get("/upstream/wg", operator_).data().size(), 1u);

  // The egress choices list it after the host's own addresses.
  const Json choices = Get("/upstream", operator_).data();
  // An ASSERT, because back() on an empty list is undefined.
  ASSERT_FALSE(choices.empty());
  EXPECT_EQ(choices.back()["type"], "wireguard");
  EXPECT_EQ(choices.back()["ip"], "10.99.0.2");
  EXPECT_EQ(choices.back()["label"], "fra \u2014 Exit in Paris");

  EXPECT_EQ(Delete("/upstream/wg/fra", operator_).raw, R"({"success":true})");
  ExpectRefusal(Get("/upstream/wg/fra", operator_), 404, "Upstream not found");
}

TEST_F(WireguardApiTest, UpstreamRefusals) {
  ExpectRefusal(CallApi("POST", "/upstream/wg", operator_, "name=fra&endpoint=x:1",
                        "application/x-www-form-urlencoded"),
                400, "Invalid request body");
  // The name becomes a segment of the upstream's URL, where a slash, for one, would split it.
  for (const std::string name : {"a b", "a/b", "a\\b", "a.b", "a:b"}) {
    ExpectRefusal(Post("/upstream/wg", operator_, Upstream(name)), 400, "Name contains invalid characters",
                  {{"name", "Name contains invalid characters"}});
  }
  // Each body has a single fault, so the message and the field can come from that check alone.
  Json noEndpoint = Upstream("fra");
  noEndpoint["endpoint"] = "";
  ExpectRefusal(Post("/upstream/wg", operator_, noEndpoint), 400, "Endpoint is required",
                {{"endpoint", "Endpoint is required"}});
  Json badKey = Upstream("fra");
  badKey["preshared_key"] = "not a key";
  ExpectRefusal(Post("/upstream/wg", operator_, badKey), 400, "Pre-shared key is not a valid WireGuard key",
                {{"preshared_key", "Pre-shared key is not a valid WireGuard key"}});
  // Must succeed, or the refusal of the same name below would prove nothing. The second body has
  // other keys, so the name alone makes it a duplicate.
  ASSERT_EQ(Post("/upstream/wg", operator_, Upstream("fra")).status, 200);
  ExpectRefusal(Post("/upstream/wg", operator_, Upstream("fra")), 400, "Upstream with this name already exists",
                {{"name", "Upstream with this name already exists"}});

  // No input of the edit is the upstream's: the path names it.
  ExpectRefusal(Put("/upstream/wg/nowhere", operator_, Upstream("nowhere")), 400, "Upstream not found");
  // The same message with another status: reading an unknown upstream is 404, while editing,
  // connecting or disconnecting it is 400.
  ExpectRefusal(Get("/upstream/wg/nowhere", operator_), 404, "Upstream not found");
  ExpectRefusal(CallApi("PUT", "/upstream/wg/nowhere/connect", operator_), 400, "Upstream not found");
  ExpectRefusal(CallApi("PUT", "/upstream/wg/nowhere/disconnect", operator_), 400, "Upstream not found");
  // "fra" exists at this point, so the 403 comes from the missing permission. Making a key pair is
  // closed to readers too.
  EXPECT_EQ(Delete("/upstream/wg/fra", auditor_).status, 403);
  EXPECT_EQ(Get("/upstream/wg_genkeys", auditor_).status, 403);
}

TEST_F(WireguardApiTest, KeysAndImport) {
  const Json pair = Get("/upstream/wg_genkeys", operator_).data();
  // Derives the public key again with the wg tool, so the pair is checked against WireGuard itself
  // and not only for its form.
  EXPECT_EQ(PublicOf(pair["private_key"].get<std::string>()), pair["public_key"]);

  ExpectRefusal(Post("/upstream/wg_import", operator_, {{"config", ""}}), 400, "Config text is required");
  // Unlike the creation of an upstream, a form body here is answered as missing text, not as an
  // invalid body.
  ExpectRefusal(CallApi("POST", "/upstream/wg_import", operator_, "config=x", "application/x-www-form-urlencoded"),
                400, "Config text is required");
  const std::string key = NewKey();
  ApiAnswer parsed = Post("/upstream/wg_import", operator_,
                          {{"config", "[interface]\nprivatekey = " + key + "\nAddress = 10.8.0.2/32\nMTU = 1400\n"}});
  ASSERT_EQ(parsed.status, 200) << parsed.raw;
  EXPECT_EQ(parsed.data()["private_key"], key);
  EXPECT_EQ(parsed.data()["address"], "10.8.0.2/32");
  EXPECT_EQ(parsed.data()["mtu"], 1400);
  EXPECT_EQ(parsed.data()["allowed_ips"], "0.0.0.0/0");
  EXPECT_EQ(parsed.data()["persistent_keepalive"], 25);
  EXPECT_EQ(parsed.data()["name"], "");
  // Import only parses: the name is left empty for the caller to fill, and no upstream has been
  // stored.
  EXPECT_EQ(Get("/upstream/wg", operator_).raw, R"({"success":true,"data":null})");
}

}  // namespace
}  // namespace corvatel::testing
