// `ip -j addr show` and `ip -j route show` output on any text: the live
// interfaces and routes the networking page shows.
//
// Properties: a listing either reads or is an error, never a crash, and
// what reads encodes as valid JSON again.
#include "base/record_codec.h"
#include "corvatel/host/live_network.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvatel;
  const std::string_view text = fuzz::AsText(data, size);
  if (auto interfaces = ParseLiveInterfaces(text)) {
    for (const LiveIfaceInfo& iface : *interfaces) FUZZ_CHECK(ParseJson(EncodeRecord(iface)));
  }
  if (auto routes = ParseLiveRoutes(text)) {
    for (const NetRoute& route : *routes) FUZZ_CHECK(ParseJson(EncodeRecord(route)));
  }
  return 0;
}
