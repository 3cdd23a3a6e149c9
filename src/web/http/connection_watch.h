// The open connections of one listener and what each may hold: the bound
// on connections from one address and on all of them, the deadlines and
// the minimum rate of a request's head and body, the share of workers one
// address may hold while its requests arrive, and the drain when the
// listener stops.
//
// A connection holds a worker only while a request of it is at hand. A
// new connection, and a kept-alive one between requests, waits in the
// watch's poll set (one thread watches them all); once bytes arrive, the
// watch hands it to a worker through the `ready` call it was given. When
// the process runs short of connections, the one idle longest is closed
// for a new one, so a new client is always served.
//
// The library reads a request with a time-out on each read, so a client
// that sends one byte now and then holds a worker for as long as it likes.
// Here each connection has a deadline for the whole of what it is waiting
// for, and from a second into its head or body a floor on the rate at
// which bytes arrive; the watch ends reading on a connection that misses
// either, which wakes the worker blocked on it and frees it.
//
// A connection goes through these states:
//
//   waiting  accepted, nothing received yet: in the poll set, no worker
//   ready    bytes arrived, but its address holds its share of workers
//            in the head and body phase: it waits for room
//   queued   handed to a worker, which has not begun yet
//   head     a worker reads the request line and headers (after a TLS
//            handshake, on a TLS listener): the head deadline
//   busy     the request runs and its answer is written; no deadline
//   body     the request's body is read: a deadline of its own
//   stream   the answer is a stream that runs until the page goes away
//   idle     answered, waiting for the next request: in the poll set, no
//            worker
//   session  an HTTP/2 connection without a request in progress; the
//            session keeps its own time limits (preface, headers, idle),
//            and is busy while a request on it is
//
// The connection's descriptor is closed by the watch alone (Forget(), or
// the watch ending a connection that waits), under its lock, so that a
// descriptor it acts on is never one the process has since reused.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/address.h"

namespace corvatel::web {

struct WatchLimits {
  // Open connections from one peer address; past it a new one is closed
  // at once. A browser opens six or so, and an office's administrators
  // may share one address behind NAT; one address still takes at most a
  // quarter of a listener's workers.
  size_t per_address = 64;
  // Connections of one address that may be in their head or body phase
  // (or handed to a worker for it) at once; the others wait in the poll
  // set until one is through. A browser sends six or so at a time.
  size_t phase_per_address = 16;
  // Open connections of the whole process, every listener's together;
  // none is the room the open-file limit leaves (see descriptor_limit.h).
  std::optional<size_t> max_connections;
  // From acceptance to the end of the request head.
  std::chrono::milliseconds head{3000};
  // A connection that waited for a worker past `head` still gets this long
  // once a worker takes it: a client that sent its whole request is served,
  // one that trickles is not.
  std::chrono::milliseconds late_head{1000};
  // An answered connection waits this long for the next request, and then
  // `head` for its head, from its first byte.
  std::chrono::milliseconds idle{10000};
  // A body of n bytes may take `body_base` plus n at `body_rate` bytes a
  // second.
  std::chrono::milliseconds body_base{10000};
  size_t body_rate = 32u << 10;
  // After `rate_grace` into a head or a body, at least `min_rate` bytes a
  // second on average must have arrived; a client below it is answered
  // 408 and its connection ends.
  std::chrono::milliseconds rate_grace{1000};
  size_t min_rate = 1024;
};

class ConnectionWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Hands a connection whose bytes have arrived to a worker; runs on the
  // watch's thread, so it must not block.
  using Ready = std::function<void()>;

  explicit ConnectionWatch(WatchLimits limits = {});
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // Takes `fd`, just accepted from `peer`, into the poll set; `ready` runs
  // once bytes arrive on it. False, and `fd` closed, when the peer holds
  // its limit already, the watch is draining, or the process has no room
  // left and no idle connection to close for it. An `unlimited` peer (a
  // trusted proxy, which carries many clients) has no limit of its own.
  bool Admit(int fd, const IpAddress& peer, bool unlimited, Ready ready);

