// A data folder of the older layout (WireGuard servers with their peers,
// keys and daily statistics) converted by the real binary: cut short by a
// crash after each step that writes and converted again by the next start,
// converted half-way by hand before, or holding records that would break the
// rules of the network and client stores. Afterwards every network, client,
// key and statistics file is there once, each WireGuard link carries its
// peers, and what could not be converted is still on disk, named in the log
// and by the audit.
//
// And a second start beside a running panel, which must stop before it
// reads or writes anything in the data folder.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/crash_points.h"

namespace corvatel::testing {
namespace {
// Its own names: the HTTP tests are compiled several files at a time.
namespace legacy_conversion {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

const std::string kData = kPanelDataDir;

bool Exists(const std::string& relative) { return fs::exists(kData + relative); }

Json DocumentOf(const std::string& relative) {
  auto text = ReadWholeFile(kData + relative);
  return text ? Json::parse(*text, nullptr, false) : Json();
}

struct KeyPair {
  std::string privateKey;
  std::string publicKey;
};

// `count` WireGuard key pairs, made by `wg` in one shell run.
std::vector<KeyPair> KeyPairs(int count) {
  const std::string lines = Shell("for i in $(seq " + std::to_string(count) +
                                  "); do k=$(wg genkey); echo \"$k $(echo $k | wg pubkey)\"; done");
  std::vector<KeyPair> pairs;
  for (const std::string& line : SplitString(lines, '\n')) {
    const size_t blank = line.find(' ');
    if (blank != std::string::npos) pairs.push_back({line.substr(0, blank), line.substr(blank + 1)});
  }
  return pairs;
}

// A day file of the current month: the collector keeps it whatever the
// history setting.
std::string StatisticsDay() {
  const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  const unsigned month = static_cast<unsigned>(today.month());
  return std::to_string(static_cast<int>(today.year())) + "/" + (month < 10 ? "0" : "") + std::to_string(month) +
         "/01.traffic";
}

struct OlderServer {
  std::string name;
  std::string subnet;  // "10.61.N.0/24"
  std::string port;
  KeyPair keys;
};

struct OlderPeer {
  std::string name;
  std::string server;
  std::string ip;
  std::string mark;
  KeyPair keys;
};

// Servers s1..sN on 10.61.N.0/24 and port 51820+N, each with peers
// cN_01..cN_M, every peer with a day of statistics.
struct OlderFolder {
  std::vector<OlderServer> servers;
  std::vector<OlderPeer> peers;

  static OlderFolder Make(int servers, int peersPerServer) {
    OlderFolder folder;
    const std::vector<KeyPair> keys = KeyPairs(servers * (peersPerServer + 1));
    size_t k = 0;
    int mark = 0;
    for (int s = 1; s <= servers; ++s) {
      const std::string n = std::to_string(s);
      folder.servers.push_back({"s" + n, "10.61." + n + ".0/24", std::to_string(51820 + s), keys.at(k++)});
      for (int p = 1; p <= peersPerServer; ++p) {
        const std::string name = "c" + n + "_" + (p < 10 ? "0" : "") + std::to_string(p);
        folder.peers.push_back(
            {name, "s" + n, "10.61." + n + "." + std::to_string(p + 1), std::to_string(++mark), keys.at(k++)});
      }
    }
    return folder;
  }

  static std::string ServerFile(const OlderServer& server) {
    return "servers/wireguard/" + server.name + "/" + server.name;
  }
  static std::string PeerFile(const OlderPeer& peer) { return "peers/" + peer.name + "/" + peer.name; }
  static std::string Statistics(const std::string& folder, const OlderPeer& peer) {
    return folder + "/" + peer.name + "/statistics/" + StatisticsDay();
  }
  static std::string StatisticsText(const OlderPeer& peer) { return "{\"rx\":" + peer.mark + "001,\"tx\":7}"; }

