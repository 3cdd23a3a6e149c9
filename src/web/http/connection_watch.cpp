#include "web/http/connection_watch.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "web/core/address_share.h"
#include "web/http/descriptor_limit.h"

namespace corvatel::web {

namespace {

// The connection the calling worker serves, -1 when none: the library's
// callbacks run on that worker but say nothing of the socket.
thread_local int current = -1;

// Connections open in the process, every listener's watch together: they
// share the open-file limit.
std::atomic<size_t> open_connections = 0;

// The watcher looks at its connections at least this often. A state change
// that sets a later deadline then need not wake it: it learns of the
// deadline at its next look, which spares a wake-up for each request of a
// kept-alive connection.
constexpr auto kLongestSleep = std::chrono::seconds(1);

// A head or body found late while what its client sent waits unread is
// looked at again after this pause.
constexpr auto kUnreadRecheck = std::chrono::milliseconds(100);

// Whether bytes the client sent wait on `fd`, not yet read by the worker:
// then the panel's worker, not the client, is late (a loaded machine, a
// worker started late), and a request whose head and body arrived whole is
// not cut off for it. A client that trickles has every byte it sent read
// at once by the worker blocked on it.
bool UnreadBytesWait(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

}  // namespace

ConnectionWatch::ConnectionWatch(WatchLimits limits)
    : limits_(limits),
      poll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      watcher_([this] { Watch(); }) {}

ConnectionWatch::~ConnectionWatch() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    Changed();
  }
  watcher_.join();
  Released released;
  for (auto& [fd, connection] : connections_) {
    released.dropped.push_back(std::move(connection.ready));
    released.closed.push_back(fd);
  }
  open_connections -= connections_.size();
  connections_.clear();
  released.Run();
  ::close(wake_fd_);
  ::close(poll_fd_);
}

size_t ConnectionWatch::OpenConnections() { return open_connections; }

void ConnectionWatch::Released::Run() {
  for (Ready& ready : dispatched) ready();
  dropped.clear();
  for (int fd : closed) ::close(fd);
}

void ConnectionWatch::Changed() {
  changed_.notify_all();
  const uint64_t one = 1;
  static_cast<void>(::write(wake_fd_, &one, sizeof one));
}

// Every state change would wake the watcher many thousand times a second
// under load; it is woken only when it would otherwise sleep past `when`,
// and while draining, when Settle() waits for each change.
void ConnectionWatch::Wake(Clock::time_point when) {
  if (draining_ || !wake_at_ || when < *wake_at_) {
    Changed();
  } else {
    changed_.notify_all();
  }
}

void ConnectionWatch::Arm(int fd, bool write) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT | (write ? EPOLLOUT : 0u);
  event.data.fd = fd;
  if (::epoll_ctl(poll_fd_, EPOLL_CTL_MOD, fd, &event) != 0) ::epoll_ctl(poll_fd_, EPOLL_CTL_ADD, fd, &event);
}

// Every phase in which the connection holds a worker, and the hand-over to
// a worker for one, counts toward the address's share and the total; an
// HTTP/2 connection's turn does not (it reads and writes what is at hand
// without waiting, and its handlers have shares of their own).
void ConnectionWatch::SetState(Connection& connection, State state) {
  auto in_phase = [](State s) {
    return s == State::kQueued || s == State::kHead || s == State::kBody || s == State::kBusy || s == State::kAnswer;
  };
  if (!connection.unlimited && in_phase(connection.state) != in_phase(state)) {
    Address& address = per_address_[connection.share];
    if (in_phase(state)) {
      ++address.in_phase;
      ++in_phase_;
    } else if (address.in_phase > 0) {
      --address.in_phase;
      --in_phase_;
      // A connection waiting for the room is looked at again; the watcher
      // is not woken for nothing on every request.
      if (waiting_for_room_ > 0 || draining_) {
        Changed();
      } else {
        changed_.notify_all();
      }
    }
  }
  waiting_for_room_ += (state == State::kReady ? 1 : 0) - (connection.state == State::kReady ? 1 : 0);
  connection.state = state;
  connection.since = Clock::now();
  if (connection.bytes) {
    connection.phase_bytes = state == State::kAnswer ? connection.bytes->sent.load() : connection.bytes->received.load();
  }
}

bool ConnectionWatch::HasRoom(const Connection& connection) const {
  if (connection.unlimited) return true;
  auto it = per_address_.find(connection.share);
  const size_t held = it == per_address_.end() ? 0 : it->second.in_phase;
  if (held >= limits_.phase_per_address) return false;
  return in_phase_ < limits_.phase_total + (held == 0 ? limits_.phase_fresh : 0);
}

