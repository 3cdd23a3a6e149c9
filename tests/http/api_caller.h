// Callers of the REST API for the HTTP tests: panel users, groups and API
// tokens written into the data folder before the panel starts, and calls
// with a token that answer the parsed envelope.
//
// Tokens avoid the login lock-out and sessions; a user written here has a
// password change pending only when the test asks for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/record_codec.h"
#include "base/record_file.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/accounts/api_tokens.h"
#include "corvatel/accounts/permissions.h"
#include "http/http_client.h"
#include "http/running_panel.h"

namespace corvatel::testing {

inline const HttpTarget kApiConsole(kDefaultWebPort);

inline void AddGroup(const std::string& name, const std::vector<std::string>& permissions,
                     const std::string& description = "") {
  PermissionGroup group{name, description, permissions};
  WriteDataFile("groups/" + name, EncodeRecord(group));
}

struct UserSpec {
  std::string username{};
  std::vector<std::string> groups{};
  std::string password_hash{};  // empty: a user that cannot log in by password
  bool force_password_change = false;
  std::string email = "someone@example.com";
};

inline void AddUser(const UserSpec& spec) {
  User user;
  user.Username = spec.username;
  user.Email = spec.email;
  user.Password = spec.password_hash;
  user.Groups = spec.groups;
  user.ForcePasswordChange = spec.force_password_change;
  WriteDataFile("users/" + spec.username, EncodeRecord(user));
}

// Writes an API token of `username` and returns its plain text.
inline std::string AddToken(const std::string& username, const std::string& name = "test") {
  std::string token = generateTokenString();
  ApiToken record;
  record.TokenHash = hashToken(token);
  record.Username = username;
  record.Name = name;
  WriteDataFile("api_tokens/" + record.TokenHash, EncodeRecord(record));
  return token;
}

// One API answer: the status and the envelope (null when the body is no
// JSON, e.g. the framework's plain 404).
struct ApiAnswer {
  int status = 0;
  Json body;
  std::string raw;

  // The `data` member, or null.
  Json data() const { return body.contains("data") ? body["data"] : Json(); }
  std::string message() const {
    return body.contains("error") ? body["error"]["message"].get<std::string>() : std::string();
  }
  // The `fields` member of the error, or null.
  Json fields() const {
    return body.contains("error") && body["error"].contains("fields") ? body["error"]["fields"] : Json();
  }
};

// `target` is under /api/v1. A body is sent as JSON unless `content_type`
// says otherwise; an empty `token` sends no credentials.
inline ApiAnswer CallApi(const std::string& method, const std::string& target, const std::string& token,
                         std::optional<std::string> body = std::nullopt,
                         const std::string& content_type = "application/json") {
  HttpRequest::HeaderList headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  if (body && !content_type.empty()) headers.emplace_back("Content-Type", content_type);
  HttpAnswer answer = Fetch(kApiConsole, HttpRequest(method, "/api/v1" + target, headers, body));
  ApiAnswer api{answer.status, Json::parse(answer.body, nullptr, false), answer.body};
  if (api.body.is_discarded()) api.body = Json();
  return api;
}

inline ApiAnswer Get(const std::string& target, const std::string& token) { return CallApi("GET", target, token); }
inline ApiAnswer Put(const std::string& target, const std::string& token, const Json& body) {
  return CallApi("PUT", target, token, body.dump());
}
inline ApiAnswer Post(const std::string& target, const std::string& token, const Json& body) {
  return CallApi("POST", target, token, body.dump());
}
inline ApiAnswer Delete(const std::string& target, const std::string& token) {
  return CallApi("DELETE", target, token, "");
}

// The cookie of a console login of `name`, ready for a Cookie header.
inline std::string LogIn(const std::string& name, const std::string& password) {
  HttpAnswer login =
      Fetch(kApiConsole, HttpRequest("POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                     "username=" + name + "&password=" + password + "&submit=submit"));
  EXPECT_EQ(login.status, 303);
  std::string set_cookie = login.Header("Set-Cookie");
  return set_cookie.substr(0, set_cookie.find(';'));
}

// Waits (up to 120 s: a start on two busy cores can take more than 30 s)
// until the panel's status is "OK": after its start, and after a network
// change, which answers before its apply step has ended.
inline void WaitForStatusOK(const std::string& token) {
  for (int i = 0; i < 2400; ++i) {
    ApiAnswer status = Get("/system/status", token);
    if (status.status == 200 && status.data()["status"] == "OK") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << "the panel did not reach status OK";
}

// Starts the panel and waits until it has loaded.
inline void StartPanel(std::optional<RunningPanel>& panel, const std::string& token) {
  panel.emplace();
  ASSERT_TRUE(panel->started());
  ASSERT_TRUE(panel->WaitForLog("Start WEB console on port"));
  WaitForStatusOK(token);
}

// The OpenVPN service switched on as an administrator does it: a new
// certificate authority `ca`, the server certificate `server`, DH
// parameters and the TLS key, then the switch; each answered 200.
inline void SwitchOpenVpnOn(const std::string& token, const std::string& ca, const std::string& server) {
  for (const auto& [target, body] :
       std::vector<std::pair<std::string, Json>>{{"/openvpn/generate_ca", {{"ca_common_name", ca}}},
                                                 {"/openvpn/generate_server", {{"server_common_name", server}}},
                                                 {"/openvpn/generate_dh", Json::object()},
                                                 {"/openvpn/generate_ta", Json::object()},
                                                 {"/openvpn", {{"enabled", true}}}}) {
    ApiAnswer answer = Put(target, token, body);
    ASSERT_EQ(answer.status, 200) << target << " " << answer.raw;
    WaitForStatusOK(token);
  }
}

}  // namespace corvatel::testing
