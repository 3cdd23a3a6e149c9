#include "corvatel/networks/networks_off_host.h"

#include <utility>

namespace corvatel {

NetworksOffHost SNetworksOffHost;

std::optional<std::string> NetworksOffHost::Why(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = networks_.find(name);
  if (it == networks_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> NetworksOffHost::All() const {
  std::lock_guard lock(mu_);
  return networks_;
}

void NetworksOffHost::Replace(std::map<std::string, std::string> networks) {
  std::lock_guard lock(mu_);
  networks_ = std::move(networks);
}

void NetworksOffHost::Release(const std::string& name) {
  std::lock_guard lock(mu_);
  networks_.erase(name);
}

}  // namespace corvatel
