#include "corvatel/wireguard/egress.h"

#include "corvatel/host/live_network.h"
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

}  // namespace corvatel