  // Called on the worker that serves the connection `fd` once its `ready`
  // ran, and before it lets go of it (Forget or Park); the calls below act
  // on this thread's connection. Forget() closes the descriptor.
  void Start(int fd);
  void Forget();
  // This thread's connection waits for its next request in the poll set,
  // at most the idle time; `ready` runs when bytes arrive. The worker lets
  // go of it and must not touch it any more.
  void Park(Ready ready);

  // The bytes received on this thread's connection so far, counted by its
  // reader: the minimum rate is measured on it. It must outlive the
  // connection's time with the watch.
  void Counting(const std::atomic<uint64_t>& received);
  // The head has been read: true when the request may run, false when it
  // arrived after Drain() (it is to be refused).
  bool HeadRead();
  // A body of up to `bytes` is about to be read, and has been.
  void ReadingBody(size_t bytes);
  void BodyDone();
  void Streaming();
  // This thread's connection speaks HTTP/2: `busy` while a request on it
  // runs or its answer is written (streamed answers aside), else between
  // requests, where the session's own time limits hold. While draining it
  // counts as busy too until it has said GOAWAY (`goaway_sent`), so that
  // Settle() does not end it before its clients learn to go elsewhere.
  void Http2(bool busy, bool goaway_sent);
  // The next request's head is at hand (it came in with the last one, or
  // soon after): it has the head's time from now.
  void NextHead();
  // This thread's connection ends once the answer being written has gone
  // out: the next request on it would not be read in step (a body was left
  // unread).
  void EndAfterAnswer();
  bool EndsAfterAnswer() const;
  // Whether reading on this thread's connection was ended because its
  // head or body arrived below the minimum rate (it is answered 408).
  bool TooSlow() const;

  // From now on every request whose head is read is refused, and no
  // connection is admitted; an HTTP/2 connection is waited for until it
  // has said GOAWAY.
  void Drain();
  bool draining() const;
  // Waits until no connection has a request at hand (received, queued,
  // reading its head or body, or busy), at most `grace`; true when none
  // has.
  bool Settle(std::chrono::milliseconds grace);
  // Closes every connection waiting in the poll set and ends reading and
  // writing on the others: a worker blocked on either returns.
  void EndAll();

  // Open connections of the process, every listener's together.
  static size_t OpenConnections();

 private:
  enum class State { kWaiting, kReady, kQueued, kHead, kBusy, kBody, kStream, kIdle, kSession };
  struct Connection {
    IpAddress peer;
    bool unlimited = false;
    State state = State::kWaiting;
    Clock::time_point admitted;
    Clock::time_point since;  // of the current state
    std::optional<Clock::time_point> deadline;
    Ready ready;  // while waiting, ready or idle
    const std::atomic<uint64_t>* received = nullptr;
    uint64_t phase_received = 0;  // at `since`, for the minimum rate
    bool too_slow = false;
    bool goaway_sent = false;  // HTTP/2
    bool ends_after_answer = false;
  };
  struct Address {
    size_t open = 0;
    size_t in_phase = 0;  // queued, head or body
  };
  // What the watch's thread does once its lock is let go.
  struct Released {
    std::vector<Ready> dispatched;
    std::vector<Ready> dropped;
    std::vector<int> closed;  // after `dropped`, which may still use them
    void Run();
  };

  void SetState(Connection& connection, State state);        // mu_ held
  void Release(std::map<int, Connection>::iterator it, Released& released);  // mu_ held
  bool HasRoom(const Connection& connection) const;           // mu_ held
  bool EvictIdle(Released& released);                         // mu_ held
  void Set(State state, std::optional<Clock::time_point> deadline);
  void Changed();                     // mu_ held
  void Wake(Clock::time_point when);  // mu_ held
  void Arm(int fd);                   // mu_ held
  void Watch();
  std::optional<Clock::time_point> Look(Clock::time_point now, Released& released);  // mu_ held
  bool Pending() const;  // mu_ held

  const WatchLimits limits_;
  const int poll_fd_;
  const int wake_fd_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a state changed (Settle waits on it)
  // All guarded by mu_.
  // When the watcher will look next by itself; none while it sleeps until
  // woken.
  std::optional<Clock::time_point> wake_at_;
  std::map<int, Connection> connections_;  // by descriptor
  std::map<IpAddress::Bytes, Address> per_address_;
  bool draining_ = false;
  bool ending_ = false;
  std::thread watcher_;
};

}  // namespace corvatel::web
