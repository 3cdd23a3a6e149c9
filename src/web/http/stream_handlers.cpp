#include "web/http/stream_handlers.h"

#include <utility>
#include <vector>

#include "web/core/address_share.h"

namespace corvatel::web {

namespace {

// The handlers' state whose handler this worker is running now, and the
// places given back on this worker meanwhile (see GiveBack).
thread_local const void* running_for = nullptr;
thread_local std::vector<std::string> given_back_here;

}  // namespace

struct StreamHandlers::State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<ElasticTaskQueue> queue_in, size_t share_in, size_t total_in, size_t fresh_in)
      : queue(std::move(queue_in)), share(share_in), total(total_in), fresh(fresh_in) {}

  struct Address {
    size_t held = 0;
    std::deque<Handler> waiting;
  };
  struct Start {
    Handler handler;
    Place place;
  };

  bool HasRoom(const Address& address) const {  // mu held
    return address.held < share && held < total + (address.held == 0 ? fresh : 0);
  }

  // A place for `peer_address`, counted now; mu held.
  Place Take(const std::string& peer_address, Address& address) {
    ++address.held;
    ++held;
    // Points at the state only so that a held place is never null.
    return Place(this, [state = shared_from_this(), peer_address](void*) { state->GiveBack(peer_address); });
  }

  // A place given back on a worker running one of these handlers (one
  // that found its stream gone, or its connection ended) is taken up by
  // that worker once its handler returns: handing the next handler to the
  // queue from inside a busy worker would start a worker for it, and a
  // burst of such returns (the waiting handlers of many connections that
  // ended at once) would start them up to the queue's cap. One given back
  // elsewhere (an answer taken, on the connection's turn) goes to the
  // queue.
  void GiveBack(const std::string& peer_address) {
    Start next;
    {
      std::lock_guard lock(mu);
      auto it = by_address.find(peer_address);
      if (it == by_address.end()) return;
      --it->second.held;
      --held;
      if (it->second.held == 0 && it->second.waiting.empty()) by_address.erase(it);
      if (running_for == this) {
        given_back_here.push_back(peer_address);
        return;
      }
      next = NextWaiting(peer_address);
    }
    if (next.handler) Begin(std::move(next));
  }

  // After a handler returned on this worker: the next one this worker
  // runs, taking up a place given back meanwhile; any more given back go
  // to the queue.
  Start AfterHandler() {
    std::vector<Start> more;
    Start next;
    {
      std::lock_guard lock(mu);
      for (const std::string& peer_address : given_back_here) {
        Start start = NextWaiting(peer_address);
        if (!start.handler) continue;
        if (next.handler) {
          more.push_back(std::move(start));
        } else {
          next = std::move(start);
        }
      }
      given_back_here.clear();
    }
    for (Start& start : more) Begin(std::move(start));
    return next;
  }

  // A handler waiting with room, its place taken: first of `peer_address`,
  // which has just given one back, else of any address. mu held.
  Start NextWaiting(const std::string& peer_address) {
    auto take = [this](const std::string& peer, Address& address) -> Start {
      if (address.waiting.empty() || !HasRoom(address)) return {};
      Handler handler = std::move(address.waiting.front());
      address.waiting.pop_front();
      return {std::move(handler), Take(peer, address)};
    };
    if (auto own = by_address.find(peer_address); own != by_address.end()) {
      if (Start next = take(peer_address, own->second); next.handler) return next;
    }
    for (auto& [peer, address] : by_address) {
      if (Start next = take(peer, address); next.handler) return next;
    }
    return {};
  }

  void Begin(Start start) {
    queue->Enqueue([state = shared_from_this(), start = std::move(start)]() mutable {
      for (Start next = std::move(start); next.handler; next = state->AfterHandler()) {
        running_for = state.get();
        given_back_here.clear();
        next.handler(std::move(next.place));
        running_for = nullptr;
      }
    });
  }

  const std::shared_ptr<ElasticTaskQueue> queue;
  const size_t share;
  const size_t total;
  const size_t fresh;
  std::mutex mu;
  // Guarded by mu, by address share; only addresses holding places or
  // waiting for one.
  std::map<std::string, Address> by_address;
  size_t held = 0;
};

StreamHandlers::StreamHandlers(std::shared_ptr<ElasticTaskQueue> queue, size_t share, size_t total, size_t fresh)
    : state_(std::make_shared<State>(std::move(queue), share, total, fresh)) {}

void StreamHandlers::Run(const std::string& peer, Handler handler) {
  const std::string peer_address = AddressShare(peer);
  State::Start start;
  {
    std::lock_guard lock(state_->mu);
    State::Address& address = state_->by_address[peer_address];
    if (!address.waiting.empty() || !state_->HasRoom(address)) {
      address.waiting.push_back(std::move(handler));
      return;
    }
    start = {std::move(handler), state_->Take(peer_address, address)};
  }
  state_->Begin(std::move(start));
}

}  // namespace corvatel::web
