// `ipsec status` output on any text: the established client sessions.
//
// Property: a session comes from one line, so none of its texts (name,
// endpoint, uptime) holds a line break.
#include "corvatel/wireguard/online_sessions.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvatel;
  for (const auto& [name, session] : ParseEstablishedIpsecSessions(fuzz::AsText(data, size))) {
    FUZZ_CHECK(name.find('\n') == std::string::npos);
    FUZZ_CHECK(session.Endpoint.find('\n') == std::string::npos);
    FUZZ_CHECK(session.Uptime.find('\n') == std::string::npos);
  }
  return 0;
}