// Hands the connection to a worker through its `ready` once the lock is
// let go: an HTTP/2 connection for a turn, any other for its request.
void ConnectionWatch::Dispatch(Connection& connection, Released& released) {
  released.dispatched.push_back(std::move(connection.ready));
  SetState(connection, connection.state == State::kSession ? State::kTurn : State::kQueued);
}

// Forgets the connection `it`; its `ready` is dropped and its descriptor
// closed once the lock is let go.
void ConnectionWatch::Release(std::map<int, Connection>::iterator it, Released& released) {
  Connection& connection = it->second;
  SetState(connection, State::kIdle);
  if (!connection.unlimited) {
    auto held = per_address_.find(connection.share);
    if (held != per_address_.end() && --held->second.open == 0) per_address_.erase(held);
  }
  released.dropped.push_back(std::move(connection.ready));
  released.closed.push_back(it->first);
  connections_.erase(it);
  --open_connections;
  if (draining_) Changed();
}

// The connection idle longest (waiting for a first or a next request) is
// closed to make room; false when none is idle.
bool ConnectionWatch::EvictIdle(Released& released) {
  auto oldest = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const State state = it->second.state;
    if (state != State::kWaiting && state != State::kIdle) continue;
    if (oldest == connections_.end() || it->second.since < oldest->second.since) oldest = it;
  }
  if (oldest == connections_.end()) return false;
  Release(oldest, released);
  return true;
}

bool ConnectionWatch::Admit(int fd, const IpAddress& peer, bool unlimited, Ready ready) {
  Released released;
  bool admitted = false;
  {
    std::lock_guard lock(mu_);
    const IpAddress::Bytes share = AddressShare(peer);
    auto held = per_address_.find(share);
    const bool full = !unlimited && held != per_address_.end() && held->second.open >= limits_.per_address;
    const size_t room = limits_.max_connections.value_or(ConnectionRoom());
    const bool has_room = open_connections < room || EvictIdle(released);
    if (!draining_ && !full && has_room) {
      admitted = true;
      if (!unlimited) ++per_address_[share].open;
      ++open_connections;
      Connection& connection = connections_[fd];
      connection.share = share;
      connection.unlimited = unlimited;
      connection.admitted = connection.since = Clock::now();
      connection.deadline = connection.admitted + limits_.head;
      connection.ready = std::move(ready);
      Arm(fd, false);
      Wake(*connection.deadline);
    }
  }
  released.Run();
  if (!admitted) ::close(fd);
  return admitted;
}

void ConnectionWatch::Start(int fd) {
  current = fd;
  Ready dropped;
  std::lock_guard lock(mu_);
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  Connection& connection = it->second;
  dropped = std::move(connection.ready);
  const auto now = Clock::now();
  // One that waited for its address's room has the head's time from now.
  const auto due = connection.deadline.value_or(now + limits_.head);
  SetState(connection, State::kHead);
  connection.deadline = std::max(due, now + limits_.late_head);
  Wake(std::min(*connection.deadline, now + limits_.rate_grace));
}

void ConnectionWatch::StartTurn(int fd) {
  current = fd;
  Ready dropped;
  std::lock_guard lock(mu_);
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  dropped = std::move(it->second.ready);
  it->second.deadline.reset();
  if (it->second.state != State::kTurn) SetState(it->second, State::kTurn);
}

void ConnectionWatch::Forget() {
  Released released;
  {
    std::lock_guard lock(mu_);
    auto it = connections_.find(current);
    if (it != connections_.end()) Release(it, released);
  }
  current = -1;
  released.Run();
}

void ConnectionWatch::Park(Ready ready) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(current);
  current = -1;
  if (it == connections_.end()) return;
  Connection& connection = it->second;
  SetState(connection, State::kIdle);
  connection.ready = std::move(ready);
  connection.deadline = connection.since + limits_.idle;
  Arm(it->first, false);
  Wake(*connection.deadline);
}

void ConnectionWatch::ParkSession(Ready ready, bool write, Clock::time_point deadline, bool busy, bool goaway_sent) {
  Released released;
  {
    std::lock_guard lock(mu_);
    auto it = connections_.find(current);
    current = -1;
    if (it == connections_.end()) return;
    Connection& connection = it->second;
    connection.busy = busy;
    connection.goaway_sent = goaway_sent;
    connection.ready = std::move(ready);
    SetState(connection, State::kSession);
    if (connection.poked || (draining_ && !goaway_sent)) {
      connection.poked = false;
      Dispatch(connection, released);
    } else {
      connection.deadline = deadline;
      Arm(it->first, write);
      Wake(deadline);
    }
    if (draining_) Changed();
  }
  released.Run();
}

