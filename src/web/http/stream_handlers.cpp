#include "web/http/stream_handlers.h"

#include <utility>

namespace corvatel::web {

bool StreamHandlers::HasRoom(const Address& address) const {
  return address.running < share_ && (address.running == 0 || running_ < total_);
}

void StreamHandlers::Run(const std::string& peer_address, std::function<void()> handler) {
  {
    std::lock_guard lock(mu_);
    Address& address = by_address_[peer_address];
    if (!address.waiting.empty() || !HasRoom(address)) {
      address.waiting.push_back(std::move(handler));
      return;
    }
    ++address.running;
    ++running_;
  }
  // The worker runs waiting handlers after this one itself: handing each
  // to the queue anew would start a worker for it while this one is still
  // busy, and a burst of streams would start them all.
  queue_.Enqueue([this, first = Next{peer_address, std::move(handler)}]() mutable {
    for (Next next = std::move(first); next.handler; next = After(next.peer_address)) next.handler();
  });
}

StreamHandlers::Next StreamHandlers::After(const std::string& peer_address) {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(peer_address);
  if (it == by_address_.end()) return {};
  Address& own = it->second;
  if (!own.waiting.empty()) {
    Next next{peer_address, std::move(own.waiting.front())};
    own.waiting.pop_front();
    return next;
  }
  --own.running;
  --running_;
  if (own.running == 0) by_address_.erase(it);
  for (auto& [other, address] : by_address_) {
    if (address.waiting.empty() || !HasRoom(address)) continue;
    Next next{other, std::move(address.waiting.front())};
    address.waiting.pop_front();
    ++address.running;
    ++running_;
    return next;
  }
  return {};
}

}  // namespace corvatel::web
