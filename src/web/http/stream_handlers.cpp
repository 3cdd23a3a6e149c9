#include "web/http/stream_handlers.h"

#include <utility>

namespace corvatel::web {

void StreamHandlers::Run(const std::string& peer_address, std::function<void()> handler) {
  {
    std::lock_guard lock(mu_);
    Address& address = by_address_[peer_address];
    if (address.running >= share_) {
      address.waiting.push_back(std::move(handler));
      return;
    }
    ++address.running;
  }
  Start(peer_address, std::move(handler));
}

void StreamHandlers::Start(const std::string& peer_address, std::function<void()> handler) {
  queue_.Enqueue([this, peer_address, handler = std::move(handler)] {
    handler();
    Done(peer_address);
  });
}

// The place goes to the address's next waiting handler, if any.
void StreamHandlers::Done(const std::string& peer_address) {
  std::function<void()> next;
  {
    std::lock_guard lock(mu_);
    auto it = by_address_.find(peer_address);
    if (it == by_address_.end()) return;
    if (it->second.waiting.empty()) {
      if (--it->second.running == 0) by_address_.erase(it);
      return;
    }
    next = std::move(it->second.waiting.front());
    it->second.waiting.pop_front();
  }
  Start(peer_address, std::move(next));
}

}  // namespace corvatel::web
