#include "web/http/connection_watch.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace corvatel::web {
namespace {

using namespace std::chrono_literals;

constexpr WatchLimits kShort{.per_address = 2,
                             .phase_per_address = 2,
                             .phase_total = 160,
                             .phase_fresh = 16,
                             .max_connections = std::nullopt,
                             .head = 200ms,
                             .late_head = 100ms,
                             .idle = 300ms,
                             .body_base = 200ms,
                             .body_rate = 1000,
                             .rate_grace = 200ms,
                             .min_rate = 100,
                             .answer_grace = 200ms};

const IpAddress kPeer = *IpAddress::Parse("192.0.2.1");
const IpAddress kOtherPeer = *IpAddress::Parse("192.0.2.2");

bool EndsWithin(int fd, std::chrono::milliseconds within) {
  pollfd wanted{fd, POLLIN, 0};
  if (::poll(&wanted, 1, static_cast<int>(within.count())) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// One end of a socket pair stands for an accepted connection, whose
// descriptor the watch closes; the other is the client's.
struct Connection {
  int fd = -1;
  int client = -1;
  bool admitted = false;
  std::atomic<int> readied = 0;  // how often the watch handed it on

  Connection(ConnectionWatch& watch, const IpAddress& peer, bool unlimited = false) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return;
    fd = ends[0];
    client = ends[1];
    admitted = watch.Admit(fd, peer, unlimited, [this] { ++readied; });
  }
  ~Connection() {
    if (client >= 0) ::close(client);
  }

  // Whether reading on the watched end ends within `within`.
  bool ReadingEnds(std::chrono::milliseconds within) const { return EndsWithin(fd, within); }
  // Whether the client sees the connection end within `within`.
  bool ClientSeesEnd(std::chrono::milliseconds within) const { return EndsWithin(client, within); }
  void Send() const { static_cast<void>(::send(client, "x", 1, MSG_NOSIGNAL)); }
  // This thread's HTTP/2 connection (this one) waits for its next turn,
  // counted in `readied`, at most `limit`.
  void ParkSession(ConnectionWatch& watch, std::chrono::milliseconds limit, bool busy = false,
                   bool goaway_sent = false) {
    watch.ParkSession([this] { ++readied; }, false, ConnectionWatch::Clock::now() + limit, busy, goaway_sent);
  }
  // Whether the watch has handed it on, waiting at most `within`.
  bool Readied(std::chrono::milliseconds within, int times = 1) const {
    for (auto waited = 0ms; waited < within; waited += 10ms) {
      if (readied >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return readied >= times;
  }
};

TEST(ConnectionWatch, EndsReadingWhenWhatItWaitsForIsLate) {
  struct Case {
    const char* what;
    void (*step)(ConnectionWatch&, int fd);  // after Start(), on the worker
    std::chrono::milliseconds kept;          // reading goes on at least this long
    std::chrono::milliseconds ended;         // and has ended by then
  };
  const Case cases[] = {
      {"a head that does not arrive", [](ConnectionWatch&, int) {}, 150ms, 400ms},
      {"a running request has no deadline", [](ConnectionWatch& w, int) { w.HeadRead(); }, 700ms, 0ms},
      {"a body of 300 bytes gets 200 ms plus 300 ms",
       [](ConnectionWatch& w, int) {
         w.HeadRead();
         w.ReadingBody(300);
       },
       400ms, 800ms},
      {"a body read whole leaves the request running",
       [](ConnectionWatch& w, int) {
         w.HeadRead();
         w.ReadingBody(300);
         w.BodyDone();
       },
       700ms, 0ms},
      {"a next head at hand has the head's time",
       [](ConnectionWatch& w, int) {
         w.HeadRead();
         w.NextHead();
       },
       150ms, 400ms},
      {"a stream runs on", [](ConnectionWatch& w, int) { w.Streaming(); }, 700ms, 0ms},
      {"an HTTP/2 connection's turn keeps to its session's limits alone",
       [](ConnectionWatch& w, int fd) { w.StartTurn(fd); }, 700ms, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionWatch watch(kShort);
    Connection connection(watch, kPeer);
    ASSERT_TRUE(connection.admitted);
    watch.Start(connection.fd);
    c.step(watch, connection.fd);
    EXPECT_FALSE(connection.ReadingEnds(c.kept));
    if (c.ended > 0ms) {
      EXPECT_TRUE(connection.ReadingEnds(c.ended - c.kept));
    }
    watch.Forget();
  }
}

// A connection that waited for a worker past the head's time still gets a
// short while once a worker has it: a whole request is already there.
TEST(ConnectionWatch, ALateStartStillGetsAShortHead) {
  ConnectionWatch watch(kShort);
  Connection connection(watch, kPeer);
  connection.Send();
  ASSERT_TRUE(connection.Readied(1s));
  std::this_thread::sleep_for(300ms);
  watch.Start(connection.fd);
  char byte;
  ASSERT_EQ(::recv(connection.fd, &byte, 1, 0), 1);
  EXPECT_FALSE(connection.ReadingEnds(50ms));
  EXPECT_TRUE(connection.ReadingEnds(300ms));
  watch.Forget();
}

// A worker that is late to read what its client sent (a loaded machine)
// does not have the request cut off for it: only a client that is late is.
TEST(ConnectionWatch, AHeadOrBodyWaitingUnreadIsNotCutOff) {
  for (bool body : {false, true}) {
    SCOPED_TRACE(body ? "body" : "head");
    ConnectionWatch watch(kShort);
    Connection connection(watch, kPeer);
    auto bytes = std::make_shared<ConnectionBytes>();
    watch.Start(connection.fd);
    watch.Counting(bytes);
    if (body) {
      watch.HeadRead();
      watch.ReadingBody(10);
    }
    connection.Send();
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(watch.TooSlow()) << "past the deadline and below the rate, but the bytes wait for the worker";
    char byte;
    ASSERT_EQ(::recv(connection.fd, &byte, 1, 0), 1);
    ++bytes->received;
    EXPECT_TRUE(connection.ReadingEnds(400ms)) << "once read, nothing more came";
    EXPECT_TRUE(watch.TooSlow());
    watch.Forget();
  }
}

TEST(ConnectionWatch, BoundsTheConnectionsOfOneAddress) {
  ConnectionWatch watch(kShort);
  std::optional<Connection> first(std::in_place, watch, kPeer);
  Connection second(watch, kPeer);
  Connection third(watch, kPeer);
  Connection other(watch, kOtherPeer);
  Connection proxy(watch, kPeer, /*unlimited=*/true);
  EXPECT_TRUE(first->admitted && second.admitted);
  EXPECT_FALSE(third.admitted) << "past the bound";
  EXPECT_TRUE(other.admitted) << "another address has its own bound";
  EXPECT_TRUE(proxy.admitted) << "a trusted proxy has none";

  // A connection that ends gives its place back.
  std::thread([&] {
    watch.Start(first->fd);
    watch.Forget();
  }).join();
  first.reset();
  Connection again(watch, kPeer);
  EXPECT_TRUE(again.admitted);
}

TEST(ConnectionWatch, TheAddressesOfOneIPv6Slash64AreOneAddress) {
  ConnectionWatch watch(kShort);
  Connection first(watch, *IpAddress::Parse("2001:db8:5:1::1"));
  Connection second(watch, *IpAddress::Parse("2001:db8:5:1:ffff::2"));
  Connection third(watch, *IpAddress::Parse("2001:db8:5:1::3"));
  Connection next_slash64(watch, *IpAddress::Parse("2001:db8:5:2::1"));
  EXPECT_TRUE(first.admitted && second.admitted);
  EXPECT_FALSE(third.admitted) << "a fresh address of the same /64 is past the bound";
  EXPECT_TRUE(next_slash64.admitted);
}

// A stop refuses what had not begun, waits for what had, and then ends
// every connection.
TEST(ConnectionWatch, DrainsBegunRequestsAndRefusesNewOnes) {
  ConnectionWatch watch(kShort);
  Connection running(watch, kPeer);
  Connection idle(watch, kOtherPeer);
  watch.Start(running.fd);
  ASSERT_TRUE(watch.HeadRead());
  std::thread([&] {
    watch.Start(idle.fd);
    watch.HeadRead();
    watch.Drain();
    // A request that arrives on the kept connection now is refused.
    EXPECT_FALSE(watch.HeadRead());
    watch.Park([] {});
  }).join();
  EXPECT_FALSE(Connection(watch, *IpAddress::Parse("192.0.2.3")).admitted) << "no connection after the stop";

  EXPECT_FALSE(watch.Settle(100ms)) << "a begun request holds the stop";
  watch.Park([] {});
  EXPECT_TRUE(watch.Settle(100ms)) << "an idle connection does not";
  watch.EndAll();
  EXPECT_TRUE(running.ClientSeesEnd(100ms));
  EXPECT_TRUE(idle.ClientSeesEnd(100ms));
}

// An HTTP/2 connection holds a stop until it has said GOAWAY (a waiting
// one is given a turn to say it, and one that reports being between
// requests after the stop began, before it noticed, another), and while a
// request on it runs; then it is ended with the rest.
TEST(ConnectionWatch, DrainWaitsForAnHttp2ConnectionsGoawayAndRequests) {
  ConnectionWatch watch(kShort);
  Connection session(watch, kPeer);
  watch.Start(session.fd);
  watch.StartTurn(session.fd);
  auto park = [&](bool busy, bool goaway_sent) { session.ParkSession(watch, 10s, busy, goaway_sent); };
  park(false, false);
  EXPECT_TRUE(watch.Settle(50ms)) << "between requests it is not waited for";
  watch.Drain();
  EXPECT_TRUE(session.Readied(1s)) << "a waiting session gets a turn to say GOAWAY";
  EXPECT_FALSE(watch.Settle(100ms)) << "not before its GOAWAY is out";
  watch.StartTurn(session.fd);
  park(false, false);
  EXPECT_TRUE(session.Readied(1s, 2)) << "nor when it has not yet noticed the stop";
  EXPECT_FALSE(watch.Settle(100ms));
  watch.StartTurn(session.fd);
  park(true, true);
  EXPECT_FALSE(watch.Settle(100ms)) << "a request on it holds the stop";
  watch.Poke(session.fd);
  ASSERT_TRUE(session.Readied(1s, 3));
  watch.StartTurn(session.fd);
  park(false, true);
  EXPECT_TRUE(watch.Settle(100ms));
  watch.Drain();
  EXPECT_TRUE(watch.Settle(50ms)) << "a second drain does not take its GOAWAY back";
  EXPECT_EQ(session.readied, 3);
  watch.EndAll();
  EXPECT_TRUE(session.ClientSeesEnd(100ms));
}

// An HTTP/2 connection waits without a worker and is handed on when its
// bytes arrive, its session's next limit comes, or its handlers poke it;
// a poke during its turn gives it another turn right after.
TEST(ConnectionWatch, HandsAnHttp2ConnectionOnForBytesLimitsAndPokes) {
  ConnectionWatch watch(kShort);
  Connection session(watch, kPeer);
  watch.Start(session.fd);
  watch.StartTurn(session.fd);
  auto park = [&](std::chrono::milliseconds limit) { session.ParkSession(watch, limit); };
  park(10s);
  EXPECT_FALSE(session.Readied(300ms)) << "past the head's time, a session is not ended by the watch";
  EXPECT_FALSE(session.ClientSeesEnd(0ms));
  session.Send();
  ASSERT_TRUE(session.Readied(1s, 1)) << "bytes";
  watch.StartTurn(session.fd);
  char byte;
  ASSERT_EQ(::recv(session.fd, &byte, 1, 0), 1);
  park(100ms);
  EXPECT_FALSE(session.Readied(50ms, 2));
  EXPECT_TRUE(session.Readied(1s, 2)) << "its next limit";
  watch.StartTurn(session.fd);
  park(10s);
  watch.Poke(session.fd);
  EXPECT_TRUE(session.Readied(1s, 3)) << "a poke";
  watch.StartTurn(session.fd);
  watch.Poke(session.fd);
  park(10s);
  EXPECT_TRUE(session.Readied(1s, 4)) << "a poke during its turn";
  watch.StartTurn(session.fd);
  watch.Forget();
  EXPECT_TRUE(session.ClientSeesEnd(100ms));
}

// A connection holds no worker until bytes arrive, neither when new nor
// between requests; one that stays quiet is closed without one.
TEST(ConnectionWatch, HandsAConnectionOnOnlyWhenItsBytesArrive) {
  ConnectionWatch watch(kShort);
  Connection connection(watch, kPeer);
  ASSERT_TRUE(connection.admitted);
  EXPECT_FALSE(connection.Readied(100ms)) << "nothing sent yet";
  connection.Send();
  ASSERT_TRUE(connection.Readied(1s));
  watch.Start(connection.fd);
  char byte;
  ASSERT_EQ(::recv(connection.fd, &byte, 1, 0), 1);
  watch.HeadRead();
  watch.Park([&connection] { ++connection.readied; });
  EXPECT_FALSE(connection.Readied(100ms, 2)) << "an answered connection waits without a worker";
  connection.Send();
  ASSERT_TRUE(connection.Readied(1s, 2)) << "its next request takes one";
  watch.Start(connection.fd);
  ASSERT_EQ(::recv(connection.fd, &byte, 1, 0), 1);
  watch.HeadRead();
  watch.Park([] {});
  EXPECT_TRUE(connection.ClientSeesEnd(1s)) << "past the idle time it is closed";
  EXPECT_EQ(ConnectionWatch::OpenConnections(), 0u);

  Connection quiet(watch, kOtherPeer);
  EXPECT_TRUE(quiet.ClientSeesEnd(1s)) << "a new connection that sends nothing is closed after the head's time";
}

// Past a second into a head or a body, bytes must keep arriving at the
// minimum rate; a client below it has reading ended and is known as slow.
TEST(ConnectionWatch, EndsAHeadBodyOrAnswerBelowTheMinimumRate) {
  enum class Phase { kHead, kBody, kAnswer };
  struct Case {
    const char* what;
    Phase phase;
    int bytes_per_tick;  // every 20 ms
    bool ended;
  };
  const Case cases[] = {
      {"a head that stops", Phase::kHead, 0, true},
      {"a head trickling below the rate", Phase::kHead, 1, true},
      {"a head arriving fast enough", Phase::kHead, 10, false},
      {"a body that stops", Phase::kBody, 0, true},
      {"a body arriving fast enough", Phase::kBody, 10, false},
      {"an answer not taken", Phase::kAnswer, 0, true},
      {"an answer taken fast enough", Phase::kAnswer, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WatchLimits limits = kShort;
    limits.head = limits.body_base = 5s;
    ConnectionWatch watch(limits);
    Connection connection(watch, kPeer);
    auto bytes = std::make_shared<ConnectionBytes>();
    watch.Start(connection.fd);
    watch.Counting(bytes);
    if (c.phase != Phase::kHead) watch.HeadRead();
    if (c.phase == Phase::kBody) watch.ReadingBody(100000);
    if (c.phase == Phase::kAnswer) watch.Answering();
    bool ended = false;
    for (int tick = 0; tick < 40 && !ended; ++tick) {
      (c.phase == Phase::kAnswer ? bytes->sent : bytes->received) += static_cast<uint64_t>(c.bytes_per_tick);
      ended = connection.ReadingEnds(20ms);
    }
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(watch.TooSlow(), c.ended);
    watch.Forget();
  }
}

// One address has only its share of connections holding a worker, all
// addresses together theirs; the next waits, without a worker and without
// its head's time running, until one of them is through. An address that
// holds none always has room.
TEST(ConnectionWatch, AddressesHoldTheirShareOfWorkers) {
  WatchLimits limits = kShort;
  limits.phase_per_address = 1;
  limits.phase_total = 1;
  ConnectionWatch watch(limits);
  Connection first(watch, kPeer);
  Connection second(watch, kPeer);
  Connection other(watch, kOtherPeer);
  first.Send();
  ASSERT_TRUE(first.Readied(1s));
  watch.Start(first.fd);
  char byte;
  ASSERT_EQ(::recv(first.fd, &byte, 1, 0), 1);
  watch.HeadRead();
  second.Send();
  other.Send();
  EXPECT_TRUE(other.Readied(1s)) << "an address that holds none has room past the total";
  std::thread([&] {
    watch.Start(other.fd);
    watch.HeadRead();
  }).join();
  EXPECT_FALSE(second.Readied(400ms)) << "the address's share is taken, while its request runs";
  EXPECT_FALSE(second.ClientSeesEnd(0ms)) << "waiting past the head's time, it is not dropped";
  watch.Park([] {});
  EXPECT_TRUE(second.Readied(1s)) << "its request is through: the next one goes on";
  watch.Start(second.fd);
  EXPECT_FALSE(second.ReadingEnds(100ms)) << "its head's time begins now";
  EXPECT_TRUE(second.ReadingEnds(300ms));
  watch.Forget();
}

TEST(ConnectionWatch, FreshAddressesBeginPastTheTotalOnlyWithinTheReserve) {
  WatchLimits limits = kShort;
  limits.phase_per_address = 1;
  limits.phase_total = 1;
  limits.phase_fresh = 1;
  ConnectionWatch watch(limits);
  Connection first(watch, kPeer);
  Connection fresh(watch, kOtherPeer);
  Connection another(watch, *IpAddress::Parse("192.0.2.3"));
  const auto begin = [&watch](Connection& connection) {
    std::thread([&] {
      watch.Start(connection.fd);
      char byte;
      ASSERT_EQ(::recv(connection.fd, &byte, 1, 0), 1);
      watch.HeadRead();
    }).join();
  };
  first.Send();
  ASSERT_TRUE(first.Readied(1s));
  begin(first);
  fresh.Send();
  ASSERT_TRUE(fresh.Readied(1s)) << "within the reserve";
  begin(fresh);
  another.Send();
  EXPECT_FALSE(another.Readied(400ms)) << "the total and the reserve are taken: a fresh address waits too";
  std::thread([&] {
    watch.Start(fresh.fd);
    watch.Park([] {});
  }).join();
  EXPECT_TRUE(another.Readied(1s)) << "a phase is through: the waiting one goes on";
  std::thread([&] {
    watch.Start(first.fd);
    watch.Forget();
  }).join();
}

// When the process has no room for another connection, the one idle
// longest is closed for it; with none idle, the new one is refused.
TEST(ConnectionWatch, ClosesTheLongestIdleConnectionForANewOne) {
  WatchLimits limits = kShort;
  limits.max_connections = 2;
  limits.head = limits.idle = 5s;
  ConnectionWatch watch(limits);
  Connection oldest(watch, kPeer);
  std::this_thread::sleep_for(20ms);
  Connection busy(watch, kOtherPeer);
  watch.Start(busy.fd);
  watch.HeadRead();
  Connection newest(watch, *IpAddress::Parse("192.0.2.3"));
  EXPECT_TRUE(newest.admitted);
  EXPECT_TRUE(oldest.ClientSeesEnd(1s)) << "the idle one made room";
  watch.Forget();
  Connection later(watch, *IpAddress::Parse("192.0.2.4"));
  EXPECT_TRUE(later.admitted) << "a place was free";
  for (Connection* running : {&newest, &later}) {
    std::thread([&watch, running] {
      watch.Start(running->fd);
      watch.HeadRead();
    }).join();
  }
  Connection refused(watch, *IpAddress::Parse("192.0.2.5"));
  EXPECT_FALSE(refused.admitted) << "no idle connection to close";
}

}  // namespace
}  // namespace corvatel::web
