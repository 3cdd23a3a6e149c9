/*
 * Checks how the output of `wg` and `ipsec` becomes lists of clients that are online. The parsers
 * are tested first on fixed text, with the current time passed in where it matters. The fixture
 * then stores two networks with clients, lets fake programs print sessions, and checks that the
 * sessions are joined to those clients, by address for WireGuard and by name for IKEv2. Settings
 * and networks are global, so the fixture points them at a temporary folder and reads them again
 * at the end.
 */
#include "corvatel/wireguard/online_sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/record_file.h"
#include "config/config.h"
#include "corvatel/networks/networks.h"
#include "corvatel/system/system_settings.h"
#include "support/recording_runner.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RecordedRun;
using testing::RecordingRunner;
using testing::ScopedHostRunner;

// A peer line of `wg show all dump`.
std::string PeerLine(const std::string& link, const std::string& allowed,
                     const std::string& handshake,
                     const std::string& endpoint = "198.51.100.7:40000",
                     const std::string& rx = "1000", const std::string& tx = "2000") {
  // Nine fields separated by tabs. The number of fields matters, because the parser tells peer
  // lines from the shorter interface lines by it.
  return link + "\tPUBKEY=\t(none)\t" + endpoint + "\t" + allowed + "\t" + handshake + "\t" + rx +
         "\t" + tx + "\toff\n";
}

