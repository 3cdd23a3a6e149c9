// One-time links in the real binary: the public page's settings and
// sections over the API (normalised, checked, reset), the list of links and
// their deletion, and the public page itself, opened without a login: what
// it shows for each protocol of the client's network, the policy that keeps
// operator fragments from running script, that a link is spent only by a
// page delivered whole, that it opens only the enabled client it was made
// for, that making one is a change for those who may make links, and that
// a file the panel cannot write answers 500 and changes nothing.
//
// The cast: "operator" may change links, settings, services, networks and
// clients; "auditor" may only read links and clients; "linker" may change
// clients and nothing else.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "http/api_caller.h"
#include "http/openvpn_fast_keys.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/qr_reading.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kOtlPublicAddress[] = "203.0.113.10";

class OtlApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFastOpenVpnKeys();
    ::setenv("CORVATEL_IKEV2_RSA_BITS", "2048", 1);
    PrepareHost({});
    AddPublicUplink(kOtlPublicAddress);
    AddGroup("operators",
             {"otl:read", "otl:write", "otl:delete", "client:read", "client:write", "client:delete", "network:read",
              "network:write", "openvpn:read", "openvpn:write", "ikev2:read", "ikev2:write", "system_config:read"});
    AddGroup("auditors", {"otl:read", "client:read", "system_config:read"});
    AddGroup("linkers", {"client:write", "system_config:read"});
    AddUser({.username = "operator", .groups = {"operators"}});
    AddUser({.username = "auditor", .groups = {"auditors"}});
    AddUser({.username = "linker", .groups = {"linkers"}});
    operator_ = AddToken("operator");
    auditor_ = AddToken("auditor");
    linker_ = AddToken("linker");
    StartPanel(panel_, operator_);
  }

  void TearDown() override {
    panel_.reset();
    Shell("ipsec stop >/dev/null 2>&1; pkill -9 openvpn");
    ClearVpnHostState();
  }

  // On a busy host a network's set-up may outlast the client's wait for
  // the answer: what counts is that the records are there once it is done.
  void AddNetwork(const Json& body) {
    (void)Post("/network", operator_, body);
    WaitForStatusOK(operator_);
    ASSERT_EQ(Get("/network/" + body["name"].get<std::string>(), operator_).status, 200) << body.dump();
  }

  void AddClientTo(const std::string& network, const std::string& name) {
    (void)Post("/client", operator_, {{"network_name", network}, {"name", name}, {"username", "u_" + name}});
    WaitForStatusOK(operator_);
    ASSERT_EQ(Get("/client/" + name, operator_).status, 200) << name;
  }

  void AddOffice() { AddNetwork({{"name", "office"}, {"address", "10.8.0.0/24"}, {"wireguard", {{"enabled", true}}}}); }

  void AddClient() {
    AddOffice();
    AddClientTo("office", "alice");
  }

  ApiAnswer MakeLink(const std::string& client, const std::string& token) {
    return Post("/client/" + client + "/otl", token, Json::object());
  }

  std::string NewLink(const std::string& client = "alice") {
    ApiAnswer made = MakeLink(client, operator_);
    EXPECT_EQ(made.status, 200) << made.raw;
    return made.data().is_string() ? made.data().get<std::string>() : "";
  }

  ApiAnswer Change(const std::string& client, const Json& body) {
    ApiAnswer changed = Put("/client/" + client, operator_, body);
    EXPECT_EQ(changed.status, 200) << changed.raw;
    WaitForStatusOK(operator_);
    return changed;
  }

  std::string PrivateKeyOf(const std::string& client) {
    const Json keys = Get("/client/" + client + "/wireguard/keys", operator_).data();
    return keys.contains("private_key") ? keys["private_key"].get<std::string>() : "";
  }

  static HttpAnswer OpenPage(const std::string& key) { return Fetch(kApiConsole, HttpRequest("GET", "/otl/" + key)); }

  bool Listed(const std::string& key) { return Get("/otl/list", operator_).data().contains(key); }

  // A link is spent once the server has written the page whole, which may
  // come a moment after the client has read it.
  bool SpentSoon(const std::string& key) {
    for (int i = 0; i < 100 && Listed(key); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !Listed(key);
  }

  static void BlockDataFile(const std::string& relative) {
    const std::filesystem::path path = std::string(kPanelDataDir) + relative;
    std::filesystem::remove(path);
    std::filesystem::create_directories(path / "blocked");
  }

  std::string operator_, auditor_, linker_;
  std::optional<RunningPanel> panel_;
};