  static Json ServerDocument(const OlderServer& server) {
    return {{"name", server.name},
            {"private_key", server.keys.privateKey},
            {"public_key", server.keys.publicKey},
            {"interface_name", "wg" + server.port},
            {"listen_port", server.port},
            {"address", server.subnet},
            {"external_ip", "203.0.113.10"},
            {"dns_1", "1.1.1.1"},
            {"b_download", "0"},
            {"b_upload", "0"}};
  }
  static Json PeerDocument(const OlderPeer& peer) {
    return {{"name", peer.name},         {"mangle", peer.mark},
            {"status", "enable"},        {"username", "u" + peer.name},
            {"password", "pw" + peer.name}, {"allowed_IPs", peer.ip},
            {"private_key", peer.keys.privateKey}, {"public_key", peer.keys.publicKey},
            {"b_download", "0"},         {"b_upload", "0"},
            {"wg_name", peer.server}};
  }

  void Write() const {
    for (const OlderServer& server : servers) WriteDataFile(ServerFile(server), ServerDocument(server).dump());
    for (const OlderPeer& peer : peers) {
      WriteDataFile(PeerFile(peer), PeerDocument(peer).dump());
      WriteDataFile(Statistics("peers", peer), StatisticsText(peer));
    }
  }

  // The records a conversion makes of the first `servers` servers, as
  // someone converting by hand writes them.
  void ConvertByHand(size_t servers) const {
    for (size_t s = 0; s < servers; ++s) {
      const OlderServer& server = this->servers[s];
      WriteDataFile("networks/" + server.name + "/" + server.name,
                    Json({{"name", server.name},
                          {"address", server.subnet},
                          {"upstream", "203.0.113.10"},
                          {"dns_1", "1.1.1.1"},
                          {"b_download", "0"},
                          {"b_upload", "0"},
                          {"wireguard",
                           {{"enabled", true},
                            {"interface_name", "wg" + server.port},
                            {"listen_port", server.port},
                            {"private_key", server.keys.privateKey},
                            {"public_key", server.keys.publicKey}}}})
                        .dump());
      for (const OlderPeer& peer : peers) {
        if (peer.server != server.name) continue;
        WriteDataFile("clients/" + peer.name + "/" + peer.name,
                      Json({{"name", peer.name},
                            {"mangle", peer.mark},
                            {"status", "enable"},
                            {"username", "u" + peer.name},
                            {"password", "pw" + peer.name},
                            {"ipv4", peer.ip},
                            {"b_download", "0"},
                            {"b_upload", "0"},
                            {"network_name", server.name},
                            {"wireguard",
                             {{"private_key", peer.keys.privateKey}, {"public_key", peer.keys.publicKey}}}})
                          .dump());
        WriteDataFile(Statistics("clients", peer), StatisticsText(peer));
      }
    }
  }
};

// The names of the sub-folders of a data folder.
std::set<std::string> FoldersOf(const std::string& relative) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kData + relative, error)) {
    if (entry.is_directory()) names.insert(entry.path().filename().string());
  }
  return names;
}

std::set<std::string> WireGuardPeersOf(const std::string& link) {
  std::set<std::string> peers;
  for (const std::string& key : SplitString(Shell("wg show " + link + " peers 2>&1"), '\n')) {
    if (!key.empty()) peers.insert(key);
  }
  return peers;
}

class LegacyConversionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (panel_ && panel_->started()) panel_->Stop();
    panel_.reset();
    ClearVpnHostState();
  }

  // A fresh host with an administrator whose token reads everything; the
  // panel not started yet.
  void PrepareAdmin() {
    if (panel_ && panel_->started()) panel_->Stop();
    ClearVpnHostState();
    PrepareHost({});
    AddPublicUplink("203.0.113.10");
    AddGroup("admins", {"*"});
    AddUser({.username = "alice", .groups = {"admins"}});
    token_ = AddToken("alice");
  }

  // The file of the record `kind` ("network", "client") `name`, which the
  // API shows; an empty object when either does not.
  Json Shown(const std::string& kind, const std::string& name) const {
    EXPECT_EQ(Get("/" + kind + "/" + name, token_).status, 200);
    const Json stored = DocumentOf(kind + "s/" + name + "/" + name);
    EXPECT_TRUE(stored.is_object());
    return stored.is_object() ? stored : Json::object();
  }

  // Every server is a network with its keys and port, every peer a client
  // with its address, mark, user name, keys and statistics, each exactly
  // once; every link carries its peers; the older folders are gone.
  void ExpectConverted(const OlderFolder& older) {
    std::set<std::string> networks;
    for (const OlderServer& server : older.servers) {
      SCOPED_TRACE("network " + server.name);
      networks.insert(server.name);
      Json stored = Shown("network", server.name);
      EXPECT_EQ(stored["address"], server.subnet);
      EXPECT_EQ(stored["wireguard"]["listen_port"], server.port);
      EXPECT_EQ(stored["wireguard"]["private_key"], server.keys.privateKey);
      EXPECT_EQ(stored["wireguard"]["public_key"], server.keys.publicKey);
      EXPECT_EQ(TrimSpace(Shell("wg show wg" + server.port + " public-key")), server.keys.publicKey);
    }
    std::set<std::string> clients;
    std::map<std::string, std::set<std::string>> peersOfLink;
    for (const OlderPeer& peer : older.peers) {
      SCOPED_TRACE("client " + peer.name);
      clients.insert(peer.name);
      Json stored = Shown("client", peer.name);
      EXPECT_EQ(stored["network_name"], peer.server);
      EXPECT_EQ(stored["ipv4"], peer.ip);
      EXPECT_EQ(stored["mangle"], peer.mark);
      EXPECT_EQ(stored["username"], "u" + peer.name);
      EXPECT_EQ(stored["wireguard"]["private_key"], peer.keys.privateKey);
      EXPECT_EQ(stored["wireguard"]["public_key"], peer.keys.publicKey);
      EXPECT_EQ(TextOf(kData + OlderFolder::Statistics("clients", peer)), OlderFolder::StatisticsText(peer));
      for (const OlderServer& server : older.servers) {
        if (server.name == peer.server) peersOfLink["wg" + server.port].insert(peer.keys.publicKey);
      }
    }
    for (const auto& [link, peers] : peersOfLink) {
      EXPECT_EQ(WireGuardPeersOf(link), peers) << link;
    }
    EXPECT_EQ(FoldersOf("networks"), networks);
    EXPECT_EQ(FoldersOf("clients"), clients);
    EXPECT_FALSE(Exists("servers")) << "the older servers are converted";
    EXPECT_FALSE(Exists("peers")) << "the older peers are converted";
  }

  std::optional<RunningPanel> panel_;
  std::string token_;
};

// The panel killed after each step of the conversion that writes, then
// started again: the second start finishes the conversion from the older
// folders, taking the records the first one wrote as its own.
TEST_F(LegacyConversionTest, AConversionKilledAfterAnyWriteIsFinishedByTheNextStart) {
  const OlderFolder older = OlderFolder::Make(4, 10);
  const OlderPeer& firstPeer = older.peers.front();
  const OlderPeer& middlePeer = older.peers[older.peers.size() / 2];
  const OlderPeer& lastPeer = older.peers.back();
  struct KillPoint {
    std::string after;
    std::function<bool()> reached;
    bool midConversion;  // the older folders still stand when it is reached
  };
  const std::vector<KillPoint> points = {
      {"the first network's record", [] { return Exists("networks/s1/s1"); }, true},
      {"the first client's record", [&] { return Exists("clients/" + firstPeer.name + "/" + firstPeer.name); },
       true},
      {"a client's statistics", [&] { return Exists(OlderFolder::Statistics("clients", middlePeer)); }, true},
      {"the last network's record", [] { return Exists("networks/s4/s4"); }, true},
      {"the last client's record", [&] { return Exists("clients/" + lastPeer.name + "/" + lastPeer.name); },
       false},
      {"the removal of the older servers", [] { return !Exists("servers/wireguard"); }, false},
  };
  for (const KillPoint& point : points) {
    SCOPED_TRACE("killed after " + point.after);
    PrepareAdmin();
    older.Write();
    panel_.emplace();
    ASSERT_TRUE(panel_->started());
    ASSERT_TRUE(StopWhen(*panel_, point.reached)) << "the step never came";
    const bool olderStood = Exists("servers/wireguard");
    Crash(*panel_);
    if (point.midConversion) {
      EXPECT_TRUE(olderStood) << "stopped only after the conversion";
    }
    StartPanel(panel_, token_);
    ExpectConverted(older);
    EXPECT_THAT(PanelLogMessages(), Not(::testing::Contains(HasSubstr("set aside"))))
        << "a record of its own is no conflict";
  }
}

