// The system endpoints of the real binary: status, host facts, reload, the
// system settings (edit, read back, reset) and the host package check.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/record_file.h"
#include "http/api_caller.h"
#include "http/running_panel.h"

namespace corvatel::testing {
namespace {

// Each test runs against a panel that SetUp starts on a host holding one user, and calls it over
// HTTP with that user's token. Answers are compared as JSON, mostly whole objects, so an
// unexpected field fails as surely as a wrong one. The settings tests look at up to three places:
// the answer to the edit, a later read through the API, and the settings file on disk. An edit
// must show up in all of them, and a refused one in none.
class SystemApiTest : public ::testing::Test {
 protected:
  // The order matters: the group exists before the user that names it, the user before its token,
  // and the panel starts last, when all these records are in place.
  void SetUp() override {
    PrepareHost({});
    AddGroup("settings", {"system_config:read", "system_config:write"});
    AddUser({.username = "keeper", .groups = {"settings"}});
    token_ = AddToken("keeper");
    StartPanel(panel_, token_);
  }

  // A file that cannot be read gives "", so a test comparing two calls also notices a settings
  // file that first appears, with content, between them.
  std::string SettingsFile() const {
    auto text = ReadWholeFile(std::string(kPanelDataDir) + "system/system.conf");
    return text ? *text : "";
  }

