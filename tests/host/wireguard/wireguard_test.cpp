// WireGuard links and peers with the real `ip` and `wg` of the sandbox. This
// kernel has no WireGuard link type: tests/sandbox/fakebin/ip answers
// `ip link add ... type wireguard` by starting wireguard-go, whose device the
// real `wg` configures and reads back.
#include "corvatel/wireguard/wireguard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/record_file.h"
#include "base/strings.h"
#include "config/config.h"
#include "corvatel/networks/networks.h"
#include "corvatel/operations/network_lookups.h"
#include "corvatel/system/system_settings.h"
#include "corvatel/wireguard/online_sessions.h"
#include "host/fake_tools.h"
#include "support/said.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeCall;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string Shell(const std::string& command_line) {
  std::string out;
  FILE* pipe = ::popen(command_line.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

std::string Trimmed(const std::string& text) { return std::string(TrimSpace(text)); }

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines = SplitString(text, '\n');
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The WireGuard links on the host, as `wg` lists them.
std::vector<std::string> WireGuardLinks() {
  // Fields() points into the text, which must outlive the loop.
  const std::string listing = Shell("wg show interfaces");
  std::vector<std::string> links;
  for (std::string_view link : Fields(listing)) links.emplace_back(link);
  std::sort(links.begin(), links.end());
  return links;
}

std::string PublicKeyOf(const std::string& private_key) {
  return Trimmed(Shell("echo " + private_key + " | wg pubkey"));
}

class WireGuardHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.SetDataDir(dir_.path() / "data");
    settings_.SetLogDir(dir_.path());
    Config.LogLevel = "DEBUG";
    ASSERT_TRUE(SysConf.Read());
    ASSERT_TRUE(WGConf.Read());      // on
    ASSERT_TRUE(WGSettings.Read());  // mtu 1420, keep-alive 25
    SNetworks.Read();

    network_key_ = Trimmed(Shell("wg genkey"));
    alice_key_ = Trimmed(Shell("wg genkey"));
    ASSERT_EQ(network_key_.size(), 44u);
    office_.Name = NetworkName::FromText("office");
    office_.Address = Cidr::FromText("10.8.0.0/24");
    office_.AddressWireGuard = HostAddress::FromText("10.8.0.1");
    office_.IPv6 = true;
    office_.AddressIPv6 = Cidr::FromText("fd00:8::1/64");
    office_.WireGuard.emplace();
    office_.WireGuard->Enabled = true;
    office_.WireGuard->InterfaceName = "wg51820";
    office_.WireGuard->ListenPort = Port::FromText("51820");
    office_.WireGuard->PrivateKey = network_key_;
    office_.WireGuard->MTU = 1380;
    office_.Clients = {{"alice", Member("alice", "10.8.0.5", "fd00:8::5", alice_key_)},
                       {"bob", Member("bob", "10.8.0.6", "", Trimmed(Shell("wg genkey")))}};
    office_.Clients["bob"].Status = ClientStatus::Disabled();
    SNetworks.SetNetwork(office_);
    testing::ClearFakeCalls();
  }
  void TearDown() override {
    Shell("for l in $(wg show interfaces); do ip link del dev $l; done 2>/dev/null");
    std::filesystem::remove_all(dir_.path() / "data");
    SNetworks.Read();
  }

  static Client Member(const std::string& name, const std::string& ipv4, const std::string& ipv6,
                       const std::string& private_key) {
    Client client;
    client.Name = ClientName::FromText(name);
    client.Username = "user_" + name;
    client.Status = ClientStatus::Enabled();
    client.IPv4 = HostAddress::FromText(ipv4);
    client.IPv6 = HostAddress::FromText(ipv6);
    client.NetworkName = NetworkName::FromText("office");
    client.WireGuard.emplace();
    client.WireGuard->PrivateKey = private_key;
    client.WireGuard->PublicKey = PublicKeyOf(private_key);
    return client;
  }

  const Client& Alice() const { return office_.Clients.at("alice"); }

  std::string Log() {
    auto text = ReadWholeFile(dir_ / "corvatel.log");
    return text ? *text : "";
  }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
  std::string network_key_;
  std::string alice_key_;
  Network office_;
};

