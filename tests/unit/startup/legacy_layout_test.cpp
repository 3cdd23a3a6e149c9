// The conversion of the older data layout at start-up, in a data folder of
// the test's own.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/record_file.h"
#include "base/record_codec.h"
#include "corvatel/networks/networks.h"
#include "corvatel/startup/legacy_layout.h"
#include "support/test_folders.h"

namespace corvatel::testing {
namespace {

namespace fs = std::filesystem;

class LegacyLayoutTest : public ::testing::Test {
 protected:
  // Converted networks are also loaded into the shared SNetworks, so they are removed here or the
  // next test would find them.
  void TearDown() override {
    for (const auto& [name, nw] : SNetworks.GetNetworks()) SNetworks.DeleteNetwork(name);
  }

  // The path is plain concatenation, so the data folder must end with a slash and the relative
  // part must not begin with one. The stream is a temporary and closes at the end of its
  // statement, which puts the text on disk before the conversion reads it.
  void Put(const std::string& relative, const std::string& text) {
    fs::path path = Config.DataDir + relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  static bool Exists(const std::string& relative) { return FileExists(Config.DataDir + relative); }

  static Json Document(const std::string& relative) {
    return Json::parse(*ReadWholeFile(Config.DataDir + relative));
  }

  // Keys of the form `wg` prints; whether they belong together is the
  // load's to tell.
  static std::string Key(char c) { return std::string(43, c) + "="; }

  // Writes one server, which is the name of its folder, file and record alike, and two peers.
  // alice belongs to it through wg_name and has a statistics file; stray names a server that does
  // not exist. The server has no b_download, so the conversion must supply one.
  void PutOlderWireGuard(const std::string& server) {
    Put("servers/wireguard/" + server + "/" + server,
        R"({"name":")" + server + R"(","address":"10.5.0.0/24","listen_port":"51820","interface_name":"wg51820",)"
        R"("endpoint":"vpn.example.org","external_ip":"203.0.113.7","ikev2":true,"b_upload":"5",)"
        R"("private_key":")" + Key('S') + R"(","public_key":")" + Key('T') + R"("})");
    Put("peers/alice/alice", R"({"name":"alice","allowed_IPs":"10.5.0.2","wg_name":")" + server +
                                 R"(","private_key":")" + Key('a') + R"(","public_key":")" + Key('b') +
                                 R"(","status":"enable","username":"alice","mangle":"1"})");
    Put("peers/alice/statistics/2026_01", "traffic");
    Put("peers/stray/stray", R"({"name":"stray","wg_name":"elsewhere"})");
  }

