// The panel's DNS server as the HTTP tests run it inside the sandbox: named
// forwarding to a stand-in for the internet's resolvers
// (dns_fixture_upstream.py on 127.0.0.2 and 127.0.0.3), which answers every
// A question with kUpstreamAnswer. named asks the upstream before it applies
// a response-policy zone, so even a static record needs one that answers.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/api_caller.h"
#include "support/shell.h"

namespace corvatel::testing {

inline constexpr const char* kUpstreamAnswer = "198.51.100.1";

// Starts the stand-in; it runs until the sandbox ends.
inline void StartStandInUpstream() {
  const std::string upstream = std::string(CORVATEL_SANDBOX_DIR) + "/../http/dns_fixture_upstream.py";
  Shell("setsid python3 " + upstream + " 127.0.0.2 127.0.0.3 >/dev/null 2>&1 &");
}

// DNS on through the API, forwarding to the stand-in, and named answering
// its control channel. The stand-in's answers carry no signatures, so
// validation is suspended for the root the way an operator would for a
// broken upstream.
inline void SwitchDnsOn(const std::string& token) {
  ApiAnswer on = Put("/dns", token, {{"enabled", true}, {"forwarders_1", "127.0.0.2"}, {"forwarders_2", "127.0.0.3"}});
  ASSERT_EQ(on.status, 200) << on.raw;
  for (int i = 0; i < 100 && Shell("rndc status >/dev/null 2>&1 && echo up") != "up\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Shell("rndc nta -f -l 1h . >/dev/null 2>&1");
}

}  // namespace corvatel::testing
