/*
 * Merges the host's own public addresses and the stored WireGuard tunnels into one list of rows,
 * then answers questions about a network's upstream from that snapshot. Look-ups by name go
 * through Entry; those that must yield an address fall back to PrimaryIP, which fills its cache on
 * first use, without a lock.
 */
#include "corvatel/wireguard/egress.h"

#include "base/address.h"
#include "corvatel/host/live_network.h"
#include "corvatel/networks/networks.h"
#include "corvatel/wireguard/upstreams.h"

namespace corvatel {

namespace {

Upstream TunnelRow(const WgUpstream& tunnel) {
  Upstream row;
  row.Name = tunnel.Name;
  row.Type = "wireguard";
  row.IP = tunnel.Address.substr(0, tunnel.Address.find('/'));
  row.Interface = tunnel.InterfaceName;
  row.Label = tunnel.Description.empty()
                  ? tunnel.Name + " — " + tunnel.Endpoint + " (" + tunnel.InterfaceName + ")"
                  : tunnel.Name + " — " + tunnel.Description;
  row.System = false;
  // Tells only that the link exists, not that the peer has answered.
  row.Status = InterfaceExists(tunnel.InterfaceName) ? "up" : "down";
  row.Primary = false;
  return row;
}

}  // namespace

std::vector<Upstream> GetAllUpstreams() {
  std::vector<Upstream> rows = GetSystemUpstreams();
  for (const WgUpstream& tunnel : SWgUpstreams.All()) rows.push_back(TunnelRow(tunnel));
  return rows;
}

UpstreamChoices::UpstreamChoices() : rows_(GetAllUpstreams()) {}

const Upstream* UpstreamChoices::Entry(const std::string& upstream) const {
  if (upstream.empty()) return nullptr;
  for (const Upstream& row : rows_) {
    // Points into rows_, so it is valid only while this object lives. System rows precede tunnels
    // and win a shared name.
    if (row.Name == upstream) return &row;
  }
  return nullptr;
}

const std::string& UpstreamChoices::PrimaryIP() {
  // An empty answer is cached too, so the search runs at most once.
  if (!primary_) {
    // System rows come first, primary ones first among them: the first
    // primary row is GetPrimaryUpstreamIP's answer without reading again.
    for (const Upstream& row : rows_) {
      if (row.System && row.Primary) {
        primary_ = row.IP;
        break;
      }
    }
    if (!primary_) primary_ = GetPrimaryUpstreamIP(VpnNetworkSubnets());
  }
  return *primary_;
}

std::string UpstreamChoices::UpstreamIP(const std::string& upstream) {
  const Upstream* entry = Entry(upstream);
  return entry && !entry->IP.empty() ? entry->IP : PrimaryIP();
}

std::string UpstreamChoices::PublicIP(const std::string& upstream) {
  return IsWgUpstream(upstream) ? PrimaryIP() : UpstreamIP(upstream);
}

bool UpstreamChoices::IsWgUpstream(const std::string& upstream) const {
  const Upstream* entry = Entry(upstream);
  return entry && entry->Type == "wireguard";
}

std::string UpstreamChoices::Interface(const std::string& upstream) const {
  const Upstream* entry = Entry(upstream);
  return entry ? entry->Interface : "";
}

bool UpstreamChoices::Offers(const std::string& upstream) const {
  const Upstream* entry = Entry(upstream);
  // Status is not consulted: a tunnel that is down but has an address is still offered.
  return entry != nullptr && !entry->IP.empty();
}

}  // namespace corvatel
