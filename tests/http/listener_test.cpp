// The console listener of the real binary at its limits: clients that
// open connections and send their request a byte at a time hold no worker
// past the head's deadline, one address holds only its share of
// connections, and an ordinary request is answered meanwhile; clients of a
// few addresses that hold many connections idle, quiet or slow leave the
// login served and hold a bounded count of the panel's threads and
// descriptors; and SIGTERM
// while changes are in flight, after which every request has an answer
// (the ones that had begun ran to their end, the ones that arrived
// afterwards or still waited for their turn were refused with 503), the
// process ended with status 0, and after a restart the records hold
// exactly what was answered 200.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "http/api_caller.h"
#include "http/http_client.h"
#include "http/openvpn_fast_keys.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainerEq;
using Clock = std::chrono::steady_clock;

// A connection to the console from a source address of our choosing, whose
// state can be looked at without waiting.
class Trickler {
 public:
  // With `receive_buffer`, the connection's receive buffer is that small
  // (a client that reads its answers slowly or not at all).
  explicit Trickler(const std::string& source, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    remote.sin_port = htons(kDefaultWebPort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  Trickler(Trickler&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Trickler& operator=(Trickler&&) = delete;
  ~Trickler() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return fd_ >= 0; }

  void Send(const std::string& bytes) {
    if (fd_ >= 0) static_cast<void>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
  }

  // Waits up to `wait` for what the server sends, until it closes or
  // resets the connection: what arrived, and whether it ended.
  std::pair<std::string, bool> Answer(std::chrono::milliseconds wait) const {
    std::string received;
    const auto until = Clock::now() + wait;
    char buffer[4096];
    while (fd_ >= 0 && Clock::now() < until) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        return {received, true};
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return {received, false};
  }

  // False once the server has closed or reset the connection. What it has
  // sent (an answer) is read and dropped.
  bool Open() const {
    if (fd_ < 0) return false;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
};

size_t CountOpen(const std::vector<Trickler>& connections) {
  size_t open = 0;
  for (const Trickler& connection : connections) open += connection.Open() ? 1 : 0;
  return open;
}

// 60 addresses with a connection each and one address with 250: together
// more than the listener has workers. Each sends a byte a second of a
// request head that never ends.
TEST(SlowClients, HoldNoWorkerPastTheHeadDeadline) {
  PrepareHost({});
  RunningPanel panel;
  ASSERT_TRUE(panel.started());
  ASSERT_TRUE(panel.WaitForLog("Start WEB console on port"));
  ASSERT_TRUE(HttpConnection::Open(HttpTarget(kDefaultWebPort)).has_value());

  // A connection that was answered once and then trickles its next head.
  std::vector<Trickler> kept;
  kept.emplace_back("127.0.0.6");
  kept[0].Send("GET /favicon.svg HTTP/1.1\r\nHost: panel\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(kept[0].Open());

  std::vector<Trickler> spread, crowd;
  for (int i = 0; i < 60; ++i) spread.emplace_back("127.0.0." + std::to_string(10 + i));
  for (int i = 0; i < 250; ++i) crowd.emplace_back("127.0.0.200");
  for (auto* group : {&kept, &spread, &crowd}) {
    for (Trickler& connection : *group) {
      ASSERT_TRUE(connection.connected());
      connection.Send("GET /login HTTP/1.1\r\nHost: panel\r\nX-Slow: ");
    }
  }
  const auto opened = Clock::now();
  std::atomic<bool> trickling = true;
  std::thread trickle([&] {
    while (trickling) {
      for (auto* group : {&kept, &spread, &crowd}) {
        for (Trickler& connection : *group) connection.Send("a");
      }
      std::this_thread::sleep_for(1s);
    }
  });

  std::this_thread::sleep_for(1s);
  const size_t crowd_held = CountOpen(crowd);
  const auto asked = Clock::now();
  HttpAnswer ordinary =
      Fetch(HttpTarget(kDefaultWebPort, "127.0.0.1", "127.0.0.5"), HttpRequest("GET", "/favicon.svg"));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);

  // The trickling goes on all along, so a connection the panel held past
  // its head's deadline would stay open; each ends within a few seconds of
  // its worker taking it, and the bound leaves room for a loaded machine
  // (a sanitized panel on two busy cores).
  size_t held_past_deadline = 0;
  bool kept_held = false;
  do {
    std::this_thread::sleep_for(200ms);
    held_past_deadline = CountOpen(spread) + CountOpen(crowd);
    kept_held = kept[0].Open();
  } while ((held_past_deadline > 0 || kept_held) && Clock::now() < opened + 30s);
  const auto all_ended = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened);
  trickling = false;
  trickle.join();

  std::printf(
      "connections from one address held: %zu of %zu; ordinary request waited %lld ms; "
      "the %zu trickling connections ended within %lld ms of opening\n",
      crowd_held, crowd.size(), static_cast<long long>(waited.count()), spread.size() + crowd.size(),
      static_cast<long long>(all_ended.count()));
  EXPECT_LE(crowd_held, 64u) << "one address holds a bounded share of the connections";
  EXPECT_EQ(ordinary.status, 200);
  EXPECT_LT(waited, 10s) << "an ordinary request is answered while the others trickle";
  EXPECT_EQ(held_past_deadline, 0u) << "a head that does not arrive whole in time ends its connection";
  EXPECT_FALSE(kept_held) << "so does the next head on a kept-alive connection, from its first byte";
  EXPECT_EQ(panel.Stop(), 0);
}

// What the panel holds of the machine now: its threads and open
// descriptors.
struct Holdings {
  size_t threads = 0;
  size_t descriptors = 0;
};

Holdings HoldingsOf(pid_t pid) {
  Holdings holdings;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) holdings.threads = std::stoul(line.substr(8));
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    static_cast<void>(entry);
    ++holdings.descriptors;
  }
  return holdings;
}

