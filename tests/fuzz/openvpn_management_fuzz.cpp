// An OpenVPN management socket's answers on any bytes: the panel ends a
// client's sessions by asking the network's server to "kill NAME" and
// reads what comes back. A stand-in server on the network's socket sends
// the input's first line as its greeting, takes the command, sends the
// rest of the input and closes.
//
// Properties: the command sent is exactly "kill NAME\n"; the answer counts
// as done only for a "SUCCESS:" line or the server's exact "not found"
// line, and anything else is reported as the server's failure.
//
// The socket lives under /run, so the target first gives itself a private
// /run (a mount namespace of its own, which needs root). Where it cannot,
// it reads the input as the reply alone.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/strings.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "corvatel/openvpn/openvpn_sessions.h"
#include "fuzz_support.h"

namespace {

using namespace corvatel;

constexpr const char* kNetwork = "ovpn1";
constexpr const char* kClient = "alice";

bool PrivateRun() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", "/run", "tmpfs", 0, "size=4m") == 0;
}

// The network's management socket address.
sockaddr_un SocketAddress() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", OpenVpnSocketFile(kNetwork).c_str());
  return address;
}

int Listen() {
  sockaddr_un address = SocketAddress();
  ::unlink(address.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    std::abort();
  }
  return fd;
}

int Connect() {
  sockaddr_un address = SocketAddress();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  return fd;
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// True when `reply` holds a line the panel takes as done.
bool AnswersDone(std::string_view reply) {
  for (const std::string& raw : SplitString(reply, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with("SUCCESS:")) return true;
    if (line.starts_with("ERROR:")) return line == std::string("ERROR: common name '") + kClient + "' not found";
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool private_run = PrivateRun();
  static const int listener = private_run ? Listen() : -1;
  const std::string_view input = fuzz::AsText(data, size);
  // The panel waits for a greeting before it asks; the stand-in always
  // sends one.
  if (size == 0) return 0;
  if (!private_run) {
    const Outcome outcome = KillReplyOutcome(std::string(input), kClient);
    FUZZ_CHECK(outcome.IsDone() ||
               (outcome.kind() == Outcome::Kind::kFailed &&
                outcome.message().starts_with("The OpenVPN server did not end the session of alice: ")));
    return 0;
  }

  const size_t greeting_end = input.find('\n');
  const std::string_view greeting = greeting_end == std::string_view::npos ? input : input.substr(0, greeting_end + 1);
  const std::string_view reply = input.substr(greeting.size());
  std::string command;
  // The fuzzer's timer signals interrupt the stand-in's calls: they are
  // retried.
  std::thread server([&] {
    int fd = -1;
    do fd = ::accept(listener, nullptr, nullptr);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    SendAll(fd, greeting);
    char c = 0;
    while (true) {
      ssize_t n = ::recv(fd, &c, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) break;
      command += c;
      if (c == '\n') break;
    }
    SendAll(fd, reply);
    ::close(fd);
  });
  const Outcome outcome = mgmtKillClient(kNetwork, ClientName::FromText(kClient));
  if (outcome.message().starts_with("The OpenVPN server of ")) {
    // The connect was interrupted by a timer signal: the stand-in still
    // waits for it.
    ::close(Connect());
    server.join();
    return 0;
  }
  server.join();
  FUZZ_CHECK(command == std::string("kill ") + kClient + "\n");
  if (outcome.IsDone()) {
    FUZZ_CHECK(AnswersDone(reply) || AnswersDone(std::string(greeting) + std::string(reply)));
  } else {
    FUZZ_CHECK(outcome.kind() == Outcome::Kind::kFailed);
    FUZZ_CHECK(outcome.message().starts_with("The OpenVPN server did not end the session of alice: "));
  }
  return 0;
}