TEST_F(OtlApiTest, PageSettingsAreNormalisedCheckedAndReset) {
  struct Case {
    Json body;
    const char* key;
    const char* stored;
  };
  const Case cases[] = {
      {{{"lifetime", "0"}}, "lifetime", "7"},       {{{"lifetime", "365"}}, "lifetime", "7"},
      {{{"lifetime", "soon"}}, "lifetime", "7"},    {{{"lifetime", "364"}}, "lifetime", "364"},
      {{{"design", "5"}}, "design", "1"},           {{{"title", ""}}, "title", "VPN Configuration"},
  };
  for (const Case& c : cases) {
    ApiAnswer saved = Put("/otl/config", operator_, c.body);
    ASSERT_EQ(saved.status, 200) << saved.raw;
    EXPECT_EQ(saved.data()[c.key], c.stored) << c.body.dump();
  }
  ApiAnswer titled = Put("/otl/config", operator_, {{"title", "Welcome"}});
  EXPECT_EQ(titled.data(), Json::parse(R"({"lifetime":"364","title":"Welcome","design":"1","css":"",)"
                                       R"("before_body":"","after_body":"","not_relevant":""})"));
  ApiAnswer form = CallApi("PUT", "/otl/config", operator_, "design=3&css=p%7Bcolor%3Ared%7D",
                           "application/x-www-form-urlencoded");
  EXPECT_EQ(form.data()["design"], "3");
  EXPECT_EQ(form.data()["title"], "Welcome");

  ApiAnswer long_title = Put("/otl/config", operator_, {{"title", std::string(201, 't')}});
  EXPECT_EQ(long_title.status, 400);
  EXPECT_TRUE(long_title.fields().contains("title")) << long_title.raw;
  EXPECT_EQ(Put("/otl/config", auditor_, {{"title", "x"}}).status, 403);
  EXPECT_EQ(Get("/otl/config", auditor_).data()["title"], "Welcome");

  ApiAnswer reset = Put("/otl/config/default", operator_, Json::object());
  EXPECT_EQ(reset.data(), Json::parse(R"({"lifetime":"10","title":"VPN Configuration","design":"1","css":"",)"
                                      R"("before_body":"","after_body":"","not_relevant":""})"));
}

TEST_F(OtlApiTest, SectionsAreReadFromTheirFilesEditedOverThemAndReset) {
  ApiAnswer openvpn = Get("/otl/config_openvpn", operator_);
  EXPECT_EQ(openvpn.data()["download_config_button_label"], "Download OpenVPN config");
  EXPECT_FALSE(std::filesystem::exists(std::string(kPanelDataDir) + "otl/OpenVPN.config")) << "a read writes nothing";

  ApiAnswer ikev2 = Put("/otl/config_ikev2", operator_,
                        {{"download_profile_button_label", "Get <the> profile"},
                         {"button6_label", "Help & support"},
                         {"button6_link", "https://help.example.com/?a=1&b=2"}});
  ASSERT_EQ(ikev2.status, 200) << ikev2.raw;
  EXPECT_EQ(ikev2.data()["download_profile_button_label"], "Get <the> profile");
  EXPECT_EQ(ikev2.data()["button6_link"], "https://help.example.com/?a=1&b=2");
  EXPECT_EQ(ikev2.data()["download_certificate_button_label"], "Dowload Certificate CA");

  ApiAnswer script = Put("/otl/config_wireguard", operator_, {{"button1_link", "javascript:alert(1)"}});
  EXPECT_EQ(script.status, 400);
  EXPECT_TRUE(script.fields().contains("button1_link")) << script.raw;
  EXPECT_THAT(Get("/otl/config_wireguard", operator_).data()["button1_link"].get<std::string>(),
              ::testing::StartsWith("https://"));

  ApiAnswer reset = Put("/otl/config_ikev2/default", operator_, Json::object());
  EXPECT_EQ(reset.data()["button6_label"], "");
  EXPECT_EQ(reset.data()["download_profile_button_label"], "Dowload Profile");
  EXPECT_EQ(Put("/otl/config_ikev2/default", auditor_, Json::object()).status, 403);
}

