// The networking view: every configured interface beside its live state,
// then the live links that nothing configures.
//
// Stateless: every call reads the configuration and runs `ip` anew.
#pragma once

#include <string>
#include <vector>

#include "base/record_codec.h"
#include "corvatel/host/live_network.h"
#include "corvatel/host_networking/net_iface.h"

namespace corvatel {

struct NetIfaceView {
  NetIface Iface;  // its fields stand at the top level of the JSON object
  std::string LiveStatus;  // "NOT_FOUND" for a configured interface the host lacks
  std::string LiveMAC;
  int64_t LiveMTU = 0;
  std::vector<std::string> LiveAddrs;  // null in JSON when none
  bool Managed = false;  // it stands in the configuration
  bool Deletable = false;
};

Json EncodeNetIfaceView(const NetIfaceView& row);
Json EncodeNetIfaceViews(const std::vector<NetIfaceView>& rows);

// The configured interfaces (the netplan files' on a netplan host, else the
// interfaces file's) in reading order, then the live entries not configured
// and not named wg*, ovpn* or tun*. Never fails: an unreadable side is left
// out.
std::vector<NetIfaceView> GetNetworkingView();

// The rows of a configuration and a live state, for the view and its tests.
std::vector<NetIfaceView> MergeNetworkingView(const std::vector<NetIface>& configured,
                                              const std::vector<LiveIfaceInfo>& live);

// The kind of a live entry that nothing configures.
NetIfaceType DetectLiveType(const LiveIfaceInfo& info);

// "ubuntu-netplan", "ubuntu" or "debian".
std::string NetworkingOS();

}  // namespace corvatel
