/*
 * Checks how a trusted-proxy setting is parsed and how the client's address is then chosen from
 * the peer and two forwarding headers. The first table compares the parsed prefixes as text; the
 * second passes a peer and headers to ClientAddress. Headers count only when the peer itself is
 * trusted, so the last test expects a loopback peer back unchanged.
 */
#include "web/client_address.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvatel::web {
namespace {

std::vector<std::string> Trusted(const TrustedProxies& proxies) {
  std::vector<std::string> out;
  for (const auto& prefix : proxies.prefixes()) out.push_back(prefix.ToString());
  return out;
}

TEST(TrustedProxies, ParsesTheSetting) {
  struct Case {
    const char* setting;
    std::vector<std::string> trusted;
  };
  const Case cases[] = {
      {"", {}},
      {"none", {}},
      {"10.0.0.1 , 10.0.0.0/8", {"10.0.0.1/32", "10.0.0.0/8"}},
      {"2001:DB8::1,fd00::/8", {"2001:db8::1/128", "fd00::/8"}},
      {"::ffff:192.0.2.1", {"192.0.2.1/32"}},
      // The list ends at the first entry that is neither, silently.
      {"10.0.0.1, proxy.example, 10.0.0.2", {"10.0.0.1/32"}},
      {"10.0.0.1,,10.0.0.2", {"10.0.0.1/32"}},
      {"10.0.0.0/33, 10.0.0.2", {}},
      {"None", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Trusted(TrustedProxies::Parse(c.setting)), c.trusted) << c.setting;
}

TEST(TrustedProxies, ResolvesTheClientAddress) {
  const TrustedProxies proxies = TrustedProxies::Parse("10.0.0.1, 192.168.0.0/16, fd00::/8");
  struct Case {
    const char* name;
    const char* peer;
    const char* forwarded_for;  // nullptr: no header
    const char* real_ip;
    const char* client;
  };
  const Case cases[] = {
      {"untrusted peer ignores the headers", "203.0.113.5", "198.51.100.1", "198.51.100.2", "203.0.113.5"},
      {"trusted peer without headers", "10.0.0.1", nullptr, nullptr, "10.0.0.1"},
      {"one hop", "10.0.0.1", "198.51.100.1", nullptr, "198.51.100.1"},
      {"trusted hops on the right are passed over", "10.0.0.1", "6.6.6.6, 198.51.100.1, 192.168.1.1", nullptr,
       "198.51.100.1"},
      {"all trusted: the leftmost", "10.0.0.1", "192.168.1.2 ,192.168.1.1", nullptr, "192.168.1.2"},
      {"garbage ends X-Forwarded-For, X-Real-IP answers", "10.0.0.1", "198.51.100.1, unknown", "198.51.100.9",
       "198.51.100.9"},
      {"garbage left of the client is never read", "10.0.0.1", "unknown, 198.51.100.1", nullptr, "198.51.100.1"},
      {"nothing usable: the peer", "10.0.0.1", "unknown", "also-unknown", "10.0.0.1"},
      {"X-Real-IP alone", "10.0.0.1", nullptr, "198.51.100.9", "198.51.100.9"},
      {"written forms", "::ffff:10.0.0.1", "2001:DB8:0:0::7", nullptr, "2001:db8::7"},
      {"mapped client written dotted", "fd00::1", "::ffff:198.51.100.1", nullptr, "198.51.100.1"},
      {"mapped peer written dotted", "::ffff:203.0.113.5", nullptr, nullptr, "203.0.113.5"},
      {"zone dropped", "fe80::1%eth0", nullptr, nullptr, "fe80::1"},
  };
  for (const Case& c : cases) {
    Headers headers;
    // A lookup by exactly X-Forwarded-For or X-Real-IP would fail these cases, since HTTP header
    // names ignore case.
    if (c.forwarded_for != nullptr) headers.emplace("x-forwarded-for", c.forwarded_for);
    if (c.real_ip != nullptr) headers.emplace("X-Real-Ip", c.real_ip);
    EXPECT_EQ(proxies.ClientAddress(c.peer, headers), c.client) << c.name;
  }
}

TEST(TrustedProxies, NoneTrustsNobody) {
  // Both values differ from the peer, so using either header would fail the test.
  Headers headers{{"X-Forwarded-For", "198.51.100.1"}, {"X-Real-IP", "198.51.100.2"}};
  for (const char* setting : {"", "none"}) {
    EXPECT_EQ(TrustedProxies::Parse(setting).ClientAddress("127.0.0.1", headers), "127.0.0.1") << setting;
  }
}

}  // namespace
}  // namespace corvatel::web
