// The situation the console page and route tests start from: their own data
// folder, the allow-list open, the real template set, the group "admin"
// holding "*", and helpers to add users with a session and to send a request
// through a router.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/config.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/accounts/permissions.h"
#include "corvatel/system/system_settings.h"
#include "support/test_folders.h"
#include "web/context.h"
#include "web/core/sessions.h"
#include "web/router.h"
#include "web/templates.h"

namespace corvatel::testing {

inline constexpr char kConsoleClient[] = "192.0.2.10";

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config.AllowedWebIP = "0.0.0.0";
    Config.AllowedWebIPs = {"0.0.0.0"};
    std::filesystem::create_directories(dir_ / "data" / "groups");
    ASSERT_TRUE(SysConf.Read());
    auto parsed = web::ParseTemplates();
    ASSERT_TRUE(parsed) << parsed.error().message;
    PermGroups.read();
    PermGroups.SetGroup({"admin", "", {"*"}});
    web::Sessions.Clear();
  }

  void TearDown() override {
    for (const std::string& name : users_) Users.DeleteUser(name);
    web::Sessions.Clear();
    PermGroups.read();  // the test's empty groups folder: no group is left
    dir_.RestoreSettings();
    ASSERT_TRUE(SysConf.Read());
  }

  // A user in the one group "<name>-group" holding `permissions` (or in
  // "admin" for {"*"}), with a session from kConsoleClient; returns the
  // session token.
  std::string LogIn(const std::string& name, const std::vector<std::string>& permissions,
                    bool must_change_password = false, const std::string& theme = "") {
    std::string group = permissions == std::vector<std::string>{"*"} ? "admin" : name + "-group";
    if (group != "admin") PermGroups.SetGroup({group, "", permissions});
    Users.SetUser(User{name, name + "@example.org", "", {group}, theme, must_change_password});
    users_.push_back(name);
    std::string token = web::tokenGenerator();
    web::Sessions.AddNewSession({token, name, std::chrono::system_clock::now() + std::chrono::hours(1), kConsoleClient,
                                 Users.GetUser(name)->AccountId});
    return token;
  }

  // Sends `method` `target` ("/path?query") with the session `token` (none
  // when empty) through `router`.
  static web::Response Send(const web::Router& router, const std::string& method, const std::string& target,
                            const std::string& token = "") {
    web::Request request;
    request.method = method;
    request.path = target.substr(0, target.find('?'));
    if (auto query = target.find('?'); query != std::string::npos) request.query = target.substr(query + 1);
    if (!token.empty()) request.headers.emplace("Cookie", "token=" + token);
    request.client_address = kConsoleClient;
    request.peer_address = kConsoleClient;
    web::Response response;
    web::Context context(request, response);
    router.Dispatch(context);
    return response;
  }

  TestFolders dir_;

 private:
  std::vector<std::string> users_;
};

}  // namespace corvatel::testing
