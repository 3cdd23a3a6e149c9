// One-time links in the real binary: the public page's settings and
// sections over the API (normalised, checked, reset), the list of links and
// their deletion, and the public page itself, opened without a login: what
// it shows, the policy that keeps operator fragments from running script,
// that a link is spent only by a page delivered whole, and that a file the
// panel cannot write answers 500 and changes nothing.
//
// The cast: "operator" may change links and settings; "auditor" may only
// read them.
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "http/api_caller.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kOtlPublicAddress[] = "203.0.113.10";

class OtlApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    AddPublicUplink(kOtlPublicAddress);
    AddGroup("operators", {"otl:read", "otl:write", "otl:delete", "client:read", "client:write", "network:read",
                           "network:write", "system_config:read"});
    AddGroup("auditors", {"otl:read", "client:read", "system_config:read"});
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

  // On a busy host a network's set-up may outlast the client's wait for
  // the answer: what counts is that the records are there once it is done.
  void AddClient() {
    (void)Post("/network", operator_,
               {{"name", "office"}, {"address", "10.8.0.0/24"}, {"wireguard", {{"enabled", true}}}});
    WaitForStatusOK(operator_);
    ASSERT_EQ(Get("/network/office", operator_).status, 200);
    (void)Post("/client", operator_, {{"network_name", "office"}, {"name", "alice"}});
    WaitForStatusOK(operator_);
    ASSERT_EQ(Get("/client/alice", operator_).status, 200);
  }

  std::string NewLink() {
    ApiAnswer made = Get("/client/alice/otl", operator_);
    EXPECT_EQ(made.status, 200) << made.raw;
    return made.data().is_string() ? made.data().get<std::string>() : "";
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

  std::string operator_, auditor_;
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
  EXPECT_TRUE(std::filesystem::exists(std::string(kPanelDataDir) + "otl/OpenVPN.config"));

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

TEST_F(OtlApiTest, FilesThatCannotBeWrittenAnswer500AndChangeNothing) {
  AddClient();
  const std::string key = NewLink();
  BlockDataFile("otl/list");
  ApiAnswer made = Get("/client/alice/otl", operator_);
  EXPECT_EQ(made.status, 500);
  EXPECT_EQ(made.message(), "Could not save the one-time link list");
  ApiAnswer deleted = Delete("/otl/list/" + key, operator_);
  EXPECT_EQ(deleted.status, 500);
  const Json listed = Get("/otl/list", operator_).data();
  EXPECT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed.contains(key));

  BlockDataFile("otl/config");
  ApiAnswer edited = Put("/otl/config", operator_, {{"title", "Changed"}});
  EXPECT_EQ(edited.status, 500);
  EXPECT_EQ(edited.message(), "Could not save the one-time link settings");
  EXPECT_EQ(Get("/otl/config", operator_).data()["title"], "VPN Configuration");
  BlockDataFile("otl/OpenVPN.config");
  EXPECT_EQ(Put("/otl/config_openvpn", operator_, {{"enable", false}}).status, 500);
}

}  // namespace
}  // namespace corvatel::testing