void ConnectionWatch::Poke(int fd) {
  Released released;
  {
    std::lock_guard lock(mu_);
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    if (it->second.state == State::kSession) {
      Dispatch(it->second, released);
    } else if (it->second.state == State::kTurn) {
      it->second.poked = true;
    }
  }
  released.Run();
}

void ConnectionWatch::Counting(std::shared_ptr<const ConnectionBytes> bytes) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(current);
  if (it == connections_.end()) return;
  it->second.bytes = std::move(bytes);
  // The rate is measured from here: the TLS handshake before it has a
  // time of its own.
  SetState(it->second, it->second.state);
  Wake(Clock::now() + limits_.rate_grace);
}

void ConnectionWatch::Set(State state, std::optional<Clock::time_point> deadline) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(current);
  if (it == connections_.end()) return;
  SetState(it->second, state);
  it->second.deadline = deadline;
  if (deadline) {
    Wake(std::min(*deadline, Clock::now() + limits_.rate_grace));
  } else if (draining_) {
    Changed();
  }
}

bool ConnectionWatch::HeadRead() {
  Set(State::kBusy, std::nullopt);
  return !draining();
}

std::chrono::milliseconds WatchLimits::BodyAllowance(size_t bytes) const {
  return body_base + std::chrono::milliseconds(bytes * 1000 / std::max<size_t>(body_rate, 1));
}

std::chrono::milliseconds WatchLimits::NextByteWithin(uint64_t got, std::chrono::milliseconds grace) const {
  return std::max(grace, std::chrono::milliseconds((got + 1) * 1000 / std::max<size_t>(min_rate, 1)));
}

void ConnectionWatch::ReadingBody(size_t bytes) {
  Set(State::kBody, Clock::now() + limits_.BodyAllowance(bytes));
}

void ConnectionWatch::BodyDone() { Set(State::kBusy, std::nullopt); }

void ConnectionWatch::Answering() {
  std::lock_guard lock(mu_);
  auto it = connections_.find(current);
  if (it == connections_.end() || it->second.state != State::kBusy) return;
  SetState(it->second, State::kAnswer);
  Wake(Clock::now() + limits_.answer_grace);
}

void ConnectionWatch::Streaming() { Set(State::kStream, std::nullopt); }

void ConnectionWatch::NextHead() {
  std::lock_guard lock(mu_);
  auto it = connections_.find(current);
  if (it == connections_.end()) return;
  const auto now = Clock::now();
  SetState(it->second, State::kHead);
  it->second.deadline = now + limits_.head;
  Wake(now + limits_.rate_grace);
}

void ConnectionWatch::EndAfterAnswer() {
  std::lock_guard lock(mu_);
  auto it = connections_.find(current);
  if (it != connections_.end()) it->second.ends_after_answer = true;
}

bool ConnectionWatch::EndsAfterAnswer() const {
  std::lock_guard lock(mu_);
  auto it = connections_.find(current);
  return it != connections_.end() && it->second.ends_after_answer;
}

bool ConnectionWatch::TooSlow() const {
  std::lock_guard lock(mu_);
  auto it = connections_.find(current);
  return it != connections_.end() && it->second.too_slow;
}

// An HTTP/2 connection waiting in the poll set gets a turn to say GOAWAY;
// one having its turn notices the stop itself.
void ConnectionWatch::Drain() {
  Released released;
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    for (auto& entry : connections_) {
      Connection& connection = entry.second;
      if (connection.state == State::kSession && !connection.goaway_sent) Dispatch(connection, released);
    }
    Changed();
  }
  released.Run();
}

bool ConnectionWatch::draining() const {
  std::lock_guard lock(mu_);
  return draining_;
}

bool ConnectionWatch::Pending() const {
  return std::any_of(connections_.begin(), connections_.end(), [this](const auto& entry) {
    const Connection& connection = entry.second;
    switch (connection.state) {
      case State::kReady:
      case State::kQueued:
      case State::kHead:
      case State::kBusy:
      case State::kAnswer:
      case State::kBody:
      case State::kTurn:
        return true;
      case State::kSession:
        return connection.busy || (draining_ && !connection.goaway_sent);
      case State::kWaiting:
      case State::kStream:
      case State::kIdle:
        return false;
    }
    return false;
  });
}

bool ConnectionWatch::Settle(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, grace, [this] { return !Pending(); });
}

void ConnectionWatch::EndAll() {
  Released released;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      const State state = (it++)->second.state;
      auto ended = std::prev(it);
      if (state == State::kWaiting || state == State::kReady || state == State::kIdle || state == State::kSession) {
        Release(ended, released);
      } else {
        ::shutdown(ended->first, SHUT_RDWR);
      }
    }
  }
  released.Run();
}

