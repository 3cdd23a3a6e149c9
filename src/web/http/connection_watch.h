// The open connections of one listener and the time each may take for what
// it is doing: the bound on connections from one address, the deadlines on
// a request's head and body, and the drain when the listener stops.
//
// The library reads a request with a time-out on each read, so a client
// that sends one byte now and then holds a worker for as long as it likes.
// Here each connection has a deadline for the whole of what it is waiting
// for; a thread of the watch ends reading on a connection whose deadline
// has passed, which wakes the worker blocked on it and frees it.
//
// A connection goes through these states:
//
//   queued   accepted, waiting for a worker
//   head     a worker reads the request line and headers (after a TLS
//            handshake, on a TLS listener): the head deadline
//   busy     the request runs and its answer is written; no deadline, but
//            its body, while being read, has a deadline of its own
//   stream   the answer is a stream that runs until the page goes away
//   idle     answered, waiting for the next request on the connection
//   session  an HTTP/2 connection without a request in progress; the
//            session keeps its own time limits (preface, headers, idle),
//            and is busy while a request on it is
//
// The watch holds a descriptor of its own for each connection (the library
// gets a copy), so that a descriptor it acts on is never one the process
// has since reused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/address.h"

namespace corvatel::web {

struct WatchLimits {
  // Open connections from one peer address; past it a new one is closed
  // at once. A browser opens six or so, and an office's administrators
  // may share one address behind NAT; one address still takes at most a
  // quarter of a listener's workers.
  size_t per_address = 64;
  // From acceptance to the end of the request head.
  std::chrono::milliseconds head{3000};
  // A connection that waited for a worker past `head` still gets this long
  // once a worker takes it: a client that sent its whole request is served,
  // one that trickles is not.
  std::chrono::milliseconds late_head{1000};
  // An answered connection waits this long for the next request, and then
  // `head` for its head. The next head is taken to begin when data arrives
  // after the answer, which is looked for this often.
  std::chrono::milliseconds idle{10000};
  std::chrono::milliseconds idle_poll{100};
  // A body of n bytes may take `body_base` plus n at `body_rate` bytes a
  // second.
  std::chrono::milliseconds body_base{10000};
  size_t body_rate = 32u << 10;
};

class ConnectionWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectionWatch(WatchLimits limits = {});
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  struct Admitted {
    int own;      // the watch's descriptor, which names the connection
    int library;  // a copy for the library, which closes it when done
  };

  // Takes `fd`, just accepted from `peer`; none when the peer holds its
  // limit already, the watch is draining or no copy could be made (`fd` is
  // then closed). An `unlimited` peer (a trusted proxy, which carries many
  // clients) has no limit.
  std::optional<Admitted> Admit(int fd, const IpAddress& peer, bool unlimited);

  // Called on the worker that serves the connection `own`, around its
  // whole life; the calls below act on this thread's connection. Forget()
  // closes the watch's descriptor, once the library is done with its copy.
  void Start(int own);
  void Forget();

  // The head has been read: true when the request may run, false when it
  // arrived after Drain() (it is to be refused).
  bool HeadRead();
  // A body of up to `bytes` is about to be read, and has been.
  void ReadingBody(size_t bytes);
  void BodyDone();
  void Streaming();
  void Answered();
  // This thread's connection speaks HTTP/2: `busy` while a request on it
  // runs or its answer is written (streamed answers aside), else between
  // requests, where the session's own time limits hold. While draining it
  // counts as busy too until it has said GOAWAY (`goaway_sent`), so that
  // Settle() does not end it before its clients learn to go elsewhere.
  void Http2(bool busy, bool goaway_sent);
  // The next request's head is at hand already (it came in with the last
  // one): it has the head's time from now.
  void NextHead();
  // This thread's connection ends once the answer being written has gone
  // out: the next request on it would not be read in step (a body was left
  // unread).
  void EndAfterAnswer();
  bool EndsAfterAnswer() const;

  // From now on every request whose head is read is refused, and no
  // connection is admitted; an HTTP/2 connection is waited for until it
  // has said GOAWAY.
  void Drain();
  bool draining() const;
  // Waits until no connection is queued, reading its head or busy, at
  // most `grace`; true when none is.
  bool Settle(std::chrono::milliseconds grace);
  // Ends reading and writing on every connection: a worker blocked on
  // either returns, and the library closes its copy.
  void EndAll();

 private:
  enum class State { kQueued, kHead, kBusy, kStream, kIdle, kSession };
  struct Connection {
    IpAddress peer;
    bool unlimited = false;
    State state = State::kQueued;
    Clock::time_point admitted;
    Clock::time_point answered;
    std::optional<Clock::time_point> deadline;
    bool goaway_sent = false;  // HTTP/2
    bool ends_after_answer = false;
  };

  void Set(State state, std::optional<Clock::time_point> deadline);
  void Changed();                     // mu_ held
  void Wake(Clock::time_point when);  // mu_ held
  void Watch();
  bool Pending() const;  // mu_ held

  const WatchLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a deadline or state changed
  // All guarded by mu_.
  uint64_t changes_ = 0;
  // When the watcher will look next by itself; none while it sleeps until
  // woken.
  std::optional<Clock::time_point> wake_at_;
  std::map<int, Connection> connections_;  // by the watch's own descriptor
  std::map<IpAddress::Bytes, size_t> per_address_;
  bool draining_ = false;
  bool ending_ = false;
  std::thread watcher_;
};

}  // namespace corvatel::web
