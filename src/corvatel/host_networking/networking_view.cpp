/*
 * Builds the rows of the networking view by joining configured interfaces to live ones by name,
 * and encodes them as JSON. GetNetworkingView gathers the two sides, MergeNetworkingView joins
 * them without touching the host, and the encoders flatten the rows. Configured rows come first
 * and take their type from the configuration; leftover live links follow with a type that
 * DetectLiveType derives mostly from the name.
 */
#include "corvatel/host_networking/networking_view.h"

#include <map>

#include "corvatel/host_networking/interfaces_file.h"
#include "corvatel/host_networking/netplan_view.h"
#include "corvatel/ikev2/ikev2_gateways.h"

namespace corvatel {

namespace {

bool OneOf(const std::string& type, std::initializer_list<const char*> types) {
  for (const char* t : types) {
    if (type == t) return true;
  }
  return false;
}

void FillLive(NetIfaceView& row, const LiveIfaceInfo& live) {
  row.LiveStatus = live.Status;
  row.LiveMAC = live.MAC;
  row.LiveMTU = live.MTU;
  row.LiveAddrs = live.Addresses;
}

}  // namespace

Json EncodeNetIfaceView(const NetIfaceView& row) {
  Json object = JsonCodec<NetIface>::Encode(row.Iface);
  object["live_status"] = row.LiveStatus;
  object["live_mac"] = row.LiveMAC;
  object["live_mtu"] = row.LiveMTU;
  object["live_addresses"] =
      row.LiveAddrs.empty() ? Json(nullptr) : JsonCodec<std::vector<std::string>>::Encode(row.LiveAddrs);
  object["managed"] = row.Managed;
  object["deletable"] = row.Deletable;
  return object;
}

Json EncodeNetIfaceViews(const std::vector<NetIfaceView>& rows) {
  // Starts as an array so that a view without rows encodes as an empty list.
  Json list = Json::array();
  for (const NetIfaceView& row : rows) list.push_back(EncodeNetIfaceView(row));
  return list;
}

// With an unreadable configuration the live links appear as unmanaged rows; with an unreadable
// live state the configured ones read NOT_FOUND.
std::vector<NetIfaceView> GetNetworkingView() {
  auto configured = UseNetplan() ? ParseNetplanFiles() : ParseInterfacesFile();
  auto live = GetLiveInterfaces();
  return MergeNetworkingView(configured ? *configured : std::vector<NetIface>{},
                             live ? *live : std::vector<LiveIfaceInfo>{});
}

std::vector<NetIfaceView> MergeNetworkingView(const std::vector<NetIface>& configured,
                                              const std::vector<LiveIfaceInfo>& live) {
  // The pointers lead into live, which must not change while the map is used. When a live name
  // occurs twice the last entry wins.
  std::map<std::string, const LiveIfaceInfo*> live_by_name;
  for (const LiveIfaceInfo& entry : live) live_by_name[entry.Name] = &entry;
  std::map<std::string, bool> configured_names;
  std::vector<NetIfaceView> rows;
  for (const NetIface& iface : configured) {
    configured_names[iface.Name] = true;
    NetIfaceView row;
    row.Iface = iface;
    row.Managed = true;
    row.Deletable = OneOf(iface.Type, {"vlan", "bridge", "bond", "alias"});
    auto found = live_by_name.find(iface.Name);
    if (found != live_by_name.end()) {
      FillLive(row, *found->second);
    } else {
      row.LiveStatus = "NOT_FOUND";
    }
    rows.push_back(std::move(row));
  }
  for (const LiveIfaceInfo& entry : live) {
    if (configured_names.contains(entry.Name)) continue;
    // Applies to live links without configuration, so a wg0 that stands in the configuration still
    // gets its row above.
    if (entry.Name.starts_with("wg") || entry.Name.starts_with("ovpn") || entry.Name.starts_with("tun")) continue;
    // The IKEv2 gateways are the IKEv2 service's, like the VPN links.
    if (entry.Name == kIkev2GatewayLabel) continue;
    NetIfaceView row;
    row.Iface.Name = entry.Name;
    row.Iface.Type = DetectLiveType(entry);
    // Narrower than for configured rows: a bridge or bond that nothing configures is shown but not
    // deletable.
    row.Deletable = OneOf(row.Iface.Type, {"alias", "vlan"});
    FillLive(row, entry);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The order decides mixed names: bond0.100 is a vlan since the dot is tested before the bond
// prefix, and br0:1 is an alias. The link type counts only after no name rule has matched.
NetIfaceType DetectLiveType(const LiveIfaceInfo& info) {
  const std::string& name = info.Name;
  if (name == "lo") return "loopback";
  if (name.find('.') != std::string::npos) return "vlan";
  if (name.find(':') != std::string::npos) return "alias";
  if (name.starts_with("br") || name.starts_with("vmbr")) return "bridge";
  if (name.starts_with("bond")) return "bond";
  if (info.Type == "ether") return "eth";
  return "other";
}

std::string NetworkingOS() {
  if (UseNetplan()) return "ubuntu-netplan";
  return IsUbuntu() ? "ubuntu" : "debian";
}

}  // namespace corvatel