TEST_F(OtlApiTest, LinksAreListedWholeOnlyToWritersAndDeletedOnce) {
  EXPECT_EQ(Get("/otl/list", operator_).data(), Json::object());
  AddClient();
  const std::string key = NewLink();
  ASSERT_EQ(key.size(), 80u);

  const Json listed = Get("/otl/list", operator_).data();
  ASSERT_TRUE(listed.contains(key)) << listed.dump();
  EXPECT_EQ(listed[key]["corvatel/src/key"], key);
  EXPECT_EQ(listed[key]["account"], "alice");

  const std::string shown = Get("/otl/list", auditor_).raw;
  EXPECT_THAT(shown, Not(HasSubstr(key)));
  EXPECT_THAT(shown, HasSubstr(key.substr(0, 16) + "..."));
  EXPECT_EQ(Delete("/otl/list/" + key, auditor_).status, 403);

  ApiAnswer deleted = Delete("/otl/list/" + key, operator_);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.data(), "deleted");
  ApiAnswer again = Delete("/otl/list/" + key, operator_);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.message(), "One-time link not found");
  EXPECT_THAT(OpenPage(key).body, HasSubstr("Link Expired"));
  // A key opens a client's profiles: no log line carries it whole.
  for (const std::string& line : AuditMessages()) EXPECT_THAT(line, Not(HasSubstr(key)));
  EXPECT_THAT(PanelStdout(), HasSubstr("/otl/" + key.substr(0, 16) + "..."));
  EXPECT_THAT(PanelStdout(), Not(HasSubstr(key)));
}

TEST_F(OtlApiTest, ThePublicPageShowsTheProfileOnceUnderAPolicyThatRunsOnlyItsOwnScript) {
  AddClient();
  ASSERT_EQ(Put("/otl/config", operator_,
                {{"title", "Acme VPN"},
                 {"before_body", "<p id=\"hello\">Hello</p><script>alert(1)</script>"},
                 {"not_relevant", "<b>Ask IT</b>"}})
                .status,
            200);
  const std::string key = NewLink();

  HttpAnswer page = OpenPage(key);
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<title>Acme VPN</title>"));
  EXPECT_THAT(page.body, HasSubstr("<p id=\"hello\">Hello</p>"));
  EXPECT_THAT(page.body, HasSubstr("[Interface]"));
  EXPECT_THAT(page.body, HasSubstr("src=\"data:image/png;base64, iVBOR"));
  EXPECT_THAT(page.body, HasSubstr("play.google.com"));

  const std::string policy = page.Header("Content-Security-Policy");
  std::smatch nonce;
  ASSERT_TRUE(std::regex_search(policy, nonce, std::regex("script-src 'nonce-([0-9a-f]+)';"))) << policy;
  EXPECT_THAT(policy, HasSubstr("script-src 'nonce-" + nonce[1].str() + "'; style-src"));
  EXPECT_THAT(page.body, HasSubstr("<script nonce=\"" + nonce[1].str() + "\" src=\"/js/otl_page.js\">"));
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_EQ(page.Header("Referrer-Policy"), "no-referrer");

  EXPECT_TRUE(SpentSoon(key)) << "spent once delivered";
  HttpAnswer second = OpenPage(key);
  EXPECT_EQ(second.status, 200);
  EXPECT_THAT(second.body, HasSubstr("Link Expired"));
  EXPECT_THAT(second.body, HasSubstr("<b>Ask IT</b>"));
  EXPECT_THAT(second.Header("Content-Security-Policy"), HasSubstr("script-src 'none'"));

  // A new page's nonce is its own.
  HttpAnswer other = OpenPage(NewLink());
  EXPECT_THAT(other.Header("Content-Security-Policy"), Not(HasSubstr(nonce[1].str())));
}

