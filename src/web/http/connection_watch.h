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
// which bytes arrive (and into its answer, on the rate at which the client
// takes them); the watch ends reading (or, for an answer, the connection)
// on a connection that misses either, which wakes the worker blocked on it
// and frees it.
//
// Every phase in which a connection holds a worker (its head, body,
// handler and answer) counts toward its address's share, and all
// addresses' phases together toward a share of the workers; an address
// that holds none may begin one past that share, within a fixed reserve,
// so a client of a fresh address is served however many others are slow,
// and any number of fresh addresses still hold no more than the share and
// the reserve. Addresses count by their share (address_share.h): the
// connections of one IPv6 /64 are one address's.
//
// A connection goes through these states:
//
//   waiting  accepted, nothing received yet: in the poll set, no worker
//   ready    bytes arrived, but its address (or all addresses together)
//            holds its share of workers: it waits for room, without a
//            deadline; its head's time begins once it has room
//   queued   handed to a worker, which has not begun yet
//   head     a worker reads the request line and headers (after a TLS
//            handshake, on a TLS listener): the head deadline
//   busy     the request runs; no deadline
//   answer   its answer is written: the minimum rate, on the bytes sent
//   body     the request's body is read: a deadline of its own
//   stream   the answer is a stream that runs until the page goes away
//   idle     answered, waiting for the next request: in the poll set, no
//            worker
//   session  an HTTP/2 connection waiting in the poll set, without a
//            worker, for its peer's bytes, room to write, its session's
//            next time limit or its handlers' progress (Poke)
//   turn     an HTTP/2 connection a worker drives for a moment (queued
//            for one, or on it): what arrived is read, what is ready is
//            written, and it goes back to wait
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
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/address.h"

namespace corvatel::web {

// The bytes a connection's reader has received (after TLS, decrypted) and
// its writer has sent, for the minimum rates. Shared by the connection's
// stream and the watch's entry, so that either may go first.
struct ConnectionBytes {
  std::atomic<uint64_t> received = 0;
  std::atomic<uint64_t> sent = 0;
};

struct WatchLimits {
  // Open connections from one peer address; past it a new one is closed
  // at once. A browser opens six or so, and an office's administrators
  // may share one address behind NAT; one address still takes at most a
  // quarter of a listener's workers.
  size_t per_address = 64;
  // Connections of one address that may hold a worker for their head,
  // body, handler or answer (or be handed to one for it) at once; the
  // others wait in the poll set until one is through. A browser sends six
  // or so at a time.
  size_t phase_per_address = 16;
  // The same for all addresses together; past it only an address that
  // holds none begins one. It leaves part of the listener's workers to
  // those.
  size_t phase_total = 160;
  // How many more an address holding none may begin past `phase_total`:
  // a reserve, so that however many addresses each begin one, the phases
  // stay bounded; past it a fresh address waits for room as others do.
  size_t phase_fresh = 16;
  // Open connections of the whole process, every listener's together;
  // none is the room the open-file limit leaves (see descriptor_limit.h).
  std::optional<size_t> max_connections;
  // From acceptance (for one that waited for room, from its worker taking
  // it) to the end of the request head.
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
  // 408 and its connection ends. An answer must be taken at that rate too
  // from `answer_grace` into it: a client may pause now and then, but one
  // that does not read ends.
  std::chrono::milliseconds rate_grace{1000};
  size_t min_rate = 1024;
  std::chrono::milliseconds answer_grace{10000};

  // The time a body of `bytes` may take.
  std::chrono::milliseconds BodyAllowance(size_t bytes) const;
  // How long into a phase its next byte may come once `got` have: not
  // before `grace`, and then at `min_rate` a second on average.
  std::chrono::milliseconds NextByteWithin(uint64_t got, std::chrono::milliseconds grace) const;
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
  // ran, and before it lets go of it (Forget, Park or ParkSession); the
  // calls below act on this thread's connection. Forget() closes the
  // descriptor. StartTurn() instead for an HTTP/2 connection's turn.
  void Start(int fd);
  void StartTurn(int fd);
  void Forget();
  // This thread's connection waits for its next request in the poll set,
  // at most the idle time; `ready` runs when bytes arrive. The worker lets
  // go of it and must not touch it any more.
  void Park(Ready ready);

  // The bytes received and sent on this thread's connection so far,
  // counted by its stream: the minimum rates are measured on them.
  void Counting(std::shared_ptr<const ConnectionBytes> bytes);
  // The head has been read: true when the request may run, false when it
  // arrived after Drain() (it is to be refused).
  bool HeadRead();
  // A body of up to `bytes` is about to be read, and has been.
  void ReadingBody(size_t bytes);
  void BodyDone();
  // The answer of the running request begins to go out.
  void Answering();
  void Streaming();
  // This thread's HTTP/2 connection waits in the poll set, without a
  // worker, until its socket is readable (or writable, with `write`),
  // `deadline` (its session's next time limit) has come, or Poke() is
  // called for it; then `ready` runs. `busy` while a request on it runs or
  // its answer is written (streamed answers aside). While draining it
  // counts as busy too until it has said GOAWAY (`goaway_sent`), so that
  // Settle() does not end it before its clients learn to go elsewhere.
  void ParkSession(Ready ready, bool write, Clock::time_point deadline, bool busy, bool goaway_sent);
  // The HTTP/2 connection `fd` has work from its handlers: a waiting one
  // gets its turn now; one having its turn has another right after it.
  // Thread-safe; nothing for a connection in another state.
  void Poke(int fd);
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

  const WatchLimits& limits() const { return limits_; }

 private:
  enum class State { kWaiting, kReady, kQueued, kHead, kBusy, kAnswer, kBody, kStream, kIdle, kSession, kTurn };
  struct Connection {
    IpAddress::Bytes share;  // of the peer's address
    bool unlimited = false;
    State state = State::kWaiting;
    Clock::time_point admitted;
    Clock::time_point since;  // of the current state
    std::optional<Clock::time_point> deadline;
    Ready ready;  // while waiting, ready or idle
    std::shared_ptr<const ConnectionBytes> bytes;
    uint64_t phase_bytes = 0;  // received (sent, in the answer) at `since`, for the minimum rate
    bool too_slow = false;
    bool busy = false;         // HTTP/2: a request on it is in progress
    bool goaway_sent = false;  // HTTP/2
    bool poked = false;        // HTTP/2: work arrived during its turn
    bool ends_after_answer = false;
  };
  struct Address {
    size_t open = 0;
    size_t in_phase = 0;  // queued, head, body, busy or answer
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
  void Dispatch(Connection& connection, Released& released);  // mu_ held
  void Changed();                     // mu_ held
  void Wake(Clock::time_point when);  // mu_ held
  void Arm(int fd, bool write);       // mu_ held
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
  std::map<IpAddress::Bytes, Address> per_address_;  // by address share
  size_t in_phase_ = 0;          // of every address together
  size_t waiting_for_room_ = 0;  // connections ready
  bool draining_ = false;
  bool ending_ = false;
  std::thread watcher_;
};

}  // namespace corvatel::web
