// The collector against real netfilter counters: a client's address lives in
// a second network namespace ("peer"), a third ("far") stands for the
// internet, and the sandbox host forwards between them through the
// network's mangle chain, as it would for a VPN client.
#include "corvatel/traffic/traffic_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/calendar.h"
#include "config/config.h"
#include "corvatel/host/host.h"
#include "corvatel/networks/networks.h"
#include "corvatel/operations/client_operations.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/shaping/traffic_control.h"
#include "corvatel/startup/loader.h"
#include "corvatel/system/status.h"
#include "corvatel/traffic/traffic_statistics.h"
#include "host/links.h"
#include "host/office_client.h"
#include "support/said.h"
#include "support/scoped_settings.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using testing::AddUplink;
using testing::Shell;

class TrafficCollectorHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.UseSandboxPanel(dir_.path());
    AddUplink("cvr0", "203.0.113.9/24", "203.0.113.1");
    loadAndCommit();
    ASSERT_EQ(PanelStatus.Status(), kStatusOK);

    Network office;
    office.Name = NetworkName::FromText("office");
    office.Address = Cidr::FromText("10.8.0.0/24");
    office.Upstream = "203.0.113.9";
    office.WireGuard.emplace();
    office.WireGuard->Enabled = true;
    ASSERT_EQ(Said(NetworkAdd(office)), "success");
    ASSERT_EQ(AddClient("laptop", "10.8.0.2"), "success");

    // peer holds the client's address behind cvtp; far sits behind cvtf.
    Shell("sysctl -qw net.ipv4.ip_forward=1;"
          " ip netns add cvt-peer && ip netns add cvt-far;"
          " ip link add cvtp type veth peer name eth0 netns cvt-peer;"
          " ip link add cvtf type veth peer name eth0 netns cvt-far;"
          " ip address add 10.99.0.1/32 dev cvtp && ip link set cvtp up;"
          " ip route add 10.8.0.2/32 dev cvtp;"
          " ip address add 192.0.2.1/24 dev cvtf && ip link set cvtf up;"
          " ip -n cvt-peer address add 10.8.0.2/32 dev eth0 && ip -n cvt-peer link set eth0 up;"
          " ip -n cvt-peer route add 10.99.0.1 dev eth0 && ip -n cvt-peer route add default via 10.99.0.1;"
          " ip -n cvt-far address add 192.0.2.2/24 dev eth0 && ip -n cvt-far link set eth0 up;"
          " ip -n cvt-far route add default via 192.0.2.1");
  }

  void TearDown() override {
    WaitForNetworkTasks();
    // Deleting a namespace takes its veth pair along.
    Shell("ip netns del cvt-peer; ip netns del cvt-far");
    testing::ClearVpnKernelState();
    Shell("ip link del cvr0");
    std::filesystem::remove_all(dir_.path() / "data");
    SNetworks.Read();
    TC.GetIpInterfaces();
  }

  // A client of office at `ip`; what the add said.
  static std::string AddClient(const std::string& name, const std::string& ip) {
    Client client = testing::OfficeClient(name, ip);
    return Said(ClientAdd(client));
  }

  // One UDP datagram of `bytes` payload bytes from namespace `from`; nobody
  // listens, so the far side answers with an ICMP error.
  static void SendDatagram(const std::string& from, const std::string& to, int bytes) {
    Shell("ip netns exec " + from + " bash -c \"printf '%" + std::to_string(bytes) + "s' x > /dev/udp/" + to +
          "/9\"");
  }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
};

TEST_F(TrafficCollectorHostTest, ForwardedBytesLandInTheClientsDayFileAndTheChainIsZeroed) {
  SendDatagram("cvt-peer", "192.0.2.2", 500);   // upload: 528 bytes on the wire
  SendDatagram("cvt-far", "10.8.0.2", 1200);    // download: 1228 bytes
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  TrafficCollector collector(Host(), [] { return std::chrono::system_clock::now(); });
  collector.CollectStatistics();

  const std::string today = LocalDate(std::time(nullptr));
  TrafficStatistics day{.Account = "laptop", .Date = today, .TrafficDownload = 0, .TrafficUpload = 0, .Dir = "clients"};
  ASSERT_TRUE(day.Read()) << Shell("iptables -t mangle -nxvL ZVM0_office");
  // Each direction also carries the other side's ICMP error (at most 576
  // bytes), which keeps the two sums apart.
  EXPECT_GE(day.TrafficUpload, 528);
  EXPECT_LT(day.TrafficUpload, 1228);
  EXPECT_GE(day.TrafficDownload, 1228);

  const ClientMarkComments comments({"laptop"});
  TrafficByClient left;
  parseMangleVerboseOutput(Shell("iptables -t mangle -nxvL ZVM0_office"), IpFamily::kIPv4, comments, left);
  EXPECT_TRUE(left.empty()) << "the pass zeroes what it counted";

  // The traffic routes and pages read the month and the period list.
  TrafficStatisticsPeriod month{.Account = "laptop",
                                .Year = std::stoll(today.substr(0, 4)),
                                .Month = std::stoll(today.substr(5, 2)),
                                .Statistics = {},
                                .Dir = "clients"};
  month.GetStatistics();
  const int64_t dayOfMonth = std::stoll(today.substr(8, 2));
  ASSERT_GE(month.Statistics.size(), static_cast<size_t>(dayOfMonth));
  EXPECT_EQ(month.Statistics[dayOfMonth - 1].TrafficDownload, day.TrafficDownload);
  const std::vector<TrafficAvailablePeriod> periods = GetAvailablePeriods("laptop");
  ASSERT_EQ(periods.size(), 1u);
  EXPECT_EQ(periods[0].Months, std::vector<int64_t>{month.Month});
}

// "ipv6_bob"'s IPv4 comments read as bob's IPv6 ones: the family of the
// listing tells whose they are.
TEST_F(TrafficCollectorHostTest, TrafficOfAClientNamedIPv6AndAnotherClientsNameIsItsOwn) {
  ASSERT_EQ(AddClient("bob", "10.8.0.5"), "success");
  ASSERT_EQ(AddClient("ipv6_bob", "10.8.0.3"), "success");
  Shell("ip -n cvt-peer address add 10.8.0.3/32 dev eth0 && ip route add 10.8.0.3/32 dev cvtp");
  SendDatagram("cvt-far", "10.8.0.3", 1200);  // download: 1228 bytes
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  TrafficCollector collector(Host(), [] { return std::chrono::system_clock::now(); });
  collector.CollectStatistics();

  const std::string today = LocalDate(std::time(nullptr));
  TrafficStatistics owner{.Account = "ipv6_bob", .Date = today, .TrafficDownload = 0, .TrafficUpload = 0,
                          .Dir = "clients"};
  ASSERT_TRUE(owner.Read()) << Shell("iptables -t mangle -nxvL ZVM0_office");
  EXPECT_GE(owner.TrafficDownload, 1228);
  TrafficStatistics other{.Account = "bob", .Date = today, .TrafficDownload = 0, .TrafficUpload = 0,
                          .Dir = "clients"};
  EXPECT_FALSE(other.Read()) << other.TrafficDownload << " " << other.TrafficUpload;
}

}  // namespace
}  // namespace corvatel
