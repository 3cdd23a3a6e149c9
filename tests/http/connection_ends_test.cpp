// A console login and fifty requests, over every way the panel ends an
// HTTP/1.1 connection: after one answer to "Connection: close", after a
// kept-alive run the client closes, and after a pipelined run. In the
// sanitizer builds this is the short run that stops at the first byte of a
// connection read after it was freed, or at the first race over one.
#include <string>

#include <gtest/gtest.h>

#include "corvatel/accounts/accounts.h"
#include "http/api_caller.h"
#include "http/http_client.h"
#include "http/running_panel.h"

namespace corvatel::testing {
namespace {

std::string StatusRequest(const std::string& cookie) {
  return "GET /api/v1/system/status HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n";
}

TEST(ConnectionEnds, ALoginAndFiftyRequestsAreAnsweredAndThePanelStopsCleanly) {
  PrepareHost({});
  AddUser({.username = "alice", .groups = {"admin"}, .password_hash = GetBcryptHash("wonderland")});
  // Up by its log rather than by an API read: the login is the first
  // request, and a panel that stops at the end of a connection fails the
  // first request after it, at once.
  RunningPanel panel;
  ASSERT_TRUE(panel.started());
  ASSERT_TRUE(panel.WaitForLog("All configuration loaded successfully"));
  const std::string cookie = LogIn("alice", "wonderland");

  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Fetch(kApiConsole, HttpRequest("GET", "/api/v1/system/status", {{"Cookie", cookie}})).status, 200)
        << "closed after answer " << i;
  }
  {
    auto kept = HttpConnection::Open(kApiConsole);
    ASSERT_TRUE(kept);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(kept->Send(StatusRequest(cookie)));
      ASSERT_EQ(kept->Receive().status, 200) << "kept-alive answer " << i;
    }
  }
  {
    auto pipelined = HttpConnection::Open(kApiConsole);
    ASSERT_TRUE(pipelined);
    std::string requests;
    for (int i = 0; i < 10; ++i) requests += StatusRequest(cookie);
    ASSERT_TRUE(pipelined->Send(requests));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(pipelined->Receive().status, 200) << "pipelined answer " << i;
  }
  EXPECT_EQ(panel.Stop(), 0);
}

}  // namespace
}  // namespace corvatel::testing
