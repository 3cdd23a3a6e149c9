// An OpenVPN server's status file (version 1) on any text: the sessions the
// console lists for a network.
//
// Properties: a session comes from one line of the client list, so there
// are never more sessions than lines and none of a session's texts holds a
// line break; each carries the network asked about, and a user name only
// when its name is a client of that network.
#include "corvatel/networks/clients.h"
#include "corvatel/openvpn/openvpn_sessions.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvatel;
  static const Network network = [] {
    Network nw;
    nw.Name = NetworkName::FromText("ovpn1");
    Client alice;
    alice.Name = ClientName::FromText("alice");
    alice.Username = "user_1";
    nw.Clients["alice"] = alice;
    return nw;
  }();
  const std::string text(fuzz::AsText(data, size));
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  const std::vector<OpenVpnOnlinePeer> peers = parseOpenVPNStatus(text, network.Name.Text(), network);
  FUZZ_CHECK(peers.size() <= lines);
  for (const OpenVpnOnlinePeer& peer : peers) {
    FUZZ_CHECK(peer.Network == network.Name.Text());
    FUZZ_CHECK(peer.Username == (peer.Name == "alice" ? "user_1" : ""));
    for (const std::string* field : {&peer.Name, &peer.VirtualIP, &peer.RealIP, &peer.BytesRx, &peer.BytesTx,
                                     &peer.ConnectedSince}) {
      FUZZ_CHECK(field->find('\n') == std::string::npos);
    }
  }
  return 0;
}
