#include "web/http/connection_watch.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace corvatel::web {

namespace {

// The connection the calling worker serves (the watch's descriptor), -1
// when none: the library's callbacks run on that worker but say nothing
// of the socket.
thread_local int current = -1;

// Whether data reached the connection `fd` after `answered`, by the
// kernel's clock of the last data received (a few milliseconds coarse).
bool DataSince(int fd, ConnectionWatch::Clock::time_point answered, ConnectionWatch::Clock::time_point now) {
  constexpr std::chrono::milliseconds kCoarseness{20};
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  return now - std::chrono::milliseconds(info.tcpi_last_data_recv) > answered + kCoarseness;
}

}  // namespace

ConnectionWatch::ConnectionWatch(WatchLimits limits) : limits_(limits), watcher_([this] { Watch(); }) {}

ConnectionWatch::~ConnectionWatch() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    Changed();
  }
  watcher_.join();
  for (const auto& entry : connections_) ::close(entry.first);
}

void ConnectionWatch::Changed() {
  ++changes_;
  changed_.notify_all();
}

// Every state change would wake the watcher many thousand times a second
// under load; it is woken only when it would otherwise sleep past `when`,
// and while draining, when Settle() waits for each change.
void ConnectionWatch::Wake(Clock::time_point when) {
  if (draining_ || !wake_at_ || when < *wake_at_) Changed();
}

std::optional<ConnectionWatch::Admitted> ConnectionWatch::Admit(int fd, const IpAddress& peer, bool unlimited) {
  std::lock_guard lock(mu_);
  auto held = per_address_.find(peer.bytes());
  const bool full = !unlimited && held != per_address_.end() && held->second >= limits_.per_address;
  const int copy = draining_ || full ? -1 : ::dup(fd);
  if (copy < 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (!unlimited) ++per_address_[peer.bytes()];
  Connection& connection = connections_[fd];
  connection.peer = peer;
  connection.unlimited = unlimited;
  connection.admitted = Clock::now();
  return Admitted{fd, copy};
}

void ConnectionWatch::Start(int own) {
  current = own;
  std::lock_guard lock(mu_);
  auto it = connections_.find(own);
  if (it == connections_.end()) return;
  const auto now = Clock::now();
  it->second.state = State::kHead;
  it->second.deadline = std::max(it->second.admitted + limits_.head, now + limits_.late_head);
  Wake(*it->second.deadline);
}

void ConnectionWatch::Forget() {
  std::lock_guard lock(mu_);
  auto it = connections_.find(current);
  if (it != connections_.end()) {
    auto held = per_address_.find(it->second.peer.bytes());
    if (!it->second.unlimited && held != per_address_.end() && --held->second == 0) per_address_.erase(held);
    connections_.erase(it);
    ::close(current);
    if (draining_) Changed();
  }
  current = -1;
}

void ConnectionWatch::Set(State state, std::optional<Clock::time_point> deadline) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(current);
  if (it == connections_.end()) return;
  it->second.state = state;
  it->second.deadline = deadline;
  if (deadline) {
    Wake(*deadline);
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
  Set(State::kBusy, Clock::now() + allowance);
}

void ConnectionWatch::BodyDone() { Set(State::kBusy, std::nullopt); }

void ConnectionWatch::Streaming() { Set(State::kStream, std::nullopt); }

void ConnectionWatch::Http2(bool busy, bool goaway_sent) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(current);
  if (it == connections_.end()) return;
  it->second.goaway_sent = goaway_sent;
  it->second.state = busy || (draining_ && !goaway_sent) ? State::kBusy : State::kSession;
  it->second.deadline.reset();
  if (draining_) Changed();
}

// The next request may wait for the keep-alive time; its head then has the
// usual time, from when its first data arrives (Watch() looks for it).
void ConnectionWatch::Answered() {
  std::lock_guard lock(mu_);
  auto it = connections_.find(current);
  if (it == connections_.end()) return;
  const auto now = Clock::now();
  it->second.state = State::kIdle;
  it->second.answered = now;
  it->second.deadline = now + limits_.idle + limits_.head;
  Wake(now + limits_.idle_poll);
}

void ConnectionWatch::NextHead() {
  std::lock_guard lock(mu_);
  auto it = connections_.find(current);
  // A connection whose deadline has passed already is ending.
  if (it == connections_.end() || it->second.state != State::kIdle || !it->second.deadline) return;
  it->second.state = State::kHead;
  it->second.deadline = std::min(*it->second.deadline, Clock::now() + limits_.head);
  Wake(*it->second.deadline);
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
    return state == State::kQueued || state == State::kHead || state == State::kBusy;
  });
}

bool ConnectionWatch::Settle(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, grace, [this] { return !Pending(); });
}

void ConnectionWatch::EndAll() {
  std::lock_guard lock(mu_);
  for (const auto& entry : connections_) ::shutdown(entry.first, SHUT_RDWR);
}

void ConnectionWatch::Watch() {
  std::unique_lock lock(mu_);
  while (!ending_) {
    std::optional<Clock::time_point> next;
    const auto now = Clock::now();
    for (auto& [fd, connection] : connections_) {
      if (connection.state == State::kIdle) {
        if (DataSince(fd, connection.answered, now)) {
          connection.state = State::kHead;
          connection.deadline = std::min(*connection.deadline, now + limits_.head);
        } else {
          next = next ? std::min(*next, now + limits_.idle_poll) : now + limits_.idle_poll;
        }
      }
      if (!connection.deadline) continue;
      if (*connection.deadline <= now) {
        // The worker's read returns end-of-file; the connection closes.
        ::shutdown(fd, SHUT_RD);
        connection.deadline.reset();
        continue;
      }
      if (!next || *connection.deadline < *next) next = connection.deadline;
    }
    const uint64_t seen = changes_;
    auto moved = [&] { return changes_ != seen; };
    wake_at_ = next;
    if (next) {
      changed_.wait_until(lock, *next, moved);
    } else {
      changed_.wait(lock, moved);
    }
  }
}

}  // namespace corvatel::web
