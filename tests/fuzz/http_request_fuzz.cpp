// Raw bytes sent to the real HTTP transport over a loopback connection: the
// request line, headers, chunked and declared bodies, pipelined requests,
// then the router (parameters, query, trailing-slash redirects), the global
// middleware of the console listener, the guards' cookie, token and origin
// reading, the client address from forwarding headers of a trusted proxy,
// and a body bound as JSON, as a form and as a multipart file.
//
// Properties: every connection is answered or closed (within the client's
// wait, far above the transport's own time-outs), every answer begins with
// an HTTP status line, and no answer is a 500: a 500 here means a handler
// threw on what the client sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/record_codec.h"
#include "fuzz_support.h"
#include "web/core/auth.h"
#include "web/core/binding.h"
#include "web/http/server.h"
#include "web/middleware.h"
#include "web/router.h"

namespace {

using namespace corvatel;
using namespace corvatel::web;

struct Edit {
  std::string Name;
  int Port = 0;
  bool Enabled = false;
  std::vector<std::string> Routes;

  static const RecordFields<Edit>& Fields() {
    static const RecordFields<Edit> fields = {
        Field("name", &Edit::Name),
        Field("port", &Edit::Port),
        Field("enabled", &Edit::Enabled),
        Field("routes", &Edit::Routes),
    };
    return fields;
  }
};

// Answers give sizes, never the request's own text, so that no answer body
// can hold a status line.
void Echo(Context& c, const Result<void>& bound, const Edit& edit) {
  if (!bound) return c.String(400, "refused");
  c.String(200, std::to_string(EncodeRecord(edit).size()), "application/json");
}

Router& BuildRouter() {
  static Router router;
  router.Use(RequestLogger);
  router.Use(Recovery);
  router.Use(Gzip);
  router.Use(AuditLog);
  router.GET("/page/:name/*rest", [](Context& c) {
    const std::string seen = c.Param("name") + c.Param("rest") + c.request().QueryValue("q") +
                             c.request().client_address + RequestCookie(c.request(), kSessionCookie).value_or("");
    c.String(200, std::to_string(seen.size()));
  });
  router.GET("/dir/", [](Context& c) { c.String(200, "dir"); });
  router.POST("/bind/json", [](Context& c) {
    Edit edit;
    Echo(c, BindJSON(c.request(), edit), edit);
  });
  router.PUT("/bind/form/:name", [](Context& c) {
    Edit edit;
    edit.Name = c.Param("name");
    Echo(c, BindByContentType(c.request(), edit), edit);
  });
  router.Handle(
      "POST", "/upload",
      [](Context& c) {
        Result<FormPart> file = RequestFile(c.request(), "file");
        if (!file) return c.String(400, "refused");
        c.String(200, std::to_string(file->filename.size() + file->data.size()));
      },
      kArchiveBodyLimit);
  RouteGroup api = router.Group("/api/v1", {RequirePermission("network:read")});
  api.GET("/networks", [](Context& c) { c.String(200, "[]"); });
  api.DELETE("/otl/list/:key", [](Context& c) { c.String(200, std::to_string(c.Param("key").size())); });
  return router;
}

int FreePort() {
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(socket);
  return ntohs(address.sin_port);
}

int Connect(int port) {
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

// The listener runs for the whole process on its own thread; it is never
// stopped or destroyed (the process ends under it).
int StartServer() {
  fuzz::UseThrowawayFolders();
  // The request log goes to standard output; the fuzzer reports on standard
  // error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  ::signal(SIGPIPE, SIG_IGN);
  const int port = FreePort();
  auto* server = new HttpServer(BuildRouter(), TrustedProxies::Parse("127.0.0.1, ::1"));
  std::thread([server, port] { (void)server->Listen("127.0.0.1", port); }).detach();
  for (int attempt = 0; attempt < 500; ++attempt) {
    int socket = Connect(port);
    if (socket >= 0) {
      ::close(socket);
      return port;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int port = StartServer();
  int socket = Connect(port);
  FUZZ_CHECK(socket >= 0);
  for (size_t sent = 0; sent < size;) {
    ssize_t n = ::send(socket, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed early (a refused request)
    sent += static_cast<size_t>(n);
  }
  ::shutdown(socket, SHUT_WR);
  // The fuzzer's own timer signals interrupt the calls here: they are
  // retried, against one deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string answer;
  char buffer[16384];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    FUZZ_CHECK(left.count() > 0);  // not answered within the wait: a hang
    pollfd readable{socket, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET) break;
    FUZZ_CHECK(n >= 0);
    if (n == 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(socket);
  if (!answer.empty()) FUZZ_CHECK(answer.starts_with("HTTP/1.1 "));
  FUZZ_CHECK(answer.find("HTTP/1.1 500 ") == std::string::npos);
  return 0;
}
