// What the host made before the panel touched it (a bridge, a veth, another
// program's tun, a process that reads a server's files) and the servers of
// other networks stay as they were when a network's OpenVPN is added,
// edited or deleted: a device name the host already uses is refused naming
// the field that derived it, a server is stopped by its own identity only,
// and a 200 means the server came up. Each row makes its host object first,
// sends one request, and reads the answer, `ip -d link` and `tc qdisc` of
// the object, and the pids of the daemons that must live on.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "http/api_caller.h"
#include "http/openvpn_fast_keys.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing::foreign_host_objects_openvpn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The network every row finds serving, on the default port 1194.
constexpr char kServing[] = "ov";

std::string Key() { return std::string(TrimSpace(Shell("wg genkey"))); }

Json OpenVpnNetwork(const std::string& name, const std::string& subnet, int port) {
  return {{"name", name}, {"address", subnet}, {"openvpn", {{"enabled", true}, {"port", port}}}};
}

struct Row {
  const char* what;
  // Made before the request: a shell line, then API calls.
  const char* host_object;
  std::function<void(const std::string& token)> setup;
  // The host object read back by `ip -d link` and `tc qdisc` ("" none).
  const char* device;
  std::function<ApiAnswer(const std::string& token)> request;
  int status;
  const char* field;  // the one field a 400 names
  // pgrep's pattern of the processes that must keep their pids.
  const char* survivors;
};