TEST_F(LegacyConversionTest, AFolderConvertedHalfWayByHandIsFinished) {
  const OlderFolder older = OlderFolder::Make(3, 4);
  PrepareAdmin();
  older.Write();
  older.ConvertByHand(2);
  StartPanel(panel_, token_);
  ExpectConverted(older);
}

// Older records that would break a rule of their store are set aside: kept
// on disk as they were, named in the log and by the audit; the others are
// converted, and the next start leaves it so.
TEST_F(LegacyConversionTest, OlderRecordsThatBreakAStoreRuleAreSetAsideAndReported) {
  const OlderFolder good = OlderFolder::Make(1, 2);  // s1 with c1_01, c1_02
  const OlderServer& s1 = good.servers[0];
  const OlderPeer& first = good.peers[0];
  const std::vector<KeyPair> keys = KeyPairs(4);
  auto peerLike = [&](const std::string& name, const std::function<void(Json&)>& change) {
    OlderPeer peer = {name, s1.name, "10.61.1.50", "50", keys[0]};
    Json document = OlderFolder::PeerDocument(peer);
    change(document);
    return document.dump();
  };
  auto serverLike = [&](const std::string& name, const std::function<void(Json&)>& change) {
    OlderServer server = {name, "10.62.0.0/24", "51840", keys[1]};
    Json document = OlderFolder::ServerDocument(server);
    change(document);
    return document.dump();
  };
  struct Row {
    const char* record;
    std::string file;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"a peer on another's address", "peers/d_address/d_address",
       peerLike("d_address", [&](Json& d) { d["allowed_IPs"] = first.ip; })},
      {"a peer with another's mark", "peers/d_mark/d_mark",
       peerLike("d_mark", [&](Json& d) { d["mangle"] = first.mark; })},
      {"a peer with another's user name", "peers/d_user/d_user",
       peerLike("d_user", [&](Json& d) { d["username"] = "u" + first.name; })},
      {"a peer without keys", "peers/d_nokey/d_nokey",
       peerLike("d_nokey", [](Json& d) { d["private_key"] = d["public_key"] = ""; })},
      {"a peer file cut in half", "peers/d_cut/d_cut", peerLike("d_cut", [](Json&) {}).substr(0, 40)},
      {"a server on another's port", "servers/wireguard/t_port/t_port",
       serverLike("t_port", [&](Json& d) { d["listen_port"] = s1.port; })},
      {"an empty server file", "servers/wireguard/t_empty/t_empty", ""},
      {"a server file cut in half", "servers/wireguard/t_cut/t_cut", serverLike("t_cut", [](Json&) {}).substr(0, 60)},
      {"a server whose port is a number", "servers/wireguard/t_number/t_number",
       serverLike("t_number", [](Json& d) { d["listen_port"] = 51841; })},
      {"a server without keys", "servers/wireguard/t_nokey/t_nokey",
       serverLike("t_nokey", [](Json& d) { d["private_key"] = d["public_key"] = ""; })},
  };
  // A peer of a server set aside goes aside with it.
  const std::string peerOfSetAside =
      Json({{"name", "e_follower"}, {"allowed_IPs", "10.62.0.2"}, {"wg_name", "t_port"}, {"mangle", "60"},
            {"username", "ue"}, {"private_key", keys[2].privateKey}, {"public_key", keys[2].publicKey}})
          .dump();
  PrepareAdmin();
  good.Write();
  for (const Row& row : rows) WriteDataFile(row.file, row.text);
  WriteDataFile("peers/e_follower/e_follower", peerOfSetAside);

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    StartPanel(panel_, token_);
    const std::vector<std::string> log = PanelLogMessages();
    const std::vector<std::string> findings = AuditFindings(token_);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.record);
      const std::string name = fs::path(row.file).filename().string();
      EXPECT_EQ(TextOf(kData + row.file), row.text) << "kept as it was";
      EXPECT_THAT(log, ::testing::Contains(HasSubstr("Legacy WireGuard data set aside: " + kData +
                                          fs::path(row.file).parent_path().string() + "/")));
      EXPECT_THAT(findings, ::testing::Contains(HasSubstr(kData + fs::path(row.file).parent_path().string())));
      EXPECT_EQ(Get((row.file.starts_with("peers/") ? "/client/" : "/network/") + name, token_).status, 404);
    }
    EXPECT_EQ(TextOf(kData + "peers/e_follower/e_follower"), peerOfSetAside);
    EXPECT_EQ(Get("/client/e_follower", token_).status, 404);
    // The valid ones are converted, and their older records gone.
    EXPECT_EQ(TrimSpace(Shell("wg show wg" + s1.port + " public-key")), s1.keys.publicKey);
    EXPECT_EQ(WireGuardPeersOf("wg" + s1.port),
              (std::set<std::string>{good.peers[0].keys.publicKey, good.peers[1].keys.publicKey}));
    for (const OlderPeer& peer : good.peers) {
      EXPECT_EQ(Get("/client/" + peer.name, token_).data()["network_name"], s1.name);
      EXPECT_FALSE(Exists("peers/" + peer.name));
    }
    EXPECT_FALSE(Exists("servers/wireguard/" + s1.name));
    EXPECT_EQ(FoldersOf("networks"), std::set<std::string>{s1.name});
    EXPECT_EQ(FoldersOf("clients"), (std::set<std::string>{good.peers[0].name, good.peers[1].name}));
    panel_->Stop();
    ClearVpnHostState();
    AddPublicUplink("203.0.113.10");
  }
  // Mended by hand, a peer set aside is converted into the network its
  // server became at the next start, and its older folder goes.
  WriteDataFile("peers/d_nokey/d_nokey", peerLike("d_nokey", [&](Json& d) {
                  d["private_key"] = keys[3].privateKey;
                  d["public_key"] = keys[3].publicKey;
                }));
  StartPanel(panel_, token_);
  EXPECT_EQ(Get("/client/d_nokey", token_).data()["network_name"], s1.name);
  EXPECT_EQ(WireGuardPeersOf("wg" + s1.port), (std::set<std::string>{good.peers[0].keys.publicKey,
                                                                     good.peers[1].keys.publicKey, keys[3].publicKey}));
  EXPECT_FALSE(Exists("peers/d_nokey"));
  EXPECT_TRUE(Exists("peers/d_mark/d_mark"));
}