TEST_F(WireGuardHostTest, CommitBuildsTheNetworksLinkAndRemovesAllOtherLinksButUpstreams) {
  Shell("ip link add dev wg0 type wireguard; ip link add dev wgup0 type wireguard");
  ASSERT_EQ(WireGuardLinks(), (std::vector<std::string>{"wg0", "wgup0"}));
  EXPECT_EQ(Said(WGConf.Commit()), "success");

  EXPECT_EQ(WireGuardLinks(), (std::vector<std::string>{"wg51820", "wgup0"}));
  std::string link = Shell("ip -o link show dev wg51820");
  EXPECT_THAT(link, HasSubstr("mtu 1380"));
  EXPECT_THAT(link, HasSubstr(",UP"));
  std::string addresses = Shell("ip -o address show dev wg51820");
  EXPECT_THAT(addresses, HasSubstr("inet 10.8.0.1/24"));
  EXPECT_THAT(addresses, HasSubstr("inet6 fd00:8::1/64"));
  EXPECT_EQ(Trimmed(Shell("wg show wg51820 listen-port")), "51820");
  // The link answers with the network's key pair: the private key got there.
  EXPECT_EQ(Trimmed(Shell("wg show wg51820 public-key")), PublicKeyOf(network_key_));
  // Only alice: bob is disabled.
  EXPECT_EQ(Shell("wg show wg51820 allowed-ips"),
            Alice().WireGuard->PublicKey + "\t10.8.0.5/32 fd00:8::5/128\n");
  EXPECT_EQ(Shell("wg show wg51820 persistent-keepalive"), Alice().WireGuard->PublicKey + "\t25\n");
  EXPECT_THAT(Log(), Not(HasSubstr("ERROR")));
  EXPECT_THAT(Shell("ls /tmp"), Not(HasSubstr("wg-key-")));
  EXPECT_THAT(testing::ReadFakeCalls(),
              Contains(FakeCall{"ip", "link", "add", "dev", "wg51820", "type", "wireguard"}));

  // A second commit starts the link over and ends where the first did.
  std::string dump = Shell("wg show wg51820 dump");
  EXPECT_EQ(Said(WGConf.Commit()), "success");
  EXPECT_EQ(Shell("wg show wg51820 dump"), dump);
}

TEST_F(WireGuardHostTest, PeerIsAddedUpdatedAndRemoved) {
  EXPECT_EQ(Said(WGConf.CommitNetworkInterface(office_)), "success");
  EXPECT_EQ(Shell("wg show wg51820 peers"), "");

  Client alice = Alice();
  EXPECT_EQ(Said(WGConf.CommitAddPeer(office_, alice)), "success");
  EXPECT_EQ(Shell("wg show wg51820 allowed-ips"),
            alice.WireGuard->PublicKey + "\t10.8.0.5/32 fd00:8::5/128\n");

  alice.IPv4 = HostAddress::FromText("10.8.0.9");
  EXPECT_EQ(Said(WGConf.CommitAddPeer(office_, alice)), "success");
  EXPECT_EQ(Shell("wg show wg51820 allowed-ips"),
            alice.WireGuard->PublicKey + "\t10.8.0.9/32 fd00:8::5/128\n");

  alice.Status = ClientStatus::Disabled();
  EXPECT_EQ(Said(WGConf.CommitAddPeer(office_, alice)), "success");
  EXPECT_EQ(Shell("wg show wg51820 peers"), "");

  alice.Status = ClientStatus::Enabled();
  EXPECT_EQ(Said(WGConf.CommitAddPeer(office_, alice)), "success");
  EXPECT_EQ(Said(WGConf.CommitRemovePeer(office_, alice)), "success");
  EXPECT_EQ(Shell("wg show wg51820 peers"), "");
  EXPECT_THAT(Log(), Not(HasSubstr("ERROR")));
  EXPECT_EQ(Said(WGConf.CommitDeleteInterface(office_)), "success");
  EXPECT_THAT(WireGuardLinks(), IsEmpty());
}

TEST_F(WireGuardHostTest, SwitchingTheServiceOffRemovesTheLinksAndOnBuildsThemAgain) {
  Shell("ip link add dev wgup0 type wireguard");
  EXPECT_EQ(Said(WGConf.Commit()), "success");
  ASSERT_EQ(WireGuardLinks(), (std::vector<std::string>{"wg51820", "wgup0"}));

  EXPECT_TRUE(WGConf.Edit(WireGuardConf{.Enabled = false}).IsDone());
  EXPECT_EQ(WireGuardLinks(), std::vector<std::string>{"wgup0"});
  EXPECT_EQ(Said(WGConf.CommitAddPeer(office_, Alice())), "success");
  EXPECT_EQ(Said(WGConf.CommitNetworkInterface(office_)), "success");
  EXPECT_EQ(WireGuardLinks(), std::vector<std::string>{"wgup0"});

  EXPECT_TRUE(WGConf.Edit(WireGuardConf{.Enabled = true}).IsDone());
  EXPECT_EQ(WireGuardLinks(), (std::vector<std::string>{"wg51820", "wgup0"}));
  EXPECT_EQ(Shell("wg show wg51820 peers"), Alice().WireGuard->PublicKey + "\n");
}

