#include "corvatel/ikev2/ikev2_conf.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_runner.h"

namespace corvatel {
namespace {

// The package check the IKEv2 page and the dashboard read: a strongSwan
// without the EAP-MSCHAPv2 plugin refuses every client's login, so it must
// not read as a healthy installation.
TEST(IKEv2ServiceTest, StrongswanWithoutEapMschapv2ReadsAsMissing) {
  struct Case {
    const char* label;
    std::set<std::string> installed;
    const char* version;
  };
  const Case cases[] = {
      {"everything", {"strongswan", "strongswan-starter", "libcharon-extauth-plugins"}, "5.9.8-5"},
      {"parts only", {"strongswan-starter", "libcharon-extauth-plugins"}, "5.9.8-5"},
      {"no EAP-MSCHAPv2 plugin", {"strongswan", "strongswan-starter"}, ""},
      {"plugin without daemon", {"libcharon-extauth-plugins"}, ""},
  };
  for (const Case& c : cases) {
    testing::RecordingRunner runner({"pgrep"});
    testing::ScopedHostRunner host(runner);
    runner.Install("dpkg-query", [&](const std::vector<std::string>& args, const std::string&) {
      return c.installed.contains(args.back()) ? std::string("5.9.8-5") : std::string();
    });
    IKEv2Service service;
    service.Checking();
    EXPECT_EQ(service.Strongswan, c.version) << c.label;
  }
}

}  // namespace
}  // namespace corvatel