// Whether a user at an address of their own gets the login page and logs
// in as the initial administrator, both answered within a few seconds.
bool LoginServed() {
  const HttpTarget user(kDefaultWebPort, "127.0.0.1", "127.0.0.250");
  const char* configured = std::getenv("CORVATEL_ADMIN_PASSWORD");
  const std::string password = configured != nullptr && *configured != '\0' ? configured : "tulip";
  const auto asked = Clock::now();
  const HttpAnswer page = Fetch(user, HttpRequest("GET", "/login"));
  const HttpAnswer login =
      Fetch(user, HttpRequest("POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                              "username=admin&password=" + password + "&submit=submit"));
  const auto waited = Clock::now() - asked;
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(login.status, 303);
  EXPECT_LT(waited, 5s) << "the user is not kept waiting behind the others";
  return page.status == 200 && login.status == 303 && waited < 5s;
}

// A few addresses open many connections and keep them: idle after an
// answer, quiet from the start (more than the process has room for under
// an open-file limit of 1,024), posting a long body a byte a second, or
// asking for a style sheet again and again without reading the answers.
// Meanwhile a user elsewhere logs in, and the panel holds a thread only
// for the connections with a request at hand (each address a share of
// them) and one descriptor per connection.
TEST(MisbehavingClients, LeaveTheLoginServedWithBoundedThreadsAndDescriptors) {
  PrepareHost({});
  RunningPanel panel;
  ASSERT_TRUE(panel.started());
  ASSERT_TRUE(panel.WaitForLog("All configuration loaded successfully"));
  ASSERT_TRUE(HttpConnection::Open(HttpTarget(kDefaultWebPort)).has_value());
  const rlimit usual{1024, 1024};
  ASSERT_EQ(::prlimit(panel.pid(), RLIMIT_NOFILE, &usual, nullptr), 0);
  // Each address's share of workers for heads and bodies, and the panel's
  // own tasks: far below a thread per connection. A sanitized panel's
  // workers take several times as long over each turn, so more of them
  // overlap (and idle on afterwards) within the share of all addresses
  // together (160).
  const size_t kThreadBound = std::getenv("CORVATEL_SANITIZED_PANEL") != nullptr ? 200 : 160;
  // The panel's own files, sockets and listeners.
  constexpr size_t kOwnDescriptors = 64;

  struct Attack {
    const char* name;
    int connections;
    int addresses;
    std::string opening;  // sent once the connection is open
    bool trickles;        // then a byte a second
    int receive_buffer = 0;
  };
  std::string unread_answers;
  for (int i = 0; i < 8; ++i) unread_answers += "GET /vendor/bootstrap.min.css HTTP/1.1\r\nHost: panel\r\n\r\n";
  const Attack attacks[] = {
      {"kept-alive connections between requests", 300, 5, "GET /robots.txt HTTP/1.1\r\nHost: panel\r\n\r\n",
       false},
      {"quiet connections beyond the room of 1,024 descriptors", 900, 15, "", false},
      {"bodies sent a byte a second", 300, 5,
       "POST /login HTTP/1.1\r\nHost: panel\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 262000\r\n\r\n",
       true},
      {"answers not read", 320, 5, unread_answers, false, 2048},
  };
  const Holdings quiet = HoldingsOf(panel.pid());
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    std::vector<Trickler> held;
    for (int i = 0; i < attack.connections; ++i) {
      held.emplace_back("127.0.0." + std::to_string(20 + i % attack.addresses), attack.receive_buffer);
      ASSERT_TRUE(held.back().connected());
      held.back().Send(attack.opening);
    }
    std::atomic<bool> trickling = attack.trickles;
    std::thread trickle([&] {
      while (trickling) {
        for (Trickler& connection : held) connection.Send("a");
        std::this_thread::sleep_for(1s);
      }
    });
    // The connections have been taken and the first answers sent.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(LoginServed());
    // Counted before the panel's holdings: connections only end meanwhile.
    const size_t open = CountOpen(held);
    const Holdings holdings = HoldingsOf(panel.pid());
    trickling = false;
    trickle.join();
    std::printf("%s: %zu connections open, the panel holds %zu threads and %zu descriptors\n", attack.name, open,
                holdings.threads, holdings.descriptors);
    EXPECT_LE(holdings.threads, kThreadBound);
    EXPECT_LE(holdings.descriptors, quiet.descriptors + open + kOwnDescriptors);
    EXPECT_LE(holdings.descriptors, usual.rlim_cur - kOwnDescriptors) << "room is kept for the panel's own files";
    held.clear();
    for (int i = 0; i < 200 && HoldingsOf(panel.pid()).descriptors > quiet.descriptors + 8; ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(panel.Stop(), 0);
}

// 64 addresses with four connections each pipeline requests for a style
// sheet and never read the answers, holding workers at their cap, while a
// user elsewhere asks the API now and then: each of the user's requests,
// sent whole, is answered, and never 408 for a worker that reached it late.
TEST(MisbehavingClients, AQuietRequestSentWholeIsNeverAnsweredRequestTimeout) {
  PrepareHost({});
  RunningPanel panel;
  ASSERT_TRUE(panel.started());
  ASSERT_TRUE(panel.WaitForLog("All configuration loaded successfully"));
  ASSERT_TRUE(HttpConnection::Open(HttpTarget(kDefaultWebPort)).has_value());
  std::string unread_answers;
  for (int i = 0; i < 8; ++i) unread_answers += "GET /vendor/bootstrap.min.css HTTP/1.1\r\nHost: panel\r\n\r\n";
  std::vector<Trickler> held;
  for (int i = 0; i < 4 * 64; ++i) {
    held.emplace_back("127.0.1." + std::to_string(1 + i % 64), 2048);
    ASSERT_TRUE(held.back().connected());
    held.back().Send(unread_answers);
  }
  std::this_thread::sleep_for(1500ms);
  std::vector<int> statuses;
  const HttpTarget user(kDefaultWebPort, "127.0.0.1", "127.0.0.250");
  for (int i = 0; i < 10; ++i) {
    statuses.push_back(Fetch(user, HttpRequest("GET", "/api/v1/system/status")).status);
    std::this_thread::sleep_for(300ms);
  }
  held.clear();
  EXPECT_THAT(statuses, ::testing::Each(401)) << "each request is answered as it would be on a quiet panel";
  EXPECT_EQ(panel.Stop(), 0);
}

// One address uploads as many bodies as its share of workers allows, each
// well above the minimum rate but slow, and then asks for a page: the page
// waits for its turn and is answered (or refused with 503 and a time to
// retry), never dropped without an answer.
TEST(SlowClients, ARequestWaitingForItsAddresssShareIsAnswered) {
  PrepareHost({});
  RunningPanel panel;
  ASSERT_TRUE(panel.started());
  ASSERT_TRUE(panel.WaitForLog("Start WEB console on port"));
  ASSERT_TRUE(HttpConnection::Open(HttpTarget(kDefaultWebPort)).has_value());

  constexpr size_t kBody = 200000;
  std::vector<Trickler> uploads;
  for (int i = 0; i < 16; ++i) {
    uploads.emplace_back("127.0.0.30");
    ASSERT_TRUE(uploads.back().connected());
    uploads.back().Send("POST /login HTTP/1.1\r\nHost: panel\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " + std::to_string(kBody) + "\r\n\r\n");
  }
  // 40 KiB a second on each.
  std::atomic<bool> uploading = true;
  std::thread upload([&] {
    const std::string piece(4096, 'a');
    for (size_t sent = 0; uploading && sent < kBody; sent += piece.size()) {
      for (Trickler& connection : uploads) connection.Send(piece.substr(0, std::min(piece.size(), kBody - sent)));
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  Trickler page("127.0.0.30");
  ASSERT_TRUE(page.connected());
  page.Send("GET /robots.txt HTTP/1.1\r\nHost: panel\r\nConnection: close\r\n\r\n");
  const auto [answer, ended] = page.Answer(15s);
  uploading = false;
  upload.join();
  std::printf("the page's answer: %s\n", answer.substr(0, answer.find('\r')).c_str());
  const bool answered = answer.starts_with("HTTP/1.1 200 ") ||
                        (answer.starts_with("HTTP/1.1 503 ") && answer.find("Retry-After: ") != std::string::npos);
  EXPECT_TRUE(answered) << (ended ? "ended" : "still waiting") << " with: " << answer;
  EXPECT_EQ(panel.Stop(), 0);
}

constexpr char kGateDir[] = "/tmp/stop-gate";
constexpr char kGate[] = "/tmp/stop-gate/closed";
constexpr char kHeld[] = "/tmp/stop-gate/held";

// A client add, whole, on a connection that stays open.
std::string ClientAdd(const std::string& token, const std::string& name) {
  const std::string body = Json{{"name", name}, {"network_name", "office"}}.dump();
  return "POST /api/v1/client HTTP/1.1\r\nHost: panel\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string NetworkAdd(const std::string& token, int i) {
  const std::string body = Json{{"name", "q" + std::to_string(i)},
                                {"address", "10.60." + std::to_string(i) + ".0/24"},
                                {"openvpn", {{"enabled", true}}}}
                               .dump();
  return "POST /api/v1/network HTTP/1.1\r\nHost: panel\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Whether, within 10 s, all `count` requests have been sent and the
// console's listening socket holds no connection the panel has not
// accepted (its Recv-Q, as `ss` shows it for a listener).
bool AllTakenIn(const std::atomic<int>& sent, int count) {
  const std::string listener = "ss -Hltn '( sport = :" + std::to_string(kDefaultWebPort) + " )'";
  for (int tries = 0; tries < 200; ++tries) {
    if (sent == count) {
      const std::string line = Shell(listener);
      const std::vector<std::string_view> columns = Fields(line);
      if (columns.size() > 1 && columns[1] == "0") return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallGate();
    PrepareHost({});
    AddPublicUplink("203.0.113.10");
    AddGroup("operators", {"client:read", "client:write", "network:read", "network:write", "system_config:read"});
    AddUser({.username = "operator", .groups = {"operators"}});
    token_ = AddToken("operator");
    StartPanel(panel_, token_);
    ApiAnswer network =
        Post("/network", token_, {{"name", "office"}, {"address", "10.8.0.0/24"}, {"wireguard", {{"enabled", true}}}});
    ASSERT_EQ(network.status, 200) << network.raw;
    WaitForStatusOK(token_);
  }

  void TearDown() override {
    std::filesystem::remove(kGate);
    panel_.reset();
    ClearVpnHostState();
  }

  // The host programs a client add runs under the change lock wait while
  // the gate file exists, and say so (wg is left out: an add makes its keys
  // with it before it takes the lock).
  static void InstallGate() {
    std::filesystem::create_directories(kGateDir);
    for (const char* program : {"ip", "iptables", "iptables-restore", "ip6tables", "ip6tables-restore", "ipset", "tc"}) {
      const std::string wrapper = std::string(kGateDir) + "/" + program;
      std::ofstream(wrapper) << "#!/bin/bash\n"
                                "while [[ -e "
                             << kGate << " ]]; do touch " << kHeld
                             << "; sleep 0.05; done\n"
                                "exec $(PATH=${PATH#*:} command -v "
                             << program << ") \"$@\"\n";
      std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    }
    static const std::string path = std::string(kGateDir) + ":" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
  }

  std::set<std::string> RecordedClients() {
    std::set<std::string> names;
    for (const Json& client : Get("/client", token_).data()) names.insert(client["name"].get<std::string>());
    return names;
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

TEST_F(StopTest, AnswersEveryRequestAndKeepsWhatItAnswered) {
  constexpr int kInFlight = 12;
  constexpr int kLate = 6;

  // Connections that served a request and wait for the next one.
  std::vector<HttpConnection> kept;
  for (int i = 0; i < kLate; ++i) {
    auto connection = HttpConnection::Open(kApiConsole);
    ASSERT_TRUE(connection);
    connection->Send("GET /api/v1/client HTTP/1.1\r\nHost: panel\r\nAuthorization: Bearer " + token_ + "\r\n\r\n");
    ASSERT_EQ(connection->Receive().status, 200);
    kept.push_back(std::move(*connection));
  }

  // The first change begins and waits in the host's programs; the others
  // queue behind it.
  std::filesystem::remove(kHeld);
  std::ofstream(kGate).close();
  std::vector<std::future<int>> in_flight;
  for (int i = 0; i < kInFlight; ++i) {
    in_flight.push_back(std::async(std::launch::async, [this, i] {
      auto connection = HttpConnection::Open(kApiConsole);
      if (!connection || !connection->Send(ClientAdd(token_, "begun" + std::to_string(i)))) return 0;
      return connection->Receive().status;
    }));
  }
  for (int i = 0; i < 200 && !std::filesystem::exists(kHeld); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(kHeld));
  std::this_thread::sleep_for(500ms);

  std::future<int> exit_status = std::async(std::launch::async, [this] { return panel_->Stop(); });
  std::this_thread::sleep_for(500ms);
  std::vector<std::future<int>> late;
  for (int i = 0; i < kLate; ++i) {
    late.push_back(std::async(std::launch::async, [this, i, &kept] {
      if (!kept[i].Send(ClientAdd(token_, "late" + std::to_string(i)))) return 0;
      return kept[i].Receive().status;
    }));
  }
  std::this_thread::sleep_for(500ms);
  std::filesystem::remove(kGate);

  std::set<std::string> answered_200, answered_503, unanswered;
  auto sort = [&](const std::string& name, int status) {
    if (status == 200) {
      answered_200.insert(name);
    } else if (status == 503) {
      answered_503.insert(name);
    } else {
      unanswered.insert(name + " (" + std::to_string(status) + ")");
    }
  };
  for (int i = 0; i < kInFlight; ++i) sort("begun" + std::to_string(i), in_flight[i].get());
  for (int i = 0; i < kLate; ++i) sort("late" + std::to_string(i), late[i].get());
  const int status = exit_status.get();
  std::printf("in flight %d, late %d: %zu answered 200, %zu answered 503, %zu unanswered; exit status %d\n", kInFlight,
              kLate, answered_200.size(), answered_503.size(), unanswered.size(), status);

  EXPECT_THAT(unanswered, ::testing::IsEmpty()) << "every request gets an answer";
  // One change holds the change lock (and waits in the host's programs);
  // it runs to its end. The others wait for their turn, which never comes.
  EXPECT_EQ(answered_200.size(), 1u) << "the change that had begun runs to its end";
  for (int i = 0; i < kLate; ++i) {
    EXPECT_TRUE(answered_503.contains("late" + std::to_string(i))) << "a request after the signal is refused";
  }
  EXPECT_EQ(status, 0);

  StartPanel(panel_, token_);
  EXPECT_THAT(RecordedClients(), ContainerEq(answered_200)) << "the records hold what was answered 200, and only that";
  const auto peers = SplitString(std::string(TrimSpace(Shell("wg show all peers"))), '\n');
  EXPECT_EQ(peers.size(), answered_200.size()) << "the host has a peer for each client answered 200";
}

// SIGTERM while many OpenVPN network adds wait behind the change lock, as
// a service manager stops a busy panel: the add that holds the lock runs to
// its end, the ones still waiting for their turn are answered 503 at once
// (begun, they would outlast the listener's grace and go unanswered), the
// process ends with status 0, and after a restart the records hold exactly
// the networks answered 200. CORVATEL_STOP_ROUNDS rounds, one by default;
// the figures are printed at the end.
class QueuedStopTest : public ::testing::Test {
 protected:
  void SetUp() override { UseFastOpenVpnKeys(); }
  void TearDown() override { EndRound(); }

  void EndRound() {
    panel_.reset();
    Shell("for f in /var/run/openvpn-corvatel-*.pid; do [ -f $f ] && kill -9 $(cat $f); rm -f $f; done 2>/dev/null");
    ClearVpnHostState();
  }

  std::set<std::string> StoredNetworks() const {
    std::set<std::string> names;
    const Json networks = Get("/network", token_).data();
    for (const auto& [name, network] : networks.items()) names.insert(name);
    return names;
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

TEST_F(QueuedStopTest, ChangesWaitingForTheirTurnAreAnswered503) {
  constexpr int kAdds = 40;
  const char* configured = std::getenv("CORVATEL_STOP_ROUNDS");
  const int rounds = configured ? std::max(1, std::atoi(configured)) : 1;
  struct {
    int sent = 0, ok = 0, refused = 0, unanswered = 0, mismatched = 0, failedExits = 0;
    double longestStop = 0;
  } figures;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    token_ = StartOpenVpnPanel(panel_);
    if (HasFatalFailure()) return;
    std::vector<std::future<int>> adds;
    std::atomic<int> sent = 0;
    for (int i = 0; i < kAdds; ++i) {
      adds.push_back(std::async(std::launch::async, [this, i, &sent] {
        auto connection = HttpConnection::Open(kApiConsole);
        if (!connection || !connection->Send(NetworkAdd(token_, i))) return 0;
        ++sent;
        return connection->Receive().status;
      }));
    }
    ASSERT_TRUE(panel_->WaitForLog("Network Add: "));
    // On a busy machine the last adds may not have left their threads yet,
    // or may wait in the kernel's queue of the listening socket: a stop
    // closes that socket, and the kernel drops them before the panel ever
    // saw them. The stop must come once every add is the panel's.
    ASSERT_TRUE(AllTakenIn(sent, kAdds));
    const auto stopped = std::chrono::steady_clock::now();
    const int exit = panel_->Stop();
    figures.longestStop = std::max(
        figures.longestStop, std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count());
    std::set<std::string> answered200;
    for (int i = 0; i < kAdds; ++i) {
      const int status = adds[i].get();
      ++figures.sent;
      if (status == 200) {
        ++figures.ok;
        answered200.insert("q" + std::to_string(i));
      } else if (status == 503) {
        ++figures.refused;
      } else {
        ++figures.unanswered;
        ADD_FAILURE() << "q" << i << " answered " << status;
      }
    }
    if (exit != 0) ++figures.failedExits;
    EXPECT_EQ(exit, 0);

    StartPanel(panel_, token_);
    const std::set<std::string> stored = StoredNetworks();
    if (stored != answered200) ++figures.mismatched;
    EXPECT_THAT(stored, ContainerEq(answered200)) << "the records hold what was answered 200, and only that";
    EndRound();
  }
  std::printf(
      "stop with queued OpenVPN network adds: %d rounds, %d requests, %d answered 200, %d answered 503, "
      "%d unanswered, %d rounds whose records differ from the answers, %d exits not 0, longest stop %.1f s\n",
      rounds, figures.sent, figures.ok, figures.refused, figures.unanswered, figures.mismatched,
      figures.failedExits, figures.longestStop);
}

}  // namespace
}  // namespace corvatel::testing
