// Request bodies against the real binary: a body is read only once the
// route and the caller are known, a route takes no more than its limit,
// and the bodies in flight share one budget. The bodies here are announced
// in the headers and mostly never sent: an answer that arrives anyway
// shows that the panel did not wait to read them.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/api_caller.h"
#include "http/http_client.h"
#include "http/running_panel.h"

namespace corvatel::testing {
namespace {

constexpr size_t kAnnounced = 60'000'000;

// Sends the head of a request announcing a body of `length` bytes, and
// `sent` bytes of it.
std::optional<HttpConnection> StartRequest(const std::string& method, const std::string& target,
                                           const std::string& token, size_t length, size_t sent = 0) {
  auto connection = HttpConnection::Open(kApiConsole);
  if (!connection) return connection;
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  if (!connection->Send(head + std::string(sent, ' '))) return std::nullopt;
  return connection;
}

class RequestBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    AddGroup("admins", {"network:write", "network:read", "system_config:read", "backups:write"});
    AddUser({.username = "alice", .groups = {"admins"}});
    token_ = AddToken("alice");
    StartPanel(panel_, token_);
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

TEST_F(RequestBodies, RefusedCallersAndUnknownPathsAreAnsweredWithoutTheBody) {
  struct Case {
    const char* name;
    const char* target;
    std::string token;
    int status;
  };
  const Case cases[] = {
      {"no credentials", "/api/v1/network", "", 401},
      {"a wrong token", "/api/v1/network", "not-a-token", 401},
      {"no such path", "/no/such/path", "", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = StartRequest("POST", c.target, c.token, kAnnounced, 1000);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->Receive().status, c.status);
  }
}

TEST_F(RequestBodies, ARefusedShortBodyKeepsTheConnectionUsable) {
  auto connection = StartRequest("POST", "/api/v1/network", "", 100, 100);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->Receive().status, 401);
  ASSERT_TRUE(connection->Send("GET /api/v1/system/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                               token_ + "\r\n\r\n"));
  EXPECT_EQ(connection->Receive().status, 200);
}

TEST_F(RequestBodies, ARouteTakesNoMoreThanItsLimit) {
  // A JSON route takes a few hundred KiB, announced or sent in chunks.
  auto announced = StartRequest("POST", "/api/v1/network", token_, 1 << 20);
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->Receive().status, 413);

  auto chunked = HttpConnection::Open(kApiConsole);
  ASSERT_TRUE(chunked);
  std::string piece(64 << 10, ' ');
  char size_line[16];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  std::string request = "POST /api/v1/network HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 8; ++i) request += size_line + piece + "\r\n";
  chunked->Send(request);
  EXPECT_EQ(chunked->Receive().status, 413);

  // The archive route takes far more than that from a caller it admits.
  auto upload = StartRequest("POST", "/api/v1/backups/upload", token_, 2 << 20, 2 << 20);
  ASSERT_TRUE(upload);
  EXPECT_NE(upload->Receive().status, 413);
}

TEST_F(RequestBodies, BodiesInFlightShareOneBudget) {
  // The first upload holds its announced length while it trickles in; the
  // second does not fit beside it.
  auto first = StartRequest("POST", "/api/v1/backups/upload", token_, kAnnounced, 10);
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto second = StartRequest("POST", "/api/v1/backups/upload", token_, kAnnounced, 10);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Receive().status, 503);
}

}  // namespace
}  // namespace corvatel::testing
