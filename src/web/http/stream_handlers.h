// The handlers of a listener's HTTP/2 streams, run on its shared workers
// with at most a share of them at once for one peer address, and another
// for all addresses together: however many connections and streams an
// address (or a few) opens, their handlers take no more workers than that,
// and the rest of their streams wait their turn here. An address running
// none may always begin one, so that a fresh client is served. A streamed
// answer (an event stream) holds its place until it ends, as it holds its
// worker.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "web/http/task_queue.h"

namespace corvatel::web {

class StreamHandlers {
 public:
  // `queue` must outlive the handlers run through this.
  StreamHandlers(ElasticTaskQueue& queue, size_t share, size_t total) : queue_(queue), share_(share), total_(total) {}
  StreamHandlers(const StreamHandlers&) = delete;
  StreamHandlers& operator=(const StreamHandlers&) = delete;

  // Runs `handler` on a worker once `peer_address` has room. Thread-safe.
  void Run(const std::string& peer_address, std::function<void()> handler);

 private:
  struct Address {
    size_t running = 0;
    std::deque<std::function<void()>> waiting;
  };
  struct Next {
    std::string peer_address;
    std::function<void()> handler;  // none when nothing waits with room
  };
  bool HasRoom(const Address& address) const;  // mu_ held
  // The handler a worker that ran one of `peer_address` runs next: one of
  // the same address, else one of another address that waits with room
  // (its place moves there), else none (its place is given back).
  Next After(const std::string& peer_address);

  ElasticTaskQueue& queue_;
  const size_t share_;
  const size_t total_;
  std::mutex mu_;
  // Guarded by mu_; only addresses with handlers running or waiting.
  std::map<std::string, Address> by_address_;
  size_t running_ = 0;
};

}  // namespace corvatel::web
