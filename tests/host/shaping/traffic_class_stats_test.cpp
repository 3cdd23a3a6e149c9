// The read-outs of the shaping state against the real tc of the sandbox: the
// classes that shaping makes on veth links are read back per device, per
// network and per client, and a class that holds traffic shows its counters
// as the kernel keeps them.
#include "corvatel/shaping/traffic_class_stats.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "corvatel/networks/networks.h"
#include "corvatel/shaping/traffic_control.h"
#include "corvatel/wireguard/upstreams.h"
#include "host/links.h"
#include "support/said.h"
#include "support/sample_network.h"
#include "support/scoped_settings.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::AddWireGuardLink;
using testing::AddUplink;
using testing::Shell;
using testing::WireGuardNetwork;

std::string Row(const TcClassInfo& c) {
  return c.Dev + " " + c.Handle + " parent " + c.Parent + " rate " + std::to_string(c.Rate) +
         " ceil " + std::to_string(c.Ceil) + " sent " + std::to_string(c.Bytes) + "/" +
         std::to_string(c.Packets) + " dropped " + std::to_string(c.Drops) + " backlog " +
         std::to_string(c.Backlog) + "/" + std::to_string(c.Qlen);
}

std::vector<std::string> Rows(const std::vector<TcClassInfo>& classes) {
  std::vector<std::string> rows;
  for (const TcClassInfo& c : classes) rows.push_back(Row(c));
  return rows;
}

std::string Row(const TcClientStats& s) {
  return s.Direction + " " + s.Protocol + " " + s.Dev + " " + s.Handle + " rate " +
         std::to_string(s.Rate) + " ceil " + std::to_string(s.Ceil);
}

std::vector<std::string> Rows(const std::vector<TcClientStats>& stats) {
  std::vector<std::string> rows;
  for (const TcClientStats& s : stats) rows.push_back(Row(s));
  return rows;
}

std::vector<std::string> Devices(const std::vector<TcInterfaceInfo>& interfaces) {
  std::vector<std::string> devices;
  for (const TcInterfaceInfo& info : interfaces) devices.push_back(info.Dev);
  return devices;
}

// A gateway eth0; "office" on wg51820 with alice (mark 5, up 10, down 20)
// and the disabled bob (mark 6); "lab" on wg51821 without clients.
class TrafficClassStatsHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.SetDataDir(dir_.path() / "data");
    settings_.SetLogDir(dir_.path());
    SNetworks.Read();
    SWgUpstreams.Read();
    AddUplink("eth0", "192.0.2.2/24", "192.0.2.1");
    AddWireGuardLink("wg51820");
    AddWireGuardLink("wg51821");
    office_ = WireGuardNetwork("office", "wg51820");
    office_.Clients = {{"alice", Member("alice", "5", "enable")},
                       {"bob", Member("bob", "6", "disable")}};
    SNetworks.SetNetwork(office_);
    SNetworks.SetNetwork(WireGuardNetwork("lab", "wg51821"));
    // The traffic-control row of the load-and-commit.
    TC.GetIpInterfaces();
    EXPECT_EQ(Said(TC.DeleteAllInterface()), "success");
    EXPECT_EQ(Said(TC.AddAllInterface()), "success");
    EXPECT_EQ(Said(TC.AddAllSpeedLimit()), "success");
  }
  void TearDown() override {
    Shell("for l in eth0 wg51820 wg51821 tcs0; do ip link del $l; done 2>/dev/null");
    TC.GetIpInterfaces();
    std::filesystem::remove_all(dir_.path() / "data");
    SNetworks.Read();
    SWgUpstreams.Read();
  }

  static Client Member(const std::string& name, const std::string& mark, const std::string& status) {
    Client client;
    client.Name = ClientName::FromText(name);
    client.Mangle = TrafficMark::FromText(mark);
    client.Status = ClientStatus::FromText(status);
    client.BUpload = Bandwidth::FromText("10");
    client.BDownload = Bandwidth::FromText("20");
    client.NetworkName = NetworkName::FromText("office");
    return client;
  }

  Network office_;
  testing::TempDir dir_;
  testing::ScopedSettings settings_;
};

