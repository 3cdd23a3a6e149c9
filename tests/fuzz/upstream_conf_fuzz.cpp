// An uploaded WireGuard configuration for an upstream tunnel, on any text:
// the [Interface] and [Peer] values it fills in.
//
// Properties: every value comes from one line, so none holds a line break,
// and the filled record encodes as valid JSON.
#include "base/record_codec.h"
#include "corvatel/wireguard/upstreams.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvatel;
  const WgUpstream record = ParseWgConf(fuzz::AsText(data, size));
  for (const std::string* value : {&record.PrivateKey, &record.Address, &record.DNS, &record.PublicKey,
                                   &record.PresharedKey, &record.Endpoint, &record.AllowedIPs}) {
    FUZZ_CHECK(value->find('\n') == std::string::npos);
  }
  FUZZ_CHECK(ParseJson(EncodeRecord(record)));
  return 0;
}
