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
  // The worker runs the address's waiting handlers after this one itself:
  // handing each to the queue anew would start a worker for it while this
  // one is still busy, and a burst of streams would start them all.
  queue_.Enqueue([this, peer_address, handler = std::move(handler)]() mutable {
    for (std::function<void()> next = std::move(handler); next; next = Next(peer_address)) next();
  });
}

std::function<void()> StreamHandlers::Next(const std::string& peer_address) {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(peer_address);
  if (it == by_address_.end()) return nullptr;
  if (it->second.waiting.empty()) {
    if (--it->second.running == 0) by_address_.erase(it);
    return nullptr;
  }
  std::function<void()> next = std::move(it->second.waiting.front());
  it->second.waiting.pop_front();
  return next;
}

}  // namespace corvatel::web
