// `wg show all dump` output on any text: the online WireGuard peers.
//
// Properties: a peer is online only when its latest handshake is more
// recent than the window before now (a time past now, from a clock set
// back, counts as recent), and it is keyed by an address without its
// prefix length.
#include "corvatel/wireguard/online_sessions.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvatel;
  constexpr int64_t kNow = 1'800'000'000;
  constexpr int64_t kWindow = 180;
  for (const auto& [address, peer] : ParseOnlineWireguardPeers(fuzz::AsText(data, size), kNow, kWindow)) {
    FUZZ_CHECK(address.find('/') == std::string::npos && address.find('\n') == std::string::npos);
    FUZZ_CHECK(peer.LatestHandshake > kNow - kWindow);
  }
  return 0;
}
