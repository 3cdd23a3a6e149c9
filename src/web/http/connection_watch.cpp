#include "web/http/connection_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "web/http/descriptor_limit.h"

namespace corvatel::web {

namespace {

// The connection the calling worker serves, -1 when none: the library's
// callbacks run on that worker but say nothing of the socket.
thread_local int current = -1;

// Connections open in the process, every listener's watch together: they
// share the open-file limit.
std::atomic<size_t> open_connections = 0;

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

void ConnectionWatch::Arm(int fd) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.fd = fd;
  if (::epoll_ctl(poll_fd_, EPOLL_CTL_MOD, fd, &event) != 0) ::epoll_ctl(poll_fd_, EPOLL_CTL_ADD, fd, &event);
}

// The head and body phases, and the hand-over to a worker for one, count
// toward the address's share.
void ConnectionWatch::SetState(Connection& connection, State state) {
  auto in_phase = [](State s) { return s == State::kQueued || s == State::kHead || s == State::kBody; };
  if (!connection.unlimited && in_phase(connection.state) != in_phase(state)) {
    Address& address = per_address_[connection.peer.bytes()];
    if (in_phase(state)) {
      ++address.in_phase;
    } else if (address.in_phase > 0) {
      --address.in_phase;
      // A connection of this address may wait for the room.
      Changed();
    }
  }
  connection.state = state;
  connection.since = Clock::now();
  if (connection.received != nullptr) connection.phase_received = connection.received->load();
}

bool ConnectionWatch::HasRoom(const Connection& connection) const {
  if (connection.unlimited) return true;
  auto it = per_address_.find(connection.peer.bytes());
  return it == per_address_.end() || it->second.in_phase < limits_.phase_per_address;
}

// Forgets the connection `it`; its `ready` is dropped and its descriptor
// closed once the lock is let go.
void ConnectionWatch::Release(std::map<int, Connection>::iterator it, Released& released) {
  Connection& connection = it->second;
  SetState(connection, State::kIdle);
  if (!connection.unlimited) {
    auto held = per_address_.find(connection.peer.bytes());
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
    auto held = per_address_.find(peer.bytes());
    const bool full = !unlimited && held != per_address_.end() && held->second.open >= limits_.per_address;
    const size_t room = limits_.max_connections.value_or(ConnectionRoom());
    const bool has_room = open_connections < room || EvictIdle(released);
    if (!draining_ && !full && has_room) {
      admitted = true;
      if (!unlimited) ++per_address_[peer.bytes()].open;
      ++open_connections;
      Connection& connection = connections_[fd];
      connection.peer = peer;
      connection.unlimited = unlimited;
      connection.admitted = connection.since = Clock::now();
      connection.deadline = connection.admitted + limits_.head;
      connection.ready = std::move(ready);
      Arm(fd);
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
  const auto due = connection.deadline.value_or(now + limits_.head);
  SetState(connection, State::kHead);
  connection.deadline = std::max(due, now + limits_.late_head);
  Wake(std::min(*connection.deadline, now + limits_.rate_grace));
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
  Arm(it->first);
  Wake(*connection.deadline);
}

void ConnectionWatch::Counting(const std::atomic<uint64_t>& received) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(current);
  if (it == connections_.end()) return;
  it->second.received = &received;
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

void ConnectionWatch::ReadingBody(size_t bytes) {
  const auto allowance =
      limits_.body_base + std::chrono::milliseconds(bytes * 1000 / std::max<size_t>(limits_.body_rate, 1));
  Set(State::kBody, Clock::now() + allowance);
}

void ConnectionWatch::BodyDone() { Set(State::kBusy, std::nullopt); }

void ConnectionWatch::Streaming() { Set(State::kStream, std::nullopt); }

void ConnectionWatch::Http2(bool busy, bool goaway_sent) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(current);
  if (it == connections_.end()) return;
  it->second.goaway_sent = goaway_sent;
  SetState(it->second, busy || (draining_ && !goaway_sent) ? State::kBusy : State::kSession);
  it->second.deadline.reset();
  if (draining_) Changed();
}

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

void ConnectionWatch::Drain() {
  std::lock_guard lock(mu_);
  draining_ = true;
  for (auto& entry : connections_) {
    if (entry.second.state == State::kSession && !entry.second.goaway_sent) entry.second.state = State::kBusy;
  }
  Changed();
}

bool ConnectionWatch::draining() const {
  std::lock_guard lock(mu_);
  return draining_;
}

bool ConnectionWatch::Pending() const {
  return std::any_of(connections_.begin(), connections_.end(), [](const auto& entry) {
    const State state = entry.second.state;
    return state == State::kReady || state == State::kQueued || state == State::kHead || state == State::kBusy ||
           state == State::kBody;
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
      if (state == State::kWaiting || state == State::kReady || state == State::kIdle) {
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
    if (connection.state == State::kReady && HasRoom(connection)) {
      released.dispatched.push_back(std::move(connection.ready));
      SetState(connection, State::kQueued);
    }
    // A connection handed to a worker gets its deadline anew once the
    // worker takes it (Start).
    if (connection.state == State::kQueued) continue;
    if (connection.deadline && *connection.deadline <= now) {
      if (connection.state == State::kWaiting || connection.state == State::kIdle ||
          connection.state == State::kReady) {
        Release(entry, released);
        continue;
      }
      // The worker's read returns end-of-file; the connection closes.
      ::shutdown(fd, SHUT_RD);
      connection.deadline.reset();
      continue;
    }
    if (connection.deadline) look_at(*connection.deadline);
    const bool measured = connection.state == State::kHead || connection.state == State::kBody;
    if (!measured || connection.received == nullptr || connection.too_slow) continue;
    // The n-th byte is due by n / min_rate into the phase, and none before
    // the grace has passed.
    const uint64_t got = connection.received->load() - connection.phase_received;
    const auto due = connection.since + std::max<Clock::duration>(
                                            limits_.rate_grace,
                                            std::chrono::milliseconds((got + 1) * 1000 / std::max<size_t>(limits_.min_rate, 1)));
    if (due > now) {
      look_at(due);
      continue;
    }
    connection.too_slow = true;
    connection.deadline.reset();
    ::shutdown(fd, SHUT_RD);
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
    wake_at_ = next;
    lock.unlock();
    released.Run();
    int timeout = -1;
    if (next) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, 60'000));
    }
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
      if (connection.state != State::kWaiting && connection.state != State::kIdle) continue;
      // A next head has the head's time from its first byte, within what
      // was left of the idle time.
      const auto arrived_at = Clock::now();
      if (connection.state == State::kIdle) connection.deadline = arrived_at + limits_.head;
      if (HasRoom(connection)) {
        arrived.dispatched.push_back(std::move(connection.ready));
        SetState(connection, State::kQueued);
      } else {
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