// Hands the connections whose bytes arrived to workers, ends the ones past
// their deadline or below the minimum rate, and says when to look next.
std::optional<ConnectionWatch::Clock::time_point> ConnectionWatch::Look(Clock::time_point now, Released& released) {
  std::optional<Clock::time_point> next;
  auto look_at = [&next](Clock::time_point when) {
    if (!next || when < *next) next = when;
  };
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto entry = it++;
    Connection& connection = entry->second;
    const int fd = entry->first;
    if (connection.state == State::kReady && HasRoom(connection)) Dispatch(connection, released);
    // A connection handed to a worker gets its deadline anew once the
    // worker takes it (Start); one waiting for room has none.
    if (connection.state == State::kQueued || connection.state == State::kTurn || connection.state == State::kReady) {
      continue;
    }
    if (connection.deadline && *connection.deadline <= now) {
      if (connection.state == State::kWaiting || connection.state == State::kIdle) {
        // One whose request came in time waits for the watcher to see it
        // arrive (a loaded machine): it is handed on, not dropped.
        if (UnreadBytesWait(fd)) {
          look_at(now + kUnreadRecheck);
        } else {
          Release(entry, released);
        }
        continue;
      }
      // A session's time limit is its own to act on.
      if (connection.state == State::kSession) {
        Dispatch(connection, released);
        continue;
      }
      if (connection.state != State::kAnswer && UnreadBytesWait(fd)) {
        look_at(now + kUnreadRecheck);
        continue;
      }
      // The worker's read returns end-of-file; the connection closes,
      // after a 408 where a head or body was late.
      connection.too_slow = connection.state == State::kHead || connection.state == State::kBody;
      ::shutdown(fd, SHUT_RD);
      connection.deadline.reset();
      continue;
    }
    if (connection.deadline) look_at(*connection.deadline);
    const bool answer = connection.state == State::kAnswer;
    const bool measured = connection.state == State::kHead || connection.state == State::kBody || answer;
    if (!measured || !connection.bytes || connection.too_slow) continue;
    // The n-th byte is due by n / min_rate into the phase, and none before
    // the grace has passed.
    const uint64_t got = (answer ? connection.bytes->sent.load() : connection.bytes->received.load()) -
                         connection.phase_bytes;
    const auto due = connection.since + limits_.NextByteWithin(got, answer ? limits_.answer_grace : limits_.rate_grace);
    if (due > now || (!answer && UnreadBytesWait(fd))) {
      look_at(due > now ? due : now + kUnreadRecheck);
      continue;
    }
    connection.too_slow = true;
    connection.deadline.reset();
    // A client that does not take its answer is not answered again: the
    // worker's write fails.
    ::shutdown(fd, answer ? SHUT_RDWR : SHUT_RD);
  }
  return next;
}

void ConnectionWatch::Watch() {
  {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_fd_;
    ::epoll_ctl(poll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
  }
  std::array<epoll_event, 256> events{};
  std::unique_lock lock(mu_);
  while (!ending_) {
    Released released;
    const auto now = Clock::now();
    const std::optional<Clock::time_point> next = Look(now, released);
    wake_at_ = std::min(next.value_or(now + kLongestSleep), now + kLongestSleep);
    lock.unlock();
    released.Run();
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wake_at_ - Clock::now()).count();
    const int timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, 60'000));
    const int count = ::epoll_wait(poll_fd_, events.data(), static_cast<int>(events.size()), timeout);
    lock.lock();
    Released arrived;
    for (int i = 0; i < count; ++i) {
      const int fd = events[static_cast<size_t>(i)].data.fd;
      if (fd == wake_fd_) {
        uint64_t wakes = 0;
        static_cast<void>(::read(wake_fd_, &wakes, sizeof wakes));
        continue;
      }
      auto it = connections_.find(fd);
      if (it == connections_.end()) continue;
      Connection& connection = it->second;
      if (connection.state == State::kSession) {
        Dispatch(connection, arrived);
        continue;
      }
      if (connection.state != State::kWaiting && connection.state != State::kIdle) continue;
      // A next head has the head's time from its first byte, within what
      // was left of the idle time.
      const auto arrived_at = Clock::now();
      if (connection.state == State::kIdle) connection.deadline = arrived_at + limits_.head;
      if (HasRoom(connection)) {
        Dispatch(connection, arrived);
      } else {
        // Its head's time begins once it has room.
        connection.deadline.reset();
        SetState(connection, State::kReady);
      }
    }
    if (!arrived.dispatched.empty()) {
      lock.unlock();
      arrived.Run();
      lock.lock();
    }
  }
}

}  // namespace corvatel::web