TEST(ParseOnlineWireguardPeersTest, OnlineMeansAHandshakeYoungerThanTheUptime) {
  constexpr int64_t kNow = 1'800'000'000;
  struct Case {
    const char* name;
    std::string dump;
    std::vector<std::string> online;  // keys
  };
  auto ago = [](int64_t seconds) { return std::to_string(kNow - seconds); };
  // The limit itself is outside: with an uptime of 180, an age of 179 is online and 180 is not. A
  // handshake of "0" means that there was none. The last case has an interface line of five fields
  // and a peer line cut to seven, and its fresh handshake must not help it.
  const Case cases[] = {
      {"179 seconds ago is online", PeerLine("wg0", "10.8.0.5/32", ago(179)), {"10.8.0.5"}},
      {"180 seconds ago is not", PeerLine("wg0", "10.8.0.5/32", ago(180)), {}},
      {"never shook hands", PeerLine("wg0", "10.8.0.5/32", "0"), {}},
      {"handshake that is no number", PeerLine("wg0", "10.8.0.5/32", "soon"), {}},
      {"keyed by the first address, IPv6 after it",
       PeerLine("wg0", "10.8.0.5/32,fd00::5/128", ago(10)),
       {"10.8.0.5"}},
      {"interface line and short line skipped",
       "wg0\tPRIVATE=\tPUBLIC=\t51820\toff\n"
       "wg0\tK=\t(none)\t1.2.3.4:5\t10.8.0.9/32\t" +
           ago(1) + "\t5\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    for (const auto& [key, peer] : ParseOnlineWireguardPeers(c.dump, kNow, 180))
      keys.push_back(key);
    EXPECT_EQ(keys, c.online);
  }
}

TEST(ParseOnlineWireguardPeersTest, KeepsWhatWgPrintsAndALaterLineWins) {
  // The same client address shows up on two links. With now at 1000 and an uptime of 60, both
  // handshakes are young enough (10 and 5 seconds), so the result depends on which line replaces
  // the other.
  std::string dump = PeerLine("wg0", "10.8.0.5/32", "990", "198.51.100.7:1", "1", "2") +
                     PeerLine("wg1", "10.8.0.5/32", "995", "[2001:db8::7]:51820", "30", "40");
  auto online = ParseOnlineWireguardPeers(dump, 1000, 60);
  ASSERT_EQ(online.size(), 1u);
  const WireguardDumpPeer& peer = online.at("10.8.0.5");
  EXPECT_EQ(peer.Endpoint, "[2001:db8::7]:51820");
  EXPECT_EQ(peer.LatestHandshake, 995);
  // The counters stay text, as printed; the handshake alone is turned into a number.
  EXPECT_EQ(peer.TransferRX, "30");
  EXPECT_EQ(peer.TransferTX, "40");
}

TEST(FormatHandshakeTimeTest, LocalTimeWithTwoDigitFields) {
  const char* old = std::getenv("TZ");
  // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // EXPECT and not ASSERT, so that a failure still reaches the lines that restore the time zone.
  EXPECT_EQ(FormatHandshakeTime(1'000'000'000), "2001-09-09 01:46:40");
  EXPECT_EQ(FormatHandshakeTime(1'704'067'205), "2024-01-01 00:00:05");
  // A variable that was not set has to be removed again: an empty TZ means UTC, not the system's
  // zone.
  if (old != nullptr)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(ParseEstablishedIpsecSessionsTest, ClientSessionsByName) {
  // The name lies between "ikev2-" and the bracket. One prefix is cut, so "ikev2-ikev2-eve" gives
  // "ikev2-eve", and the ".ipv4" ending goes too. Skipped are site-a, which has no prefix, carl,
  // who has no remote part, and the INSTALLED line, which is no session of its own. bob appears
  // twice and the later line stays.
  const std::string status =
      "Security Associations (4 up, 0 connecting):\n"
      "   ikev2-bob[3]: ESTABLISHED 5 minutes ago, 10.0.0.1[srv]...203.0.113.5[bob]\n"
      "ikev2-ikev2-eve[7]: ESTABLISHED 2 seconds ago, 10.0.0.1[srv]...203.0.113.9[eve]\n"
      "   site-a[1]: ESTABLISHED 3 hours ago, 10.0.0.1[srv]...198.51.100.1[site]\n"
      "  ikev2-carl[4]: ESTABLISHED 1 minute ago, no remote part\n"
      "ikev2-dan.ipv4[8]: ESTABLISHED 9 seconds ago, 10.0.0.1[203.0.113.30]...203.0.113.7[dan]\n"
      "   ikev2-bob[9]: ESTABLISHED 7 seconds ago, 10.0.0.1[srv]...203.0.113.6[bob]\n"
      "   ikev2-bob{2}:  INSTALLED, TUNNEL, reqid 1, ESP SPIs: c1_i c2_o\n";
  auto sessions = ParseEstablishedIpsecSessions(status);
  std::vector<std::string> rows;
  for (const auto& [name, session] : sessions) {
    rows.push_back(name + "|" + session.Endpoint + "|" + session.Uptime);
  }
  // The sessions come out sorted by name, not in the order printed. The uptime keeps the space
  // that stood before it.
  EXPECT_THAT(rows, ElementsAre("bob|203.0.113.6| 7 seconds ago", "dan|203.0.113.7| 9 seconds ago",
                                "ikev2-eve|203.0.113.9| 2 seconds ago"));
}

class OnlineSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both folders have to be set before the reads below, or those would work on other files.
    settings_.SetDataDir(dir_.path() / "data");
    settings_.SetLogDir(dir_.path());
    ASSERT_TRUE(SysConf.Read());
    SNetworks.Read();
    SNetworks.SetNetwork(
        WithClients("office", {Member("bob", "10.8.0.6"), Member("alice", "10.8.0.5")}));
    SNetworks.SetNetwork(WithClients("lab", {Member("Zed", "10.9.0.2")}));
  }
  void TearDown() override {
    // With the files gone, the two reads reset the global objects, so that the next test doesn't
    // see these networks.
    std::filesystem::remove_all(dir_.path() / "data");
    SNetworks.Read();
    ASSERT_TRUE(SysConf.Read());
  }

  static Client Member(const std::string& name, const std::string& ipv4) {
    Client client;
    client.Name = ClientName::FromText(name);
    client.Username = "user_" + name;
    client.Status = ClientStatus::Enabled();
    client.IPv4 = HostAddress::FromText(ipv4);
    client.IPv6 = HostAddress::FromText("fd00::" + ipv4.substr(ipv4.rfind('.') + 1));
    client.BDownload = Bandwidth::FromText("10");
    client.BUpload = Bandwidth::FromText("20");
    return client;
  }
  static Network WithClients(const std::string& name, const std::vector<Client>& clients) {
    Network nw;
    nw.Name = NetworkName::FromText(name);
    // Taken by value, since the client must get the name of its network before it is stored under
    // its own name.
    for (Client client : clients) {
      client.NetworkName = NetworkName::FromText(name);
      nw.Clients[client.Name.Text()] = client;
    }
    return nw;
  }
  std::string Log() const {
    // A log that can't be read counts as empty, so a test that expects lines fails on its
    // comparison.
    auto text = ReadWholeFile(dir_ / "corvatel.log");
    return text ? *text : "";
  }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
};

TEST_F(OnlineSessionsTest, WireGuardPeersJoinTheClientsOfEveryNetwork) {
  SystemConfig settings = SysConf.Get();
  // Short enough that the peer below with a handshake 300 seconds old is offline.
  settings.WireguardHandshakeUptime = 60;
  EXPECT_TRUE(SysConf.Store(settings).IsDone());
  // GetOnlinePeersWireguard takes no time argument, so the dump is built around the real clock.
  // Handshakes 5 seconds old leave 55 seconds for a slow run.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  RecordingRunner runner({"wg"});
  ScopedHostRunner scoped(runner);
  runner.SetAnswer([now](const RecordedRun&) {
    return RecordingRunner::Succeeded(
        "wg51820\tPRIV=\tPUB=\t51820\toff\n" +
        PeerLine("wg51820", "10.8.0.6/32,fd00::6/128", std::to_string(now - 5)) +
        PeerLine("wg51820", "10.8.0.5/32", std::to_string(now - 300)) +  // past the uptime
        PeerLine("wg51821", "10.9.0.2/32", std::to_string(now - 5), "(none)", "0", "148") +
        PeerLine("wg51820", "10.8.0.77/32", std::to_string(now - 5)) +  // removed client
        PeerLine("wgup0", "0.0.0.0/0", std::to_string(now - 5)));       // an upstream
  });

  PeersOnlineWireguard online;
  // The three blank entries must be gone after the call; otherwise they would show up in the rows
  // below.
  online.PeersOnlineWireguard.resize(3);  // a second call starts from empty
  online.GetOnlinePeersWireguard();

  ASSERT_EQ(runner.Runs().size(), 1u);
  EXPECT_EQ(runner.Runs()[0].Command(), (std::vector<std::string>{"wg", "show", "all", "dump"}));
  std::vector<std::string> rows;
  for (const PeerOnlineWireguard& peer : online.PeersOnlineWireguard) {
    rows.push_back(peer.Name + " " + peer.WgName + " " + peer.IPv4 + " " + peer.Endpoint + " " +
                   peer.TransferRX + " " + peer.TransferTX);
  }
  // Zed comes first although the dump lists bob before him, so the order doesn't follow `wg`.
  // alice is past the uptime, and the removed client and the upstream peer match no stored
  // address.
  EXPECT_THAT(rows, ElementsAre("Zed lab 10.9.0.2 (none) 0 148",
                                "bob office 10.8.0.6 198.51.100.7:40000 1000 2000"));
  // The delimiter j is needed in the third piece: "(none)" is followed by a quote, which would end
  // a plain raw string. The handshake is expected as local time, so it goes through the same
  // formatter.
  EXPECT_EQ(EncodeRecord(online.PeersOnlineWireguard[0]),
            R"({"name":"Zed","status":"enable","username":"user_Zed","ipv4":"10.9.0.2",)"
            R"("ipv6":"fd00::2","b_download":"10","b_upload":"20","wg_name":"lab",)"
            R"j("endpoint":"(none)","latest_handshake":")j" +
                FormatHandshakeTime(now - 5) + R"(","transfer_rx":"0","transfer_tx":"148"})");
}

TEST_F(OnlineSessionsTest, IKEv2SessionsJoinTheClientsByName) {
  RecordingRunner runner({"ipsec"});
  ScopedHostRunner scoped(runner);
  // The second session is well formed, but no network has a client of that name, so it must be
  // dropped.
  runner.SetAnswer([](const RecordedRun&) {
    return RecordingRunner::Succeeded(
        "    ikev2-bob[3]: ESTABLISHED 5 minutes ago, 10.0.0.1[srv]...203.0.113.5[bob]\n"
        "  ikev2-nobody[4]: ESTABLISHED 1 minute ago, 10.0.0.1[srv]...203.0.113.8[x]\n");
  });
  PeersOnlineIKEv2 online;
  online.GetOnlinePeersIkev2();
  EXPECT_EQ(runner.Runs().at(0).Command(), (std::vector<std::string>{"ipsec", "status"}));
  ASSERT_EQ(online.PeersOnlineIKEv2.size(), 1u);
  // The address, limits and network come from the stored client; the endpoint and uptime come from
  // the session line, leading space included.
  EXPECT_EQ(EncodeRecord(online.PeersOnlineIKEv2[0]),
            R"({"name":"bob","status":"enable","username":"user_bob","ipv4":"10.8.0.6",)"
            R"("ipv6":"fd00::6","b_download":"10","b_upload":"20","wg_name":"office",)"
            R"("endpoint":"203.0.113.5","uptime":" 5 minutes ago"})");
}

TEST_F(OnlineSessionsTest, MissingProgramsGiveEmptyListsAndOneLogLinePerCall) {
  // An empty list of programs makes both `ipsec` and `wg` look as if they were not installed.
  RecordingRunner bare({});
  ScopedHostRunner scoped(bare);
  PeersOnlineIKEv2 ikev2;
  ikev2.GetOnlinePeersIkev2();
  ikev2.GetOnlinePeersIkev2();
  PeersOnlineWireguard wireguard;
  wireguard.GetOnlinePeersWireguard();
  EXPECT_THAT(ikev2.PeersOnlineIKEv2, IsEmpty());
  EXPECT_THAT(wireguard.PeersOnlineWireguard, IsEmpty());
  std::string log = Log();
  // Two calls for IKEv2 and one for WireGuard make three lines. A repeated failure is logged
  // again, and nothing else may write to this log.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  EXPECT_THAT(log, HasSubstr("ERROR: Package not found: ipsec\n"));
  EXPECT_THAT(log, HasSubstr("ERROR: Package not found: wg\n"));
}

}  // namespace
}  // namespace corvatel