TEST_F(OtlApiTest, ALinkWhosePageDidNotReachItsViewerOpensAgain) {
  AddClient();
  const std::string key = NewLink();
  {
    auto connection = HttpConnection::Open(kApiConsole);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->Send("GET /otl/" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }  // gone before the answer
  // The page is made while the connection is already closed; its claim on
  // the link ends when the write fails.
  HttpAnswer page;
  for (int i = 0; i < 60 && page.body.find("[Interface]") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(Listed(key)) << "spent by a page that never arrived";
    page = OpenPage(key);
  }
  EXPECT_THAT(page.body, HasSubstr("[Interface]"));
  EXPECT_TRUE(SpentSoon(key));
}

// A folder put in a file's place while the panel runs is found unreadable
// by the write, kept and named.
TEST_F(OtlApiTest, FilesThatCannotBeWrittenAreNamedAndChangeNothing) {
  AddClient();
  const std::string key = NewLink();
  BlockDataFile("otl/list");
  ApiAnswer made = MakeLink("alice", operator_);
  EXPECT_EQ(made.status, 409);
  EXPECT_THAT(made.message(), HasSubstr(std::string(kPanelDataDir) + "otl/list: is a folder"));
  ApiAnswer deleted = Delete("/otl/list/" + key, operator_);
  EXPECT_EQ(deleted.status, 409);
  const Json listed = Get("/otl/list", operator_).data();
  EXPECT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed.contains(key));

  BlockDataFile("otl/config");
  ApiAnswer edited = Put("/otl/config", operator_, {{"title", "Changed"}});
  EXPECT_EQ(edited.status, 409);
  EXPECT_THAT(edited.message(), HasSubstr(std::string(kPanelDataDir) + "otl/config: is a folder"));
  EXPECT_EQ(Get("/otl/config", operator_).data()["title"], "VPN Configuration");
  // And so is a section's.
  BlockDataFile("otl/OpenVPN.config");
  EXPECT_EQ(Put("/otl/config_openvpn", operator_, {{"enable", false}}).status, 409);
}

bool OpensProfiles(const HttpAnswer& page) { return page.body.find("[Interface]") != std::string::npos; }
bool ShowsExpired(const HttpAnswer& page) {
  return page.status == 200 && page.body.find("Link Expired") != std::string::npos && !OpensProfiles(page);
}

