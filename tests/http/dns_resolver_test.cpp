// The DNS server for real: the panel drives named inside the sandbox on its
// loopback address, with a stand-in upstream resolver on 127.0.0.2 and
// 127.0.0.3 and an ad-block list served by a local web server. dig checks
// what a VPN client would be answered.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "http/api_caller.h"
#include "http/dns_fixture.h"
#include "http/running_panel.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

constexpr const char* kListDir = "/tmp/adblock-fixture";
constexpr int kListPort = 18080;

// dig's short answer for `name` (its A records, one per line), or the
// status word ("NXDOMAIN", "SERVFAIL") when there is none.
std::string Dig(const std::string& name) {
  std::string out = Shell("dig +tries=1 +time=2 @127.0.0.1 " + name + " A +noall +answer +comments 2>&1");
  if (out.find("status: NOERROR") == std::string::npos) {
    size_t at = out.find("status: ");
    return at == std::string::npos ? out : out.substr(at + 8, out.find(',', at) - at - 8);
  }
  std::string addresses;
  for (const auto& line : SplitString(out, '\n')) {
    if (line.empty() || line[0] == ';') continue;
    addresses += std::string(Fields(line).back()) + "\n";
  }
  return addresses;
}

// Waits (up to 20 s) until dig answers `name` with `expected`.
std::string DigUntil(const std::string& name, const std::string& expected) {
  std::string got;
  for (int i = 0; i < 100; ++i) {
    got = Dig(name);
    if (got == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return got;
}

class DnsResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartStandInUpstream();
    std::filesystem::create_directories(kListDir);
    Shell("setsid python3 -m http.server --bind 127.0.0.1 --directory " + std::string(kListDir) + " " +
          std::to_string(kListPort) + " >/dev/null 2>&1 &");
    // Lists are served from the loopback address here only.
    ::setenv("CORVATEL_ADBLOCK_ALLOW_LOOPBACK", "1", 1);
    PrepareHost({});
    AddGroup("dns", {"dns:read", "dns:write", "dns:delete", "system_config:read"});
    AddUser({.username = "resolver", .groups = {"dns"}});
    token_ = AddToken("resolver");
    StartPanel(panel_, token_);
  }

  void TearDown() override { ::unsetenv("CORVATEL_ADBLOCK_ALLOW_LOOPBACK"); }

  void SwitchOn() {
    SwitchDnsOn(token_);
    ASSERT_EQ(DigUntil("plain.example.com", std::string(kUpstreamAnswer) + "\n"), std::string(kUpstreamAnswer) + "\n");
    ASSERT_NE(Get("/dns", token_).data()["pid"], "");
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

TEST_F(DnsResolverTest, StaticRecordsOverrideWhatTheUpstreamAnswers) {
  SwitchOn();
  ASSERT_EQ(Post("/dns/records", token_, {{"name", "Static.Example.COM"}, {"type", "A"}, {"value", "192.0.2.7"}}).status,
            200);
  EXPECT_EQ(DigUntil("static.example.com", "192.0.2.7\n"), "192.0.2.7\n");
  ASSERT_EQ(Put("/dns/records/static.example.com", token_, {{"type", "A"}, {"value", "192.0.2.8"}}).status, 200);
  EXPECT_EQ(DigUntil("static.example.com", "192.0.2.8\n"), "192.0.2.8\n");
  ASSERT_EQ(Delete("/dns/records/static.example.com", token_).status, 200);
  EXPECT_EQ(DigUntil("static.example.com", std::string(kUpstreamAnswer) + "\n"), std::string(kUpstreamAnswer) + "\n");

  // Switched off, named stops.
  ASSERT_EQ(Put("/dns", token_, {{"enabled", false}}).status, 200);
  EXPECT_EQ(Get("/dns", token_).data()["pid"], "");
}

// named cannot enter its working folder (it runs as the user bind, which
// may not): it ends at its start, and switching DNS on says so instead of
// answering that it is on.
TEST_F(DnsResolverTest, ANamedThatDoesNotStartIsAnsweredAsNotApplied) {
  namespace fs = std::filesystem;
  const fs::path working = "/var/cache/bind";
  const fs::perms perms = fs::status(working).permissions();
  fs::permissions(working, fs::perms::none);
  ApiAnswer on = Put("/dns", token_, {{"enabled", true}, {"forwarders_1", "127.0.0.2"}});
  fs::permissions(working, perms);
  EXPECT_EQ(on.status, 500) << on.raw;
  EXPECT_EQ(on.message().rfind("Saved, but could not apply the DNS settings: service named start: exit status", 0), 0u)
      << on.raw;
  EXPECT_EQ(Get("/dns", token_).data()["pid"], "");

  // With its folder back, the same change takes.
  SwitchOn();
}

TEST_F(DnsResolverTest, AnAdBlockListBlocksItsDomainsButNeverTheWhitelistedOrZoneSyntax) {
  std::ofstream(std::string(kListDir) + "/list.txt") << "# fixture list\n"
                                                        "0.0.0.0 ads.example.net\n"
                                                        "||tracker.example.net^\n"
                                                        "*.sub.good.example.org\n"
                                                        "ads.example.net\n"
                                                        "||evil.example.net  IN  A  6.6.6.6^\n";
  SwitchOn();
  // Only the fixture list: the built-in ones would be fetched from the
  // internet, which the sandbox does not reach.
  Json lists = Json::array();
  const Json before = Get("/dns/adblock", token_).data();
  for (const auto& list : before["adblock_lists"]) {
    lists.push_back({{"name", list["name"]}, {"enabled", false}});
  }
  ApiAnswer edited = Put("/dns/adblock", token_, {{"adblock_enabled", true}, {"adblock_lists", lists}});
  ASSERT_EQ(edited.status, 200) << edited.raw;

  const std::string url = "http://127.0.0.1:" + std::to_string(kListPort) + "/list.txt";
  ASSERT_EQ(Post("/dns/adblock/lists", token_, {{"name", "Fixture list"}, {"url", url}, {"enabled", true}}).status, 200);
  ASSERT_EQ(Post("/dns/adblock/whitelist", token_, {{"domain", "good.example.org"}}).status, 200);
  ApiAnswer panelItself = Post("/dns/adblock/lists", token_,
                               {{"name", "Panel"}, {"url", "http://127.0.0.1:8098/api/v1/dns"}, {"enabled", true}});
  EXPECT_EQ(panelItself.status, 400);
  EXPECT_EQ(panelItself.fields(), Json({{"url", panelItself.message()}}));

  ApiAnswer updated = CallApi("POST", "/dns/adblock/update", token_, "{}");
  ASSERT_EQ(updated.status, 200) << updated.raw;
  // Four domains arrived (one twice); three are distinct and one of those
  // lies under the whitelisted name.
  const Json after = updated.data();
  EXPECT_EQ(after["adblock_total_count"], 2);
  for (const auto& list : after["adblock_lists"]) {
    if (list["name"] == "Fixture list") {
      EXPECT_EQ(list["count"], 4);
    }
  }
  EXPECT_NE(updated.data()["adblock_last_update"], "");

  EXPECT_EQ(DigUntil("ads.example.net", "NXDOMAIN"), "NXDOMAIN");
  EXPECT_EQ(Dig("tracker.example.net"), "NXDOMAIN");
  EXPECT_EQ(Dig("sub.good.example.org"), std::string(kUpstreamAnswer) + "\n");
  EXPECT_EQ(Dig("evil.example.net"), std::string(kUpstreamAnswer) + "\n");
  auto zone = ReadWholeFile("/etc/bind/db.rpz.adblock");
  ASSERT_TRUE(zone.ok());
  EXPECT_EQ(zone->find("6.6.6.6"), std::string::npos) << *zone;
  EXPECT_TRUE(panel_->WaitForLog(
      "WARN: AdBlock: Fixture list: dropped a line that is no host name: ||evil.example.net  IN  A  6.6.6.6^"));

  // Off: the zone goes and the names resolve again.
  ASSERT_EQ(Put("/dns/adblock", token_, Json::object()).status, 200);
  EXPECT_FALSE(std::filesystem::exists("/etc/bind/db.rpz.adblock"));
  EXPECT_EQ(DigUntil("ads.example.net", std::string(kUpstreamAnswer) + "\n"), std::string(kUpstreamAnswer) + "\n");
}

// A list is a third party's file: lines that would be response-policy
// triggers in the zone (on the client's address, on answers, on name
// servers) are dropped and counted like any other line that is no host
// name, and every other name still resolves.
TEST_F(DnsResolverTest, AListCannotTurnItsLinesIntoPolicyTriggers) {
  const char* const triggers[] = {"32.1.0.0.127.rpz-client-ip", "8.0.0.0.10.rpz-client-ip", "1.0.0.0.0.rpz-ip",
                                  "32.1.0.0.127.rpz-nsip",      "ns.example.rpz-nsdname",   "x.rpz-drop",
                                  "0.0.0.0 1.0.0.0.0.RPZ-IP"};
  std::ofstream list(std::string(kListDir) + "/triggers.txt");
  list << "0.0.0.0 ads.example.net\n";
  for (const char* line : triggers) list << line << "\n";
  list.close();
  SwitchOn();
  Json lists = Json::array();
  for (const auto& builtin : Get("/dns/adblock", token_).data()["adblock_lists"]) {
    lists.push_back({{"name", builtin["name"]}, {"enabled", false}});
  }
  ASSERT_EQ(Put("/dns/adblock", token_, {{"adblock_enabled", true}, {"adblock_lists", lists}}).status, 200);
  const std::string url = "http://127.0.0.1:" + std::to_string(kListPort) + "/triggers.txt";
  ASSERT_EQ(Post("/dns/adblock/lists", token_, {{"name", "Triggers"}, {"url", url}, {"enabled", true}}).status, 200);

  ApiAnswer updated = CallApi("POST", "/dns/adblock/update", token_, "{}");
  ASSERT_EQ(updated.status, 200) << updated.raw;
  EXPECT_EQ(updated.data()["adblock_total_count"], 1);
  EXPECT_EQ(DigUntil("ads.example.net", "NXDOMAIN"), "NXDOMAIN");
  // The first trigger would have answered this very client NXDOMAIN for
  // every name.
  EXPECT_EQ(Dig("plain.example.com"), std::string(kUpstreamAnswer) + "\n");
  auto zone = ReadWholeFile("/etc/bind/db.rpz.adblock");
  ASSERT_TRUE(zone.ok());
  EXPECT_EQ(AsciiLower(*zone).find("rpz-"), std::string::npos) << *zone;
  for (const char* line : triggers) {
    EXPECT_TRUE(
        panel_->WaitForLog(std::string("WARN: AdBlock: Triggers: dropped a line that is no host name: ") + line))
        << line;
  }
}

}  // namespace
}  // namespace corvatel::testing