class ForeignHostObjectsOpenVpn : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFastOpenVpnKeys();
    // The sandbox has no resolver for an upstream's endpoint.
    setenv("WG_ENDPOINT_RESOLUTION_RETRIES", "0", 1);
    token_ = StartOpenVpnPanel(panel_);
    ApiAnswer serving = Post("/network", token_, OpenVpnNetwork(kServing, "10.30.0.0/24", 1194));
    ASSERT_EQ(serving.status, 200) << serving.raw;
    WaitForStatusOK(token_);
  }

  void TearDown() override {
    panel_.reset();
    Shell("pkill -9 openvpn; pkill -9 tail");
    ClearVpnHostState();
  }

  // The live (not exited) processes whose program matches `pattern`.
  static std::string Survivors(const std::string& pattern) {
    return Shell("ps -e -o pid=,stat=,args= | awk '$2 !~ /Z/ && $3 ~ /(" + pattern + ")/' | sort");
  }

  // The device as `ip -d link`, `tc qdisc` and `tc class` show it, a
  // bridge's running timers and the root's count of unclassified packets
  // left out: the kernel's own IPv6 packets on a new link (neighbour and
  // router solicitations) pass through it at times of their own.
  static std::string DeviceState(const std::string& device) {
    if (device.empty()) return "";
    return Shell("ip -d link show dev " + device + " 2>&1 | sed -E 's/[a-z_]*timer +[0-9.]+//g'; tc qdisc show dev " +
                 device + " 2>&1 | sed -E 's/direct_packets_stat [0-9]+//'; tc class show dev " + device + " 2>&1");
  }

  void Check(const Row& row) {
    SCOPED_TRACE(row.what);
    Shell(row.host_object);
    if (row.setup) {
      ASSERT_NO_FATAL_FAILURE(row.setup(token_));
    }
    const std::string device_before = DeviceState(row.device);
    const std::string survivors_before = Survivors(row.survivors);
    ASSERT_FALSE(survivors_before.empty());

    ApiAnswer answer = row.request(token_);
    EXPECT_EQ(answer.status, row.status) << answer.raw;
    if (row.status == 400) {
      EXPECT_EQ(answer.fields().size(), 1u) << answer.raw;
      EXPECT_TRUE(answer.fields().contains(row.field)) << answer.raw;
    }
    WaitForStatusOK(token_);

    EXPECT_EQ(DeviceState(row.device), device_before);
    EXPECT_EQ(Survivors(row.survivors), survivors_before);
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

ApiAnswer AddOpenVpnNetwork(const std::string& token, const std::string& name, const std::string& subnet,
                            int port) {
  return Post("/network", token, OpenVpnNetwork(name, subnet, port));
}

void AddRunning(const std::string& token, const std::string& name, const std::string& subnet, int port) {
  ApiAnswer added = AddOpenVpnNetwork(token, name, subnet, port);
  ASSERT_EQ(added.status, 200) << added.raw;
  WaitForStatusOK(token);
}

// A network whose server is gone without a pid file, as after a start
// that failed.
void AddWithoutServer(const std::string& token, const std::string& name, const std::string& subnet, int port) {
  ASSERT_NO_FATAL_FAILURE(AddRunning(token, name, subnet, port));
  const std::string pid_file = "/var/run/openvpn-corvatel-" + name + ".pid";
  // The killed server is waited for until it has exited.
  Shell("pid=$(cat " + pid_file + "); kill -9 $pid && rm " + pid_file +
        "; while [ -e /proc/$pid ] && ! grep -q '^State:.*Z' /proc/$pid/status; do sleep 0.1; done");
}

// A WireGuard upstream with its link up and a network on it: the link
// carries the panel's HTB root.
void AddUpstreamWithNetwork(const std::string& token) {
  ApiAnswer upstream = Post("/upstream/wg", token,
                            {{"name", "up1"},
                             {"enabled", false},
                             {"endpoint", "198.51.100.2:51900"},
                             {"public_key", std::string(TrimSpace(Shell("wg genkey | wg pubkey")))},
                             {"private_key", Key()},
                             {"address", "10.200.0.2/24"},
                             {"persistent_keepalive", 0}});
  ASSERT_EQ(upstream.status, 200) << upstream.raw;
  ASSERT_EQ(CallApi("PUT", "/upstream/wg/up1/connect", token).status, 200);
  ApiAnswer first = Post("/network", token,
                         {{"name", "first"}, {"upstream", "up1"}, {"address", "10.50.0.0/24"},
                          {"wireguard", {{"enabled", true}}}});
  ASSERT_EQ(first.status, 200) << first.raw;
  WaitForStatusOK(token);
  ASSERT_THAT(Shell("tc qdisc show dev wgup0"), HasSubstr("qdisc htb 1: root"));
}

TEST_F(ForeignHostObjectsOpenVpn, HostObjectsAndOtherServersOutliveEveryRequest) {
  const Row rows[] = {
      {"a bridge holds the new network's tun name", "ip link add ovpn1300 type bridge && ip link set ovpn1300 up",
       nullptr, "ovpn1300",
       [](const std::string& token) { return AddOpenVpnNetwork(token, "b1300", "10.41.0.0/24", 1300); }, 400,
       "openvpn.port", "openvpn"},
      {"a veth holds the new network's tun name", "ip link add ovpn1301 type veth peer name ovpn1301p", nullptr,
       "ovpn1301", [](const std::string& token) { return AddOpenVpnNetwork(token, "v1301", "10.42.0.0/24", 1301); },
       400, "openvpn.port", "openvpn"},
      {"another program's persistent tun holds the new network's tun name", "ip tuntap add dev ovpn1302 mode tun",
       nullptr, "ovpn1302",
       [](const std::string& token) { return AddOpenVpnNetwork(token, "t1302", "10.43.0.0/24", 1302); }, 400,
       "openvpn.port", "openvpn"},
      {"an edit moves a server onto a bridge's name", "ip link add ovpn1303 type bridge", nullptr, "ovpn1303",
       [](const std::string& token) {
         return Put(std::string("/network/") + kServing, token, {{"openvpn", {{"enabled", true}, {"port", 1303}}}});
       },
       400, "openvpn.port", "openvpn"},
      {"a delete of a network without a pid file spares lab-conf's server and a reader of lab.conf",
       "mkdir -p /etc/openvpn/corvatel && touch /etc/openvpn/corvatel/lab.conf && "
       "(setsid tail -f /etc/openvpn/corvatel/lab.conf >/dev/null 2>&1 &)",
       [](const std::string& token) {
         ASSERT_NO_FATAL_FAILURE(AddRunning(token, "lab-conf", "10.44.0.0/24", 1310));
         ASSERT_NO_FATAL_FAILURE(AddWithoutServer(token, "lab", "10.45.0.0/24", 1311));
       },
       "", [](const std::string& token) { return Delete("/network/lab", token); }, 200, "", "openvpn|tail"},
      {"the same for lbx and lbx_conf", "",
       [](const std::string& token) {
         ASSERT_NO_FATAL_FAILURE(AddRunning(token, "lbx_conf", "10.46.0.0/24", 1312));
         ASSERT_NO_FATAL_FAILURE(AddWithoutServer(token, "lbx", "10.47.0.0/24", 1313));
       },
       "", [](const std::string& token) { return Delete("/network/lbx", token); }, 200, "", "openvpn|tail"},
      {"a second network on an upstream that carries the panel's root", "", AddUpstreamWithNetwork, "wgup0",
       [](const std::string& token) {
         return Post("/network", token,
                     {{"name", "second"}, {"upstream", "up1"}, {"address", "10.51.0.0/24"},
                      {"wireguard", {{"enabled", true}}}});
       },
       200, "", "openvpn"},
      {"the service switched off ends its servers only, not a process named like them",
       "touch /tmp/openvpn-corvatel-notes && (setsid tail -f /tmp/openvpn-corvatel-notes >/dev/null 2>&1 &)",
       nullptr, "",
       [](const std::string& token) { return Put("/openvpn", token, {{"enabled", false}}); }, 200, "", "tail"},
  };
  for (const Row& row : rows) Check(row);
  EXPECT_THAT(Shell("pgrep -a openvpn"), Not(HasSubstr("openvpn")));
}

// Another program's tun under a stored server's name when the panel
// starts: the server is not started on it, and the tun gets no root of the
// panel's shaping.
TEST_F(ForeignHostObjectsOpenVpn, AnotherProgramsTunUnderAServersNameGetsNoRoot) {
  ASSERT_THAT(Shell("tc qdisc show dev ovpn1194"), HasSubstr("htb"));
  panel_.reset();
  // The server outlives the panel: it is ended, and its name taken.
  Shell("pid=$(cat /var/run/openvpn-corvatel-" + std::string(kServing) +
        ".pid); kill -9 $pid; for i in $(seq 100); do [ -e /sys/class/net/ovpn1194 ] || break; sleep 0.1; done;"
        " ip tuntap add dev ovpn1194 mode tun");
  const std::string tun = DeviceState("ovpn1194");
  ASSERT_THAT(tun, Not(HasSubstr("htb")));
  StartPanel(panel_, token_);
  EXPECT_EQ(DeviceState("ovpn1194"), tun);
  EXPECT_THAT(Survivors("openvpn"), Not(HasSubstr("openvpn")));
}

}  // namespace
}  // namespace corvatel::testing::foreign_host_objects_openvpn
