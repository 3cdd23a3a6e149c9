// The handlers of a listener's HTTP/2 streams, run on its shared workers
// with at most a share of them at once for one peer address: however many
// connections and streams an address opens, its handlers take no more
// workers than that, and the rest of its streams wait their turn here.
// A streamed answer (an event stream) holds its place until it ends, as it
// holds its worker.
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
  StreamHandlers(ElasticTaskQueue& queue, size_t share) : queue_(queue), share_(share) {}
  StreamHandlers(const StreamHandlers&) = delete;
  StreamHandlers& operator=(const StreamHandlers&) = delete;

  // Runs `handler` on a worker once fewer than the share of handlers of
  // `peer_address` run. Thread-safe.
  void Run(const std::string& peer_address, std::function<void()> handler);

 private:
  struct Address {
    size_t running = 0;
    std::deque<std::function<void()>> waiting;
  };
  // The address's next waiting handler, none when none waits (its place
  // is then given back).
  std::function<void()> Next(const std::string& peer_address);

  ElasticTaskQueue& queue_;
  const size_t share_;
  std::mutex mu_;
  std::map<std::string, Address> by_address_;  // guarded by mu_; only addresses with handlers
};

}  // namespace corvatel::web