  std::string token_;
  // Optional because the panel can only be started once SetUp has prepared the host. It goes away
  // with the fixture, so no test shares a running panel with another.
  std::optional<RunningPanel> panel_;
};

TEST_F(SystemApiTest, StatusNeedsCredentialsAndReportsVersionAndCounters) {
  // An empty token stands for a call without credentials.
  ApiAnswer anonymous = Get("/system/status", "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, Json::parse(R"({"success":false,"error":{"code":401,"message":"Not authorized"}})"));

  ApiAnswer status = Get("/system/status", token_);
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body["success"], true);
  // The adjacent literals join into one JSON text. count_accounts is expected to be 0 although
  // SetUp has added the user keeper.
  EXPECT_EQ(status.data(), Json::parse(R"({"version":"2.1.2","status":"OK","count_accounts":0,)"
                                       R"("count_wireguard":0,"count_networks":0})"));
}

TEST_F(SystemApiTest, EditChangesOnlyWhatTheBodyCarries) {
  // The whole configuration is kept as the baseline, so the comparison below covers the fields the
  // edit does not mention too.
  const Json before = Get("/system/config", token_).data();
  ASSERT_EQ(before["max_login_attempts"], 5);

  ApiAnswer edited = Put("/system/config", token_, {{"maintenance_mode", true}, {"vpn_domain", "vpn.example.org"}});
  ASSERT_EQ(edited.status, 200) << edited.raw;
  // Only the two edited keys are overwritten in the copy; equality then shows that every other key
  // kept its value.
  Json expected = before;
  expected["maintenance_mode"] = true;
  expected["vpn_domain"] = "vpn.example.org";
  EXPECT_EQ(edited.data(), expected);
  EXPECT_EQ(Get("/system/config", token_).data(), expected);
  // The file is searched as plain text, so this also depends on it being written without a space
  // after the colon.
  EXPECT_NE(SettingsFile().find("\"vpn_domain\":\"vpn.example.org\""), std::string::npos);
}

TEST_F(SystemApiTest, EditByFormFields) {
  // In this encoding "+" means a space, so "Edge+Panel" must come back as "Edge Panel". The text
  // "7" must come back as the number 7, and login_lockout_time, which is not sent, stays at 15.
  ApiAnswer edited = CallApi("PUT", "/system/config", token_, "max_login_attempts=7&panel_title=Edge+Panel",
                             "application/x-www-form-urlencoded");
  ASSERT_EQ(edited.status, 200) << edited.raw;
  EXPECT_EQ(edited.data()["max_login_attempts"], 7);
  EXPECT_EQ(edited.data()["panel_title"], "Edge Panel");
  EXPECT_EQ(edited.data()["login_lockout_time"], 15);

  // The delimiter lines put "--" before the boundary named in the Content-Type, and the last one
  // also ends in "--".
  const std::string multipart =
      "--b0undary\r\nContent-Disposition: form-data; name=\"max_bandwidth\"\r\n\r\n500\r\n--b0undary--\r\n";
  edited = CallApi("PUT", "/system/config", token_, multipart, "multipart/form-data; boundary=b0undary");
  ASSERT_EQ(edited.status, 200) << edited.raw;
  EXPECT_EQ(edited.data()["max_bandwidth"], 500);
  // The value from the previous form edit is still there: successive partial edits add up,
  // whatever encoding each one uses.
  EXPECT_EQ(edited.data()["max_login_attempts"], 7);
}

TEST_F(SystemApiTest, RefusedEditsStoreNothing) {
  const std::string stored = SettingsFile();
  const Json live = Get("/system/config", token_).data();
  struct Case {
    const char* label;
    std::string body, content_type;
    std::string message;
    // Json() is null: the refusal is expected to name no field.
    Json fields;
  };
  // The "blue" theme travels with a panel title that the form test shows to be an ordinary edit;
  // if the edit were applied field by field, "X" would be stored. 301 lies one above the upper
  // bound. In the raw strings, \n and \r are JSON escapes, so the panel sees real line breaks only
  // after parsing.
  const Case cases[] = {
      {"not JSON though declared so", "{\"maintenance_mode\": tru", "application/json", "Invalid request body", Json()},
      {"wrong type", R"({"max_login_attempts": "many"})", "application/json", "Invalid request body",
       {{"max_login_attempts", "Must be a whole number"}}},
      {"a type that is not read", "maintenance_mode=true", "text/plain", "Invalid request body", Json()},
      {"value refused by the edit", R"({"default_theme": "blue", "panel_title": "X"})", "application/json",
       "Value must be empty, light, or dark", Json{{"default_theme", "Value must be empty, light, or dark"}}},
      {"handshake window", R"({"wireguard_handshake_uptime": 301})", "application/json",
       "Value must be between 1 and 300", Json{{"wireguard_handshake_uptime", "Value must be between 1 and 300"}}},
      // The domain becomes the Endpoint line of every client's WireGuard
      // configuration: a line feed in it would add a line wg-quick runs.
      {"lines in the VPN domain", R"({"vpn_domain": "vpn.example\nPostUp = touch /tmp/owned\n#"})",
       "application/json", "Value must be a domain name or an IP address",
       Json{{"vpn_domain", "Value must be a domain name or an IP address"}}},
      {"a URL as VPN domain", R"({"vpn_domain": "https://vpn.example/"})", "application/json",
       "Value must be a domain name or an IP address",
       Json{{"vpn_domain", "Value must be a domain name or an IP address"}}},
      {"a header in the redirect", R"({"redirect_url": "https://a.example/\r\nSet-Cookie: x=1"})",
       "application/json", "Value must be a web address of at most 2048 characters",
       Json{{"redirect_url", "Value must be a web address of at most 2048 characters"}}},
  };
  for (const Case& test : cases) {
    ApiAnswer answer = CallApi("PUT", "/system/config", token_, test.body, test.content_type);
    EXPECT_EQ(answer.status, 400) << test.label;
    EXPECT_EQ(answer.body["success"], false) << test.label;
    EXPECT_FALSE(answer.body.contains("data")) << test.label;
    EXPECT_EQ(answer.message(), test.message) << test.label;
    EXPECT_EQ(answer.fields(), test.fields) << test.label;
  }
  // Compared once, after all cases: a difference shows that some case stored something, but not
  // which one.
  EXPECT_EQ(SettingsFile(), stored);
  EXPECT_EQ(Get("/system/config", token_).data(), live);
}

TEST_F(SystemApiTest, DefaultResetKeepsTheVpnDomain) {
  // The three resettable values are first moved off their defaults, otherwise the reset would have
  // nothing to show.
  ASSERT_EQ(Put("/system/config", token_,
                {{"max_login_attempts", 9}, {"login_lockout_time", 60}, {"panel_title", "Mine"},
                 {"vpn_domain", "vpn.example.org"}})
                .status,
            200);
  ApiAnswer reset = CallApi("PUT", "/system/config/default", token_);
  ASSERT_EQ(reset.status, 200) << reset.raw;
  EXPECT_EQ(reset.data()["max_login_attempts"], 5);
  EXPECT_EQ(reset.data()["login_lockout_time"], 15);
  EXPECT_EQ(reset.data()["panel_title"], "CORVATEL");
  EXPECT_EQ(reset.data()["robots_txt"], "User-agent: *\n\tDisallow: /\n\t");
  EXPECT_EQ(reset.data()["vpn_domain"], "vpn.example.org");
  EXPECT_EQ(Get("/system/config", token_).data(), reset.data());
}

// A reload that is not started is answered 400 with its reason; which of
// the two reasons depends on how far the running reload has got.
TEST_F(SystemApiTest, ReloadIsStartedOnceAndARefusalSaysWhy) {
  ApiAnswer first = CallApi("PUT", "/system/reload", token_);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.data(), "success");

