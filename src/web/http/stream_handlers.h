// The handlers of a listener's HTTP/2 streams, run on its shared workers
// with at most a share of places at once for one peer address, and another
// for all addresses together: however many connections and streams an
// address (or a few) opens, their handlers take no more workers than that,
// and the rest of their streams wait their turn here. An address holding
// no place may take one past the total, within a fixed reserve, so that a
// fresh client is served and any number of fresh addresses still hold no
// more than the total and the reserve. Addresses count by their share
// (address_share.h): the streams of one IPv6 /64 are one address's.
//
// A place is held from the handler's start until its holder lets it go:
// the session keeps it with the stream's answer until the peer has taken
// that answer, so that the answers made for peers that keep their windows
// closed are bounded too, not only the handlers running. A streamed answer
// (an event stream) holds its place until it ends, as it holds its worker.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "web/http/task_queue.h"

namespace corvatel::web {

class StreamHandlers {
 public:
  // Given back when the last copy goes. May be dropped on any thread, with
  // any lock of the caller's held: giving it back takes only this object's
  // own lock and hands a waiting handler to the queue.
  using Place = std::shared_ptr<void>;
  using Handler = std::function<void(Place)>;

  // At most `share` places for one address, `total` for all together and
  // `fresh` more for addresses holding none.
  StreamHandlers(std::shared_ptr<ElasticTaskQueue> queue, size_t share, size_t total, size_t fresh);
  StreamHandlers(const StreamHandlers&) = delete;
  StreamHandlers& operator=(const StreamHandlers&) = delete;

  // Runs `handler` on a worker, with its place, once `peer_address` has
  // room. Thread-safe.
  void Run(const std::string& peer_address, Handler handler);

 private:
  // Shared with the places, which may be given back by a session that
  // outlives the listener (a straggler at shutdown).
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvatel::web
