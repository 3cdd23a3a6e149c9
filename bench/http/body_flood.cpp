// What the panel holds while unauthenticated clients post large bodies.
//
//   body_flood PORT PID [CLIENTS] [MEGABYTES]
//
// Starts CLIENTS connections at once, each posting a MEGABYTES body to a
// guarded API route without credentials, sending it whole unless the panel
// answers or closes first, and prints the panel's resident memory before,
// its peak during the flood (VmHWM) and after, and what the clients were
// answered.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"

using corvatel::testing::HttpConnection;
using corvatel::testing::HttpTarget;

namespace {

// A field of /proc/PID/status in MB ("VmRSS", "VmHWM").
double MemoryMb(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  return -1;
}

// Posts the body; the answer's status, or 0 when the panel closed the
// connection before answering.
int Post(int port, size_t bytes) {
  auto connection = HttpConnection::Open(HttpTarget(port));
  if (!connection) return -1;
  std::string head = "POST /api/v1/network HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: " + std::to_string(bytes) + "\r\n\r\n";
  if (!connection->Send(head)) return 0;
  const std::string piece(1 << 20, 'x');
  for (size_t sent = 0; sent < bytes; sent += piece.size()) {
    if (!connection->Send(piece.substr(0, std::min(piece.size(), bytes - sent)))) break;
  }
  return connection->Receive().status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int port = std::atoi(argv[1]);
  const int pid = std::atoi(argv[2]);
  const int clients = argc > 3 ? std::atoi(argv[3]) : 50;
  const size_t megabytes = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 60;

  const double before = MemoryMb(pid, "VmRSS");
  std::mutex mu;
  std::map<int, int> answers;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      int status = Post(port, megabytes << 20);
      std::lock_guard lock(mu);
      ++answers[status];
    });
  }
  for (auto& thread : threads) thread.join();
  std::printf("%d parallel unauthenticated %zu MB POSTs:\n", clients, megabytes);
  std::printf("  panel RSS before: %.1f MB, peak: %.1f MB, after: %.1f MB\n", before, MemoryMb(pid, "VmHWM"),
              MemoryMb(pid, "VmRSS"));
  for (const auto& [status, count] : answers) std::printf("  answered %d: %d\n", status, count);
  return 0;
}