// Every entry under the data folder: its kind, size, modification time and
// bytes.
std::map<std::string, std::string> DataFolderState() {
  std::map<std::string, std::string> state;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(kData, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) != 0) continue;
    std::string shown = std::to_string(entry.st_mode) + " " + std::to_string(entry.st_size) + " " +
                        std::to_string(entry.st_mtim.tv_sec) + "." + std::to_string(entry.st_mtim.tv_nsec);
    if (S_ISREG(entry.st_mode)) shown += " " + TextOf(it->path().string());
    state[it->path().string()] = shown;
  }
  return state;
}

// The running panel is held still (SIGSTOP: it keeps its port and its hold
// on the data folder) while a restore of its own is being staged; a second
// start must leave all of it alone and end with an error.
TEST_F(LegacyConversionTest, ASecondStartBesideARunningPanelTouchesNoData) {
  PrepareAdmin();
  StartPanel(panel_, token_);
  WriteDataFile("backups/_restore/new/networks/n1/n1", "{\"name\":\"n1\"}");
  const OlderServer older = OlderFolder::Make(1, 0).servers[0];
  WriteDataFile(OlderFolder::ServerFile(older), OlderFolder::ServerDocument(older).dump());
  ASSERT_EQ(::kill(panel_->pid(), SIGSTOP), 0);
  const std::map<std::string, std::string> before = DataFolderState();

  RunningPanel second;
  ASSERT_TRUE(second.started());
  EXPECT_NE(second.WaitForExit(), 0);
  EXPECT_EQ(DataFolderState(), before);
  EXPECT_THAT(PanelLogMessages(), ::testing::Contains(HasSubstr("Another process holds the data directory " + kData)));

  ASSERT_EQ(::kill(panel_->pid(), SIGCONT), 0);
  EXPECT_EQ(Get("/system/status", token_).status, 200) << "the first panel goes on";
}

}  // namespace legacy_conversion
}  // namespace
}  // namespace corvatel::testing