// Each case makes a link for a client of its own, then changes the client.
TEST_F(OtlApiTest, ALinkOpensOnlyTheEnabledClientItWasMadeFor) {
  AddOffice();
  struct Case {
    const char* change;
    std::function<void(const std::string& client, const std::string& key)> apply;
    bool listed;  // after the change
    bool opens;
  };
  const Case cases[] = {
      {"none", [](const std::string&, const std::string&) {}, true, true},
      {"deleted",
       [this](const std::string& client, const std::string&) {
         ASSERT_EQ(Delete("/client/" + client, operator_).status, 200);
       },
       false, false},
      {"deleted, then the name taken by a new client",
       [this](const std::string& client, const std::string&) {
         ASSERT_EQ(Delete("/client/" + client, operator_).status, 200);
         AddClientTo("office", client);
       },
       false, false},
      {"disabled",
       [this](const std::string& client, const std::string&) {
         Change(client, {{"status", "disable"}});
       },
       true, false},
      // Kept while the client is disabled, unspent by a view meanwhile.
      {"disabled, viewed, then enabled again",
       [this](const std::string& client, const std::string& key) {
         Change(client, {{"status", "disable"}});
         EXPECT_TRUE(ShowsExpired(OpenPage(key)));
         Change(client, {{"status", "enable"}});
       },
       true, true},
      // The link would no longer hand out what it was made to hand out.
      {"given another password",
       [this](const std::string& client, const std::string&) {
         Change(client, {{"password", "another-secret"}});
       },
       true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string client = "case" + std::to_string(++n);
    AddClientTo("office", client);
    const std::string key = NewLink(client);
    ASSERT_EQ(key.size(), 80u) << c.change;
    c.apply(client, key);
    EXPECT_EQ(Listed(key), c.listed) << c.change;
    const std::string privateKey = PrivateKeyOf(client);
    HttpAnswer page = OpenPage(key);
    if (c.opens) {
      EXPECT_THAT(page.body, HasSubstr("PrivateKey = " + privateKey)) << c.change;
      EXPECT_TRUE(SpentSoon(key)) << c.change;
    } else {
      EXPECT_TRUE(ShowsExpired(page)) << c.change << ": " << page.body.substr(0, 400);
      if (!privateKey.empty()) {
        EXPECT_THAT(page.body, Not(HasSubstr(privateKey))) << c.change;
      }
      EXPECT_EQ(Listed(key), c.listed) << c.change << ": the view changed nothing";
    }
  }

  AddClientTo("office", "paused");
  Change("paused", {{"status", "disable"}});
  ApiAnswer refused = MakeLink("paused", operator_);
  EXPECT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(refused.message(), "The client is disabled: enable it before making a one-time link");
  const Json links = Get("/otl/list", operator_).data();
  for (const auto& [key, link] : links.items()) EXPECT_NE(link["account"], "paused");
}

// A list that brings a link back (an older copy of the file put back, say)
// cannot hand the new client of the name to the old link's holder.
TEST_F(OtlApiTest, ALinkBackFromAnOlderListDoesNotOpenTheClientThatTookTheName) {
  AddClient();
  const std::string key = NewLink();
  const std::string list = std::string(kPanelDataDir) + "otl/list";
  auto saved = ReadWholeFile(list);
  ASSERT_TRUE(saved);
  ASSERT_EQ(Delete("/client/alice", operator_).status, 200);
  AddClientTo("office", "alice");
  panel_.reset();
  WriteDataFile("otl/list", *saved);
  StartPanel(panel_, operator_);
  ASSERT_TRUE(Listed(key));
  EXPECT_TRUE(ShowsExpired(OpenPage(key)));
  EXPECT_THAT(OpenPage(key).body, Not(HasSubstr(PrivateKeyOf("alice"))));
  // The list's answer keeps the binding to itself.
  EXPECT_THAT(Get("/otl/list", operator_).raw, Not(HasSubstr("client_identity")));
}

TEST_F(OtlApiTest, MakingALinkIsAChangeForThoseWhoMayChangeTheClient) {
  AddClient();
  struct Case {
    const char* who;
    const char* method;
    const std::string& token;
    int status;
  };
  const Case cases[] = {
      {"the operator by GET", "GET", operator_, 404},
      {"a reader of links and clients", "POST", auditor_, 403},
      {"the operator", "POST", operator_, 200},
      {"one who may change clients", "POST", linker_, 200},
  };
  size_t made = 0;
  for (const Case& c : cases) {
    const bool post = c.method == std::string("POST");
    ApiAnswer answer =
        CallApi(c.method, "/client/alice/otl", c.token, post ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(answer.status, c.status) << c.who << ": " << answer.raw;
    if (answer.status == 200) ++made;
    EXPECT_EQ(Get("/otl/list", operator_).data().size(), made) << c.who;
  }
}

// The client's page as a device takes it: a section for each protocol its
// network has on and no other, the WireGuard QR code read back by zbarimg,
// and each download holding what the client's own read-out holds.
class OtlSectionsTest : public OtlApiTest {
 protected:
  void MakeServices() {
    ASSERT_EQ(Put("/openvpn/generate_ca", operator_, {{"ca_common_name", "Test CA"}, {"ca_country_name", "DE"}}).status,
              200);
    WaitForStatusOK(operator_);
    for (const char* step : {"/openvpn/generate_server", "/openvpn/generate_dh", "/openvpn/generate_ta"}) {
      ApiAnswer done = Put(step, operator_, {{"server_common_name", "vpn.test"}});
      ASSERT_EQ(done.status, 200) << step << " " << done.raw;
    }
    ASSERT_EQ(Put("/openvpn", operator_, {{"enabled", true}}).status, 200);
    ASSERT_EQ(Put("/ikev2/generate_ca_rsa", operator_,
                  {{"ca_common_name", "Test CA"}, {"ca_organization", "Corvatel Tests"}, {"ca_country_name", "DE"}})
                  .status,
              200);
    ASSERT_EQ(Put("/ikev2/generate_server_rsa", operator_,
                  {{"server_domain", "vpn.example.com"},
                   {"server_ip", kOtlPublicAddress},
                   {"server_common_name", "vpn.example.com"},
                   {"server_organization", "Corvatel Tests"}})
                  .status,
              200);
  }

  static std::string Unescaped(std::string text) {
    const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& [entity, character] : entities) {
      for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
        text.replace(at, std::string(entity).size(), character);
      }
    }
    return text;
  }

  struct Download {
    std::string type;
    std::string text;
  };

  // The page's downloads by file name.
  static std::map<std::string, Download> Downloads(const std::string& page) {
    std::map<std::string, Download> found;
    const std::regex download(R"re(data-otl-file="([^"]*)"(?: data-otl-type="([^"]*)")? data-otl-text="([^"]*)")re");
    for (std::sregex_iterator it(page.begin(), page.end(), download), end; it != end; ++it) {
      found[(*it)[1]] = {(*it)[2], Unescaped((*it)[3])};
    }
    return found;
  }

  // The text of the page's QR image as zbarimg reads it.
  static std::string QrText(const std::string& page) {
    std::smatch image;
    if (!std::regex_search(page, image, std::regex(R"re(src="data:image/png;base64, ([A-Za-z0-9+/=]+)")re"))) return "";
    std::ofstream("/tmp/otl-qr.b64") << image[1].str();
    Shell("base64 -d /tmp/otl-qr.b64 > /tmp/otl-qr.png");
    return ReadQrImage("/tmp/otl-qr.png");
  }

  std::string Text(const std::string& target) {
    const Json data = Get(target, operator_).data();
    return data.is_string() ? data.get<std::string>() : "";
  }

  static std::string UuidOf(const std::string& profile) {
    std::smatch uuid;
    return std::regex_search(profile, uuid, std::regex(R"re("uuid": "([0-9a-f-]{36})")re")) ? uuid[1].str() : "";
  }
};

TEST_F(OtlSectionsTest, EachProtocolOfTheClientsNetworkHasItsSectionAndNoOther) {
  MakeServices();
  struct Case {
    Json network;
    const char* client;
    bool wireguard, openvpn, ikev2;
  };
  const Json on = {{"enabled", true}};
  const Case cases[] = {
      {{{"name", "wgnet"}, {"address", "10.31.0.0/24"}, {"wireguard", on}}, "wg", true, false, false},
      {{{"name", "ovnet"}, {"address", "10.32.0.0/24"}, {"openvpn", {{"enabled", true}, {"port", 1194}}}},
       "ov",
       false,
       true,
       false},
      {{{"name", "iknet"}, {"address", "10.33.0.0/24"}, {"ikev2", on}}, "ik", false, false, true},
      {{{"name", "allnet"},
        {"address", "10.34.0.0/24"},
        {"wireguard", on},
        {"openvpn", {{"enabled", true}, {"port", 1195}}},
        {"ikev2", on}},
       "all",
       true,
       true,
       true},
  };
  for (const Case& c : cases) {
    const std::string name = c.network["name"];
    AddNetwork(c.network);
    AddClientTo(name, c.client);
    const std::string client = c.client;
    HttpAnswer page = OpenPage(NewLink(client));
    ASSERT_EQ(page.status, 200) << name;
    EXPECT_EQ(page.body.find("id=\"otlWireGuard\"") != std::string::npos, c.wireguard) << name;
    EXPECT_EQ(page.body.find("id=\"otlOpenVPN\"") != std::string::npos, c.openvpn) << name;
    EXPECT_EQ(page.body.find("id=\"otlIKEv2\"") != std::string::npos, c.ikev2) << name;
    EXPECT_THAT(page.body, Not(HasSubstr("base64, \""))) << name << ": no image without data";

    const std::map<std::string, Download> downloads = Downloads(page.body);
    ASSERT_EQ(downloads.contains("wg0.conf"), c.wireguard) << name;
    if (c.wireguard) {
      const std::string config = Text("/client/" + client + "/config/text");
      ASSERT_THAT(config, HasSubstr("[Interface]")) << name;
      EXPECT_EQ(QrText(page.body), config) << name;
      EXPECT_EQ(downloads.at("wg0.conf").text, config) << name;
    }
    ASSERT_EQ(downloads.contains("client.ovpn"), c.openvpn) << name;
    if (c.openvpn) {
      const Json profile = Get("/client/" + client + "/openvpn/profile", operator_).data();
      ASSERT_THAT(profile["profile"].get<std::string>(), HasSubstr("<cert>")) << name;
      EXPECT_EQ(downloads.at("client.ovpn").text, profile["profile"]) << name;
      EXPECT_THAT(page.body, HasSubstr("<td>u_" + client + "</td>")) << name;
    }
    ASSERT_EQ(downloads.contains("vpn.example.com.sswan"), c.ikev2) << name;
    if (c.ikev2) {
      const Download& profile = downloads.at("vpn.example.com.sswan");
      EXPECT_EQ(profile.type, "application/vnd.strongswan.profile") << name;
      EXPECT_EQ(profile.text, Text("/client/" + client + "/ikev2/profile")) << name << ": the same uuid";
      ASSERT_TRUE(downloads.contains("vpn.example.com.crt")) << name;
      EXPECT_THAT(downloads.at("vpn.example.com.crt").text, HasSubstr("-----BEGIN CERTIFICATE-----")) << name;
    }
  }
  // Showing pages writes no section file.
  for (const char* file : {"otl/WireGuard.config", "otl/OpenVPN.config", "otl/IKEv2.config"}) {
    EXPECT_FALSE(std::filesystem::exists(std::string(kPanelDataDir) + file)) << file;
  }

  // The profile's uuid is the name-based one of the server and the client:
  // an import of it again replaces the connection.
  const std::string uuid = UuidOf(Text("/client/ik/ikev2/profile"));
  EXPECT_EQ(uuid,
            std::string(TrimSpace(Shell("python3 -c 'import uuid; print(uuid.uuid5(uuid.UUID("
                                        "\"525cea26-5bf3-4424-91be-8dbeb13a2336\"), \"vpn.example.com\\nik\"))'"))));
  EXPECT_NE(UuidOf(Text("/client/all/ikev2/profile")), uuid);
}

}  // namespace
}  // namespace corvatel::testing
