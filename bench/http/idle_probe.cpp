// How long a new request waits while many idle keep-alive connections are
// held open, as browsers hold them between page loads.
//
//   idle_probe PORT PATH [IDLE_CONNECTIONS]
//
// Opens the idle connections (connected, nothing sent, as a browser's
// spare connections are), gives the server a moment to accept them, then
// times one request on a fresh connection from connect to the last byte of
// the answer, and prints "idle=N status=S ms=T". A server that gives each
// connection a worker from a small fixed pool answers only once idle
// connections time out.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"

using corvatel::testing::HttpConnection;
using corvatel::testing::HttpTarget;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const int idle_count = argc > 3 ? std::atoi(argv[3]) : 200;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  std::vector<HttpConnection> idle;
  for (int i = 0; i < idle_count; ++i) {
    // From many addresses, as many browsers' are: the panel bounds the
    // connections of one address.
    auto connection = HttpConnection::Open(HttpTarget(port, "127.0.0.1", "127.0.1." + std::to_string(1 + i % 250)));
    if (!connection) return 1;
    idle.push_back(std::move(*connection));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto start = std::chrono::steady_clock::now();
  auto fresh = HttpConnection::Open(HttpTarget(port));
  int status = 0;
  if (fresh && fresh->Send(request)) status = fresh->Receive().status;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("idle=%d status=%d ms=%.2f\n", idle_count, status, ms);
  return status == 200 ? 0 : 1;
}