  std::optional<ApiAnswer> refused;
  // A reload may finish before the next request arrives, and that request is then accepted and
  // starts another. So up to 50 requests are sent, stopping at the first that is not answered 200.
  for (int attempt = 0; attempt < 50 && !refused; ++attempt) {
    ApiAnswer again = CallApi("PUT", "/system/reload", token_);
    if (again.status != 200) refused = again;
  }
  // Must stop the test here, since the lines below dereference the optional.
  ASSERT_TRUE(refused) << "no reload was ever refused";
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body["success"], false);
  EXPECT_TRUE(refused->message() == "Reload already in progress" || refused->message() == "CORVATEL status not OK")
      << refused->raw;
}

TEST_F(SystemApiTest, EnvironmentCheckIsConsistent) {
  ApiAnswer answer = Get("/system/environment", token_);
  ASSERT_EQ(answer.status, 200);
  const Json& check = answer.data();
  // Stops the test on a list of another size, before the fixed positions 0, 16 and 20 are read.
  ASSERT_EQ(check["packages"].size(), 21u);
  EXPECT_EQ(check["total_count"], 21);
  EXPECT_EQ(check["installed_count"].get<int>() + check["missing_count"].get<int>(), 21);
  EXPECT_EQ(check["packages"][0]["name"], "wireguard");
  EXPECT_EQ(check["packages"][20]["install_cmd"], "apt-get install -y netplan.io");
  // Each name is added with a leading space, so missing packages a and b give " a b" and the
  // command "apt-get install -y a b".
  std::string missing_required;
  for (const Json& package : check["packages"]) {
    // A version is given exactly when the package is installed.
    EXPECT_EQ(package["installed"].get<bool>(), !package["version"].get<std::string>().empty()) << package;
    if (package["required"] == true && package["installed"] == false) {
      missing_required += " " + package["name"].get<std::string>();
    }
  }
  // Only required packages count here, so all_installed can be true while missing_count is above
  // 0.
  EXPECT_EQ(check["all_installed"], missing_required.empty());
  EXPECT_EQ(check["install_all_cmd"], missing_required.empty() ? "" : "apt-get install -y" + missing_required);
  // bash runs the test itself, and dpkg knows it here.
  EXPECT_EQ(check["packages"][16]["name"], "bash");
  EXPECT_EQ(check["packages"][16]["installed"], true);
}

TEST_F(SystemApiTest, HostFactsAreFilled) {
  ApiAnswer answer = Get("/system/info", token_);
  ASSERT_EQ(answer.status, 200);
  const Json& info = answer.data();
  for (const char* key : {"hostname", "os_architecture", "cpu_threads", "cpu_used_load1", "memory_total",
                          "memory_used_percent"}) {
    ASSERT_TRUE(info.contains(key)) << key;
    // This catches empty text; a number never equals "", so for numeric facts the check above is
    // the one that counts.
    EXPECT_NE(info[key], "") << key;
  }
  // Six keys are named above; the total also catches one added or dropped among the rest.
  EXPECT_EQ(info.size(), 13u);
}

}  // namespace
}  // namespace corvatel::testing
