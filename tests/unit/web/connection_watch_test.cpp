#include "web/http/connection_watch.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace corvatel::web {
namespace {

using namespace std::chrono_literals;

constexpr WatchLimits kShort{.per_address = 2,
                             .head = 200ms,
                             .late_head = 100ms,
                             .idle = 300ms,
                             .idle_poll = 50ms,
                             .body_base = 200ms,
                             .body_rate = 1000};

const IpAddress kPeer = *IpAddress::Parse("192.0.2.1");
const IpAddress kOtherPeer = *IpAddress::Parse("192.0.2.2");

// One end of a socket pair stands for an accepted connection; the library's
// copy reads end-of-file once the watch has ended reading on it.
struct Connection {
  int client = -1;
  std::optional<ConnectionWatch::Admitted> admitted;

  Connection(ConnectionWatch& watch, const IpAddress& peer, bool unlimited = false) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return;
    client = ends[1];
    admitted = watch.Admit(ends[0], peer, unlimited);
  }
  ~Connection() {
    if (admitted) ::close(admitted->library);
    if (client >= 0) ::close(client);
  }

  // Whether reading on the library's copy ends within `within`.
  bool ReadingEnds(std::chrono::milliseconds within) const {
    pollfd wanted{admitted->library, POLLIN, 0};
    if (::poll(&wanted, 1, static_cast<int>(within.count())) != 1) return false;
    char byte;
    return ::recv(admitted->library, &byte, 1, MSG_DONTWAIT) == 0;
  }
};

TEST(ConnectionWatch, EndsReadingWhenWhatItWaitsForIsLate) {
  struct Case {
    const char* what;
    void (*step)(ConnectionWatch&);   // after Start(), on the worker
    std::chrono::milliseconds kept;   // reading goes on at least this long
    std::chrono::milliseconds ended;  // and has ended by then
  };
  const Case cases[] = {
      {"a head that does not arrive", [](ConnectionWatch&) {}, 150ms, 400ms},
      {"a running request has no deadline", [](ConnectionWatch& w) { w.HeadRead(); }, 700ms, 0ms},
      {"a body of 300 bytes gets 200 ms plus 300 ms",
       [](ConnectionWatch& w) {
         w.HeadRead();
         w.ReadingBody(300);
       },
       400ms, 800ms},
      {"a body read whole leaves the request running",
       [](ConnectionWatch& w) {
         w.HeadRead();
         w.ReadingBody(300);
         w.BodyDone();
       },
       700ms, 0ms},
      {"an answered connection waits for the idle time and a head",
       [](ConnectionWatch& w) {
         w.HeadRead();
         w.Answered();
       },
       400ms, 800ms},
      {"a stream runs on", [](ConnectionWatch& w) { w.Streaming(); }, 700ms, 0ms},
      {"an HTTP/2 connection keeps to its session's limits alone", [](ConnectionWatch& w) { w.Http2(false, false); },
       700ms, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionWatch watch(kShort);
    Connection connection(watch, kPeer);
    ASSERT_TRUE(connection.admitted);
    watch.Start(connection.admitted->own);
    c.step(watch);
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
  std::this_thread::sleep_for(300ms);
  watch.Start(connection.admitted->own);
  EXPECT_FALSE(connection.ReadingEnds(50ms));
  EXPECT_TRUE(connection.ReadingEnds(300ms));
  watch.Forget();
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
    watch.Start(first->admitted->own);
    watch.Forget();
  }).join();
  first.reset();
  Connection again(watch, kPeer);
  EXPECT_TRUE(again.admitted);
}

// A stop refuses what had not begun, waits for what had, and then ends
// every connection.
TEST(ConnectionWatch, DrainsBegunRequestsAndRefusesNewOnes) {
  ConnectionWatch watch(kShort);
  Connection running(watch, kPeer);
  Connection idle(watch, kOtherPeer);
  watch.Start(running.admitted->own);
  ASSERT_TRUE(watch.HeadRead());
  std::thread([&] {
    watch.Start(idle.admitted->own);
    watch.HeadRead();
    watch.Answered();
    watch.Drain();
    // A request that arrives on the kept connection now is refused.
    EXPECT_FALSE(watch.HeadRead());
    watch.Answered();
  }).join();
  EXPECT_FALSE(Connection(watch, *IpAddress::Parse("192.0.2.3")).admitted) << "no connection after the stop";

  EXPECT_FALSE(watch.Settle(100ms)) << "a begun request holds the stop";
  watch.Answered();
  EXPECT_TRUE(watch.Settle(100ms)) << "an idle connection does not";
  watch.EndAll();
  EXPECT_TRUE(running.ReadingEnds(100ms));
  EXPECT_TRUE(idle.ReadingEnds(100ms));
  watch.Forget();
}

// An HTTP/2 connection holds a stop until it has said GOAWAY (also when it
// reports being between requests after the stop began, before it noticed),
// and while a request on it runs; then it is ended with the rest.
TEST(ConnectionWatch, DrainWaitsForAnHttp2ConnectionsGoawayAndRequests) {
  ConnectionWatch watch(kShort);
  Connection session(watch, kPeer);
  watch.Start(session.admitted->own);
  watch.Http2(false, false);
  EXPECT_TRUE(watch.Settle(50ms)) << "between requests it is not waited for";
  watch.Drain();
  EXPECT_FALSE(watch.Settle(100ms)) << "not before its GOAWAY is out";
  watch.Http2(false, false);
  EXPECT_FALSE(watch.Settle(100ms)) << "nor when it has not yet noticed the stop";
  watch.Http2(true, true);
  EXPECT_FALSE(watch.Settle(100ms)) << "a request on it holds the stop";
  watch.Http2(false, true);
  EXPECT_TRUE(watch.Settle(100ms));
  watch.Drain();
  EXPECT_TRUE(watch.Settle(50ms)) << "a second drain does not take its GOAWAY back";
  watch.EndAll();
  EXPECT_TRUE(session.ReadingEnds(100ms));
  watch.Forget();
}

}  // namespace
}  // namespace corvatel::web