  TestFolders folders_;
};

// The choice is made per folder. IKEv2 has no newer folder and moves; openvpn exists already, so
// its content wins and the older folder stays where it was, with nothing overwritten or lost.
TEST_F(LegacyLayoutTest, OlderServiceFoldersMoveOnlyWhenTheNewOnesAreMissing) {
  Put("servers/IKEv2/IKEv2.conf", "ike");
  Put("servers/OpenVPN/OpenVPN.conf", "ovpn");
  Put("openvpn/OpenVPN.conf", "current");
  migrateDataPaths();
  EXPECT_EQ(*ReadWholeFile(Config.DataDir + "ikev2/IKEv2.conf"), "ike");
  EXPECT_FALSE(Exists("servers/IKEv2"));
  EXPECT_EQ(*ReadWholeFile(Config.DataDir + "openvpn/OpenVPN.conf"), "current");
  EXPECT_TRUE(Exists("servers/OpenVPN/OpenVPN.conf"));
}

TEST_F(LegacyLayoutTest, ServersAndPeersBecomeNetworksAndClientsThenGo) {
  PutOlderWireGuard("office");
  MigrateLegacyWireguard();

  Json office = Document("networks/office/office");
  // Several values change their name or place: external_ip becomes upstream, endpoint becomes
  // vpn_domain, and the flat ikev2 flag becomes an object with enabled. The absent b_download is
  // filled in as "0".
  EXPECT_EQ(office["upstream"], "203.0.113.7");
  EXPECT_EQ(office["vpn_domain"], "vpn.example.org");
  EXPECT_EQ(office["b_download"], "0");
  EXPECT_EQ(office["b_upload"], "5");
  EXPECT_EQ(office["ikev2"]["enabled"], true);
  EXPECT_EQ(office["wireguard"]["interface_name"], "wg51820");
  Json alice = Document("clients/alice/alice");
  EXPECT_EQ(alice["network_name"], "office");
  EXPECT_EQ(alice["ipv4"], "10.5.0.2");
  EXPECT_EQ(alice["wireguard"]["public_key"], Key('b'));
  EXPECT_EQ(*ReadWholeFile(Config.DataDir + "clients/alice/statistics/2026_01"), "traffic");
  // A peer without a known server has no network to join, so it is not converted, and it does not
  // hold back the removal of the older folders.
  EXPECT_FALSE(Exists("clients/stray"));
  EXPECT_EQ(SNetworks.GetNetwork("office")->Clients.count("alice"), 1u);
  EXPECT_FALSE(Exists("servers"));
  EXPECT_FALSE(Exists("peers"));
  EXPECT_FALSE(NeedsMigration());
}

// A name with a blank is not accepted for a network, so that record stays in its old place.
// Removal goes record by record, which is why office and alice are gone while the folder around
// the refused one remains.
TEST_F(LegacyLayoutTest, ARecordSetAsideStaysAndTheConvertedOnesGo) {
  PutOlderWireGuard("office");
  Put("servers/wireguard/bad name/bad name", R"({"name":"bad name"})");
  MigrateLegacyWireguard();
  EXPECT_TRUE(Exists("networks/office/office"));
  EXPECT_FALSE(Exists("networks/bad name"));
  EXPECT_TRUE(Exists("servers/wireguard/bad name/bad name"));
  EXPECT_FALSE(Exists("servers/wireguard/office"));
  EXPECT_FALSE(Exists("peers/alice"));
  EXPECT_TRUE(NeedsMigration()) << "the next start looks at it again";
}

// A record that cannot be written (a file where the clients' folder
// belongs) keeps all of the older data, at this start and the next: the
// networks already written are no sign of a finished conversion.
TEST_F(LegacyLayoutTest, AConversionThatCannotWriteKeepsTheOlderDataAtEveryStart) {
  PutOlderWireGuard("office");
  // A plain file under this name makes creating clients/alice fail whatever rights the test runs
  // with, while the networks can still be written.
  Put("clients", "not a folder");
  // The second round begins with networks/office/office already on disk, the state that must not
  // be taken for a finished conversion.
  for (int start = 1; start <= 2; ++start) {
    MigrateLegacyWireguard();
    EXPECT_TRUE(Exists("networks/office/office")) << "start " << start;
    EXPECT_TRUE(Exists("servers/wireguard/office/office")) << "start " << start;
    EXPECT_TRUE(Exists("peers/alice/statistics/2026_01")) << "start " << start;
  }
}

// Older records beside networks are those of a conversion a crash (or a
// person) left half done: converted all the same, the networks kept.
TEST_F(LegacyLayoutTest, OlderDataBesideANetworkIsConvertedBeforeItGoes) {
  // Written straight to disk, so the conversion meets a newer record that it did not make itself.
  Put("networks/home/home", R"({"name":"home","address":"10.6.0.0/24"})");
  PutOlderWireGuard("office");
  EXPECT_TRUE(NeedsMigration());
  MigrateLegacyWireguard();
  EXPECT_TRUE(Exists("networks/home/home"));
  EXPECT_EQ(Document("networks/office/office")["address"], "10.5.0.0/24");
  EXPECT_EQ(Document("clients/alice/alice")["network_name"], "office");
  EXPECT_FALSE(Exists("servers/wireguard"));
  EXPECT_FALSE(Exists("peers"));
}

}  // namespace
}  // namespace corvatel::testing
