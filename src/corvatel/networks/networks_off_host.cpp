/*
 * Holds the reason for each network left off the host, by name, and answers from that map whether
 * a network's host objects may be written. Each method takes mu_ for its whole body, and the
 * readers return copies, so a caller keeps no reference into the map once the lock is gone. The
 * free functions all go through Why on the one global instance: a name absent from the map counts
 * as on the host.
 */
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

void NetworksOffHost::Leave(const std::string& name, const std::string& why) {
  std::lock_guard lock(mu_);
  networks_.insert_or_assign(name, why);
}

void NetworksOffHost::Release(const std::string& name) {
  std::lock_guard lock(mu_);
  networks_.erase(name);
}

bool OnHost(const std::string& name) { return !SNetworksOffHost.Why(name); }

Result<void> UnlessOffHost(const std::string& name) {
  // One lookup serves both the decision and the message, so a Release in between cannot leave the
  // error without its reason.
  std::optional<std::string> why = SNetworksOffHost.Why(name);
  if (!why) return Ok();
  return Error{"Network " + name + " is left off the host: " + *why};
}

std::map<std::string, Network> OnHostOnly(std::map<std::string, Network> networks) {
  std::erase_if(networks, [](const auto& entry) { return !OnHost(entry.first); });
  return networks;
}

std::vector<NetworkSettings> OnHostOnly(std::vector<NetworkSettings> networks) {
  std::erase_if(networks, [](const NetworkSettings& nw) { return !OnHost(nw.Name.Text()); });
  return networks;
}

}  // namespace corvatel