TEST_F(TrafficClassStatsHostTest, ReadOutsShowTheClassesShapingMade) {
  const std::vector<TcInterfaceInfo> all = GetAllTcInterfaces();
  ASSERT_EQ(Devices(all), (std::vector<std::string>{"eth0", "wg51821", "wg51820"}));
  EXPECT_THAT(Rows(all[0].Classes),
              UnorderedElementsAre(
                  "eth0 1:5 parent root rate 1250000 ceil 1250000 sent 0/0 dropped 0 backlog 0/0",
                  "eth0 1:4005 parent root rate 1250000 ceil 1250000 sent 0/0 dropped 0 backlog 0/0"));
  EXPECT_THAT(all[1].Classes, IsEmpty());
  EXPECT_THAT(Rows(all[2].Classes),
              UnorderedElementsAre(
                  "wg51820 1:8005 parent root rate 2500000 ceil 2500000 sent 0/0 dropped 0 backlog 0/0",
                  "wg51820 1:c005 parent root rate 2500000 ceil 2500000 sent 0/0 dropped 0 backlog 0/0"));

  const std::vector<TcInterfaceInfo> office = GetTcNetworkStats(office_);
  ASSERT_EQ(Devices(office), (std::vector<std::string>{"eth0", "wg51820"}));
  EXPECT_EQ(Rows(office[0].Classes), Rows(all[0].Classes));
  EXPECT_EQ(Rows(office[1].Classes), Rows(all[2].Classes));

  EXPECT_THAT(Rows(GetTcClientStats(Member("alice", "5", "enable"))),
              ElementsAre("upload ipv4 eth0 1:5 rate 1250000 ceil 1250000",
                          "upload ipv6 eth0 1:4005 rate 1250000 ceil 1250000",
                          "download ipv4 wg51820 1:8005 rate 2500000 ceil 2500000",
                          "download ipv6 wg51820 1:c005 rate 2500000 ceil 2500000"));
  // A disabled client has no classes to find.
  EXPECT_THAT(GetTcClientStats(Member("bob", "6", "disable")), IsEmpty());

  // A changed limit shows at the next read.
  Client faster = Member("alice", "5", "enable");
  faster.BDownload = Bandwidth::FromText("30");
  EXPECT_EQ(Said(TC.CommitChangeSpeedLimit(faster)), "success");
  EXPECT_THAT(Rows(GetTcClientStats(faster)),
              ElementsAre("upload ipv4 eth0 1:5 rate 1250000 ceil 1250000",
                          "upload ipv6 eth0 1:4005 rate 1250000 ceil 1250000",
                          "download ipv4 wg51820 1:8005 rate 3750000 ceil 3750000",
                          "download ipv6 wg51820 1:c005 rate 3750000 ceil 3750000"));
}

// Sends `count` UDP datagrams that make 512-byte frames on the wire.
void SendFrames(const char* address, int count) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ASSERT_EQ(::inet_pton(AF_INET, address, &to.sin_addr), 1);
  const std::string payload(512 - 14 - 20 - 8, 'x');  // less Ethernet, IPv4 and UDP headers
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(payload.size()));
  }
  ::close(fd);
}

TEST_F(TrafficClassStatsHostTest, CountersOfAClassHoldingTrafficAreReadAsTheKernelKeepsThem) {
  // A class of 8 bit/s lets the first frame through on its initial tokens
  // and holds the others; without IPv6 nothing else enters it.
  Shell("ip link add tcs0 type veth peer name tcs0p && sysctl -qw net.ipv6.conf.tcs0.disable_ipv6=1"
        " && ip link set tcs0 up && ip link set tcs0p up && ip address add 198.51.100.2/24 dev tcs0"
        " && ip neigh add 198.51.100.9 lladdr 02:00:00:00:00:09 dev tcs0"
        " && tc qdisc add dev tcs0 root handle 1: htb default 5"
        " && tc class add dev tcs0 parent 1: classid 1:5 htb rate 8bit 2>/dev/null");
  SendFrames("198.51.100.9", 5);
  // Four frames of 512 bytes queued are printed as "backlog 2Kb 4p".
  EXPECT_THAT(Rows(GetTcClassesJSON("tcs0")),
              ElementsAre("tcs0 1:5 parent root rate 1 ceil 1 sent 512/1 dropped 0 backlog 2048/4"));
}

}  // namespace
}  // namespace corvatel