// A reload (a settings save, the switch, a key change) brings a link that
// is there in line where it stands: the device stays, with the routes hung
// on it, and so do the peers that stay; the peers no client owns go, a
// client enabled since gets its peer, and the new keep-alive reaches every
// peer. A link that is not there is built.
TEST_F(WireGuardHostTest, ReloadKeepsALinkThatIsThereWithWhatHangsOnIt) {
  EXPECT_EQ(Said(WGConf.Commit()), "success");
  const std::string ifindex = Shell("cat /sys/class/net/wg51820/ifindex");
  Shell("ip route add 10.8.0.0/24 dev wg51820 table 71820");
  const std::string stray = PublicKeyOf(Trimmed(Shell("wg genkey")));
  Shell("wg set wg51820 peer " + stray + " allowed-ips 10.8.0.77/32");
  Network office = office_;
  office.Clients["bob"].Status = ClientStatus::Enabled();
  SNetworks.SetNetwork(office);
  WireGuardSettings settings = WGSettings.Get();
  settings.KeepAlive = 0;

  EXPECT_TRUE(WGSettings.Edit(settings).IsDone());
  EXPECT_EQ(Shell("cat /sys/class/net/wg51820/ifindex"), ifindex);
  EXPECT_THAT(Shell("ip route show table 71820"), HasSubstr("10.8.0.0/24 dev wg51820"));
  const std::string alice = Alice().WireGuard->PublicKey;
  const std::string bob = office.Clients["bob"].WireGuard->PublicKey;
  EXPECT_EQ(SortedLines(Shell("wg show wg51820 allowed-ips")),
            SortedLines(alice + "\t10.8.0.5/32 fd00:8::5/128\n" + bob + "\t10.8.0.6/32\n"))
      << "the stray peer goes";
  EXPECT_EQ(SortedLines(Shell("wg show wg51820 persistent-keepalive")),
            SortedLines(alice + "\toff\n" + bob + "\toff\n"));
  EXPECT_EQ(Trimmed(Shell("wg show wg51820 public-key")), PublicKeyOf(network_key_));
  EXPECT_THAT(Shell("ip -o link show dev wg51820"), HasSubstr("mtu 1380"));

  Shell("ip link del dev wg51820");
  EXPECT_EQ(Said(WGConf.Reload()), "success");
  EXPECT_EQ(Trimmed(Shell("wg show wg51820 public-key")), PublicKeyOf(network_key_));
  EXPECT_THAT(Shell("wg show wg51820 peers"), HasSubstr(bob));
  EXPECT_THAT(Log(), Not(HasSubstr("ERROR")));
}

// alice connects from a second link on the same host; her session is read
// back from the real `wg show all dump`, and the peer on her side (whose
// allowed address is the gateway, no client's) is left out.
TEST_F(WireGuardHostTest, AHandshakeMakesTheClientOnline) {
  EXPECT_EQ(Said(WGConf.Commit()), "success");
  Shell("ip link add dev wgup1 type wireguard && ip link set up dev wgup1");
  std::string key_file = (dir_.path() / "alice.key").string();
  Shell("umask 077; echo " + alice_key_ + " > " + key_file);
  Shell("wg set wgup1 private-key " + key_file + " peer " + PublicKeyOf(network_key_) +
        " endpoint 127.0.0.1:51820 allowed-ips 10.8.0.1/32 persistent-keepalive 25");
  // Waits for the handshake itself, not for a time: the check below reads
  // what the handshake left behind.
  for (int i = 0; i < 500 && Shell("wg show wg51820 latest-handshakes").ends_with("\t0\n"); ++i) {
    ::usleep(20'000);
  }
  ASSERT_THAT(Shell("wg show wg51820 latest-handshakes"), Not(HasSubstr("\t0\n")))
      << "no handshake between wgup1 and wg51820";

  PeersOnlineWireguard online;
  online.GetOnlinePeersWireguard();

  ASSERT_EQ(online.PeersOnlineWireguard.size(), 1u);
  const PeerOnlineWireguard& session = online.PeersOnlineWireguard[0];
  EXPECT_EQ(session.Name, "alice");
  EXPECT_EQ(session.WgName, "office");
  EXPECT_THAT(session.Endpoint, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_NE(session.TransferRX, "0");
  EXPECT_THAT(session.LatestHandshake,
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(GetWireguardModuleStatus().OnlineCount, 1);
  EXPECT_EQ(office_.GetWireguardInfo().OnlineCount, 1);
}

}  // namespace
}  // namespace corvatel
