// One HTTP/2 connection's protocol state, spoken by nghttp2: the frames
// read from the peer go in through Receive(), the frames to write come out
// of Send(), and each request is served by the listener's own chain (the
// same Router and handlers as HTTP/1.1) on a worker of the listener's
// shared pool, so that a slow answer or an event stream does not hold up
// the connection's other streams, and the connection's handlers count
// within the listener's bound on workers.
//
// The session is driven by one connection turn at a time (Receive, Pump,
// Send, on whichever worker has the connection's turn); handlers only
// touch their stream's state under the session's lock and call `wake` when
// the connection has something to do.
//
// Bounds, so that one client cannot take more than its share: at most
// kMaxConcurrentStreams open streams (a stream beyond them is refused with
// REFUSED_STREAM) and kMaxHandlers running handlers per connection; each
// handler, and then its answer until the peer has taken it, holds a place
// among the listener's (stream_handlers.h), so the answers made for peers
// that do not take them are bounded per address; no handler started while
// the answers the peer is not taking (nothing of them taken for a while)
// hold kHeldAnswerBytes: a large answer being taken, however slowly, leaves
// the other streams served; a header list of at most kMaxHeaderListBytes;
// a request body is taken off the wire only once its route asks for it (the
// stream's flow-control window stays closed until then) and within the
// listener's body budget; the headers of requests waiting for a handler,
// and body bytes a peer sent before it learned of the closed windows,
// within a bound per connection (a stream past it is refused); the
// connection preface and each stream's headers must be complete within a
// few seconds, and a body that stops arriving, or arrives below the
// listener's pace for bodies (Http2Service::pace), is answered 408; a
// stream's place is given back once its answer has gone out whole, whether
// or not the peer goes on sending, or ends, its half; control
// frames (PING, SETTINGS, RST_STREAM, PRIORITY, empty DATA) beyond a steady
// rate end the connection; an answer that cannot be written for a while (a
// window held at zero) ends it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/context.h"
#include "web/http/body_budget.h"
#include "web/http/connection_watch.h"
#include "web/http/stream_handlers.h"

namespace corvatel::web {

inline constexpr uint32_t kMaxConcurrentStreams = 100;
inline constexpr size_t kMaxHandlers = 16;
inline constexpr size_t kHeldAnswerBytes = 256u << 10;
inline constexpr size_t kMaxHeaderListBytes = 32u << 10;

// What serves the requests of HTTP/2 connections.
struct Http2Service {
  // Fills in the client address from the peer and the forwarding headers,
  // runs the chain and returns its answer; never throws.
  std::function<Response(Request&)> serve;
  BodyBudget* budget = nullptr;
  // Runs a handler of a stream from `peer_address` on a worker of the
  // listener, with a place it holds until the stream's answer has been
  // taken (see stream_handlers.h).
  std::function<void(const std::string& peer_address, StreamHandlers::Handler handler)> run;
  // The pace a request body must keep, the same as over HTTP/1.1: within
  // its allowance for its length, and after the grace at the minimum rate.
  WatchLimits pace;
};

// The two ends of the connection, in written form.
struct ConnectionEnds {
  std::string peer_address;
  int peer_port = 0;
  std::string local_address;
};

class Http2Session {
 public:
  using Clock = std::chrono::steady_clock;

  // `wake` is called from handlers when Pump() has work. With `threaded`
  // false, handlers run inline in Receive() (for the fuzz
  // target: such a handler must not read a body or stream an answer).
  Http2Session(Http2Service service, ConnectionEnds ends, std::function<void()> wake, bool threaded = true);
  // Ends every stream and waits for the handlers running on a worker.
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Feeds bytes read from the peer; false when the connection must end
  // (a protocol error or a flood; the GOAWAY is queued for Send()).
  bool Receive(std::string_view bytes);
  // Hands the handlers' progress to the protocol (answers, body windows,
  // waiting requests) and checks the connection's time limits; false when
  // the connection must end now (the GOAWAY is queued for Send()).
  bool Pump(Clock::time_point now);
  // Appends the frames ready to go out to `out`, up to about `room` bytes.
  bool Send(std::string& out, size_t room);
  // Whether neither side has anything more to say.
  bool Done() const;
  // When Pump() is next due for the connection's time limits, from `now`.
  Clock::time_point NextLimit(Clock::time_point now) const;
  // Stops taking new streams: a GOAWAY naming the last stream begun is
  // queued for Send(); the begun ones go on, and Done() holds once they
  // are over.
  void GoAway();
  // Whether a request is in progress: its headers or body arriving, its
  // handler running or its answer being written. A streamed answer (which
  // runs until the page goes away) does not count.
  bool Busy() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvatel::web
