// Traffic logging and the diagnostics views of the real binary: settings
// stored and applied, the rule file that rsyslogd accepts and runs, the
// LOG rule that a forwarded connection passes with the network's prefix,
// the metrics text read as Influx line protocol, and the log views.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "http/api_caller.h"
#include "http/http_client.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// SyslogReceiver binds this port and the settings body names it as remote_syslog_server_port, so
// both ends must use this one constant or the forwarded record reaches no socket.
constexpr int kSyslogPort = 5514;
// An apply must create this file while logging is on and remove it once logging is off. The test
// also includes it in a configuration of its own.
constexpr char kRuleFile[] = "/etc/rsyslog.d/corvatel-iptables.conf";

// A UDP socket on 127.0.0.1 that the remote syslog output sends to.
class SyslogReceiver {
 public:
  // Binding happens in the constructor because UDP is not queued for a port without a socket: the
  // receiver must exist before the message is sent. Failure to bind is only recorded, so check
  // bound() before waiting in Receive().
  SyslogReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kSyslogPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    // With this timeout a lost datagram fails the test after ten seconds instead of blocking
    // recv() for good.
    timeval wait{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  }
  ~SyslogReceiver() { ::close(fd_); }
  bool bound() const { return bound_; }
  // One datagram, or "" after 10 s.
  std::string Receive() {
    // recv() returns one datagram per call and drops what does not fit, so a record longer than
    // 4096 bytes would arrive cut.
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    // The length comes from recv(), which adds no terminator. An empty datagram, a timeout and an
    // error all give "".
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The exit status of a command line the test wrote.
int ShellStatus(const std::string& command_line) {
  // Output of the command goes to /dev/null, so that stdout holds just the number echo prints,
  // such as "0\n", which is trimmed for stoi. Pass a single command: the redirection covers only
  // the last one of a list, and stray output would make stoi throw or misread.
  return std::stoi(std::string(TrimSpace(Shell(command_line + " >/dev/null 2>&1; echo $?"))));
}

// One line of Influx line protocol: measurement, tags, fields, timestamp.
struct InfluxLine {
  std::string measurement;
  // Keyed by tag name, so a tag that occurs twice in a line keeps its last value.
  std::map<std::string, std::string> tags;
  // Left as raw text such as count=1i, where the trailing i marks an integer in line protocol.
  std::string fields;
  std::string timestamp;
};

// Splits at unescaped `separator`s.
std::vector<std::string> SplitUnescaped(const std::string& text, char separator) {
  // Starting with one empty part keeps back() valid and means that the result holds at least one
  // part, even for empty text.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash is copied together with the character after it, so an escaped separator does not
    // split and the escape stays in the part: a\,b,c gives a\,b and c. A backslash at the very end
    // is copied as a plain character.
    if (text[i] == '\\' && i + 1 < text.size()) {
      parts.back() += text.substr(i, 2);
      ++i;
    } else if (text[i] == separator) {
      // Two separators in a row, or one at the end, leave an empty part, which lets the caller
      // notice malformed input.
      parts.emplace_back();
    } else {
      parts.back() += text[i];
    }
  }
  return parts;
}

// Splits in three passes: blanks separate the sections, commas the series, and = each tag.
// "system,networks=1 count=1i 1700" gives measurement system, the tag networks with value 1,
// fields count=1i and timestamp 1700. Quotes are not understood, so a blank inside a quoted field
// value would split the line too.
std::optional<InfluxLine> ParseInfluxLine(const std::string& line) {
  std::vector<std::string> sections = SplitUnescaped(line, ' ');
  // Line protocol lets a writer omit the timestamp; this parser does not, because the test
  // compares the timestamps. A doubled blank gives a fourth, empty section and is refused as well.
  if (sections.size() != 3 || !IsDigits(sections[2]) || sections[1].find('=') == std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string> series = SplitUnescaped(sections[0], ',');
  InfluxLine parsed{series[0], {}, sections[1], sections[2]};
  for (size_t i = 1; i < series.size(); ++i) {
    std::vector<std::string> pair = SplitUnescaped(series[i], '=');
    // "a" gives one part and "a=b=c" three; either one rejects the whole line, not just the tag.
    if (pair.size() != 2 || pair[0].empty()) return std::nullopt;
    parsed.tags[pair[0]] = pair[1];
  }
  return parsed;
}

// Each test gets its own prepared host, account and running panel. Settings go in through the API,
// and the results are read back from files, from iptables-save or from the API itself.
class MonitoringApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    // This uplink address is the one that later appears as P= in the log prefix of the network.
    AddPublicUplink("203.0.113.20");
    AddGroup("operators", {"traffic:read", "traffic:write", "diagnostics:read", "network:read", "network:write",
                           "client:read", "client:write", "system_config:read"});
    AddUser({.username = "operator", .groups = {"operators"}});
    token_ = AddToken("operator");
    StartPanel(panel_, token_);
  }

  void TearDown() override {
    // The rsyslogd that one test starts is a daemon of its own and outlives the test body, so it
    // is stopped through its pid file. Tests that never started it pass through here as well,
    // hence the check for the file and the discarded errors. Deleting a namespace also removes the
    // veth pair that has an end in it.
    Shell("[ -f /run/rsyslogd-test.pid ] && kill $(cat /run/rsyslogd-test.pid);"
          " ip netns del cvm-peer 2>/dev/null; ip netns del cvm-far 2>/dev/null");
    // The panel goes first, so that it is no longer running while the host state is cleared.
    panel_.reset();
    ClearVpnHostState();
  }

  // A status other than 200 is recorded as a failure, but the call still returns, since gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  Json Data(const std::string& target) const {
    ApiAnswer answer = Get(target, token_);
    EXPECT_EQ(answer.status, 200) << target << " " << answer.raw;
    return answer.data();
  }

  // The PUT only starts the job, so its end is found by polling: 600 rounds of 50 ms give it at
  // least 30 s. A failed ASSERT or FAIL leaves this helper only, and the calling test goes on.
  void ApplyAndWait() {
    ApiAnswer started = Put("/monitoring/apply", token_, Json::object());
    ASSERT_EQ(started.status, 200) << started.raw;
    for (int i = 0; i < 600; ++i) {
      if (Data("/monitoring/apply/status") == "idle") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the apply job did not end";
  }

  // One client is enabled and one disabled, so that the metrics test can tell the total of 2 from
  // the enabled count of 1.
  void AddOfficeWithClients() {
    ApiAnswer network = Post("/network", token_,
                             {{"name", "office"}, {"address", "10.8.0.0/24"}, {"wireguard", {{"enabled", true}}}});
    ASSERT_EQ(network.status, 200) << network.raw;
    WaitForStatusOK(token_);
    ASSERT_EQ(Post("/client", token_, {{"name", "alice"}, {"network_name", "office"}}).status, 200);
    ASSERT_EQ(Post("/client", token_, {{"name", "bob"}, {"network_name", "office"}, {"status", "disable"}}).status,
              200);
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

// The path of a log line is checked in pieces: rsyslogd accepts the configuration, the packet
// counter shows that the LOG rule matched, and a separate rsyslogd turns a handmade kernel line
// into the forwarded record. The last part checks that switching off undoes the file and the
// rules.
TEST_F(MonitoringApiTest, RemoteSyslogRuleIsAcceptedByRsyslogAndForwardsTheNetworksLogLines) {
  AddOfficeWithClients();
  // The body leaves out "enabled" on purpose; the answer must show that choosing a method turned
  // it on. "new" is the state that must come back as --ctstate NEW in the rule.
  ApiAnswer edit = Put("/monitoring", token_,
                       {{"enabled_remote_syslog", true},
                        {"remote_syslog_server", "127.0.0.1"},
                        {"remote_syslog_server_port", kSyslogPort},
                        {"interface_in", true},
                        {"new", true}});
  ASSERT_EQ(edit.status, 200) << edit.raw;
  EXPECT_EQ(edit.data()["enabled"], true) << "a method switched on switches logging on";
  ApplyAndWait();

  ASSERT_TRUE(std::filesystem::exists(kRuleFile));
  auto rsyslogConf = ReadWholeFile("/etc/rsyslog.conf");
  ASSERT_TRUE(rsyslogConf);
  // An interval of 0 turns off rsyslog's rate limit on the system log socket, which would
  // otherwise drop messages in a burst.
  EXPECT_THAT(*rsyslogConf, HasSubstr("SysSock.RateLimit.Interval=\"0\""));
  // With -N1 rsyslogd checks the configuration and exits without serving. ShellStatus discards the
  // output, so the command is run again for its messages if the check fails.
  EXPECT_EQ(ShellStatus("rsyslogd -N1 -f /etc/rsyslog.conf"), 0) << Shell("rsyslogd -N1 -f /etc/rsyslog.conf 2>&1");

  // The network's LOG rule carries the prefix and the selected state.
  const std::string rules = Shell("iptables-save -c -t filter");
  EXPECT_THAT(rules, HasSubstr("-m conntrack --ctstate NEW"));
  EXPECT_THAT(rules, HasSubstr("--log-prefix \"P=203.0.113.20,N=office \""));

  // A forwarded connection of a client of the network passes that rule.
  Shell("sysctl -qw net.ipv4.ip_forward=1;"
        " ip netns add cvm-peer && ip netns add cvm-far;"
        " ip link add cvmp type veth peer name eth0 netns cvm-peer;"
        " ip link add cvmf type veth peer name eth0 netns cvm-far;"
        " ip address add 10.99.0.1/32 dev cvmp && ip link set cvmp up;"
        " ip route add 10.8.0.2/32 dev cvmp;"
        " ip address add 192.0.2.1/24 dev cvmf && ip link set cvmf up;"
        " ip -n cvm-peer address add 10.8.0.2/32 dev eth0 && ip -n cvm-peer link set eth0 up;"
        " ip -n cvm-peer route add 10.99.0.1 dev eth0 && ip -n cvm-peer route add default via 10.99.0.1;"
        " ip -n cvm-far address add 192.0.2.2/24 dev eth0 && ip -n cvm-far link set eth0 up;"
        " ip -n cvm-far route add default via 192.0.2.1");
  // bash itself opens /dev/udp and sends one datagram with one byte. It enters the host by cvmp
  // and leaves by cvmf, so it is forwarded rather than delivered locally. Its length is 20 + 8 + 1
  // = 29 bytes, the LEN in the message handed to logger below.
  Shell("ip netns exec cvm-peer bash -c \"printf x > /dev/udp/192.0.2.2/9\"");
  std::string logged;
  for (const std::string& line : SplitString(Shell("iptables-save -c -t filter"), '\n')) {
    // The blank after "office" ends the name, so a network whose name merely begins with office
    // would not match.
    if (Contains(line, "P=203.0.113.20,N=office ")) logged = line;
  }
  // With -c a saved rule starts with [packets:bytes], so "[1:" means exactly one packet; a count
  // of 10 would not match.
  EXPECT_THAT(logged, ::testing::StartsWith("[1:")) << "the LOG rule saw the connection: " << logged;

  // rsyslogd with the rule file turns such a kernel line into the
  // forwarded record. This kernel logs nothing from a network namespace
  // other than its first, so the line is handed to rsyslogd as the kernel's
  // would arrive: a message at level 4. The daemon reads only a socket of
  // its own, never the machine's kernel log.
  SyslogReceiver receiver;
  ASSERT_TRUE(receiver.bound());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // rsyslogd reads it.
  std::ofstream("/tmp/rsyslog-test.conf") << "module(load=\"imuxsock\" SysSock.Name=\"/run/rsyslog-test.sock\")\n"
                                          << "$IncludeConfig " << kRuleFile << "\n";
  ASSERT_EQ(ShellStatus("rsyslogd -f /tmp/rsyslog-test.conf -i /run/rsyslogd-test.pid"), 0);
  // The command can return before the daemon has made its socket, so allow up to 100 x 50 ms = 5
  // s. Running out of time shows up as a failing logger below.
  for (int i = 0; i < 100 && !std::filesystem::exists("/run/rsyslog-test.sock"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The warning severity is level 4 in syslog, and -u sends to the test daemon's socket instead of
  // the system's.
  ASSERT_EQ(ShellStatus("logger -u /run/rsyslog-test.sock -p user.warning 'P=203.0.113.20,N=office IN=cvmp "
                        "OUT=cvmf SRC=10.8.0.2 DST=192.0.2.2 LEN=29 TOS=0x00 PROTO=UDP SPT=40000 DPT=9 LEN=9'"),
            0);
  const std::string record = receiver.Receive();
  // P= has become PUBLIC=, N= has become NETWORK=, and each port follows its address. DIR is not
  // in the line sent, so the rule file must have added it. A substring match leaves room for the
  // syslog header.
  EXPECT_THAT(record, HasSubstr("DIR=OUT PUBLIC=203.0.113.20 NETWORK=office SRC=10.8.0.2 SPT=40000 DST=192.0.2.2 "
                                "DPT=9 PROTO=UDP IN=cvmp"));

  // Logging off removes the rule file and the LOG rules.
  ASSERT_EQ(Put("/monitoring", token_, {{"enabled", false}}).status, 200);
  // The edit alone is not enough: the file and the rules are checked after a second apply has
  // ended.
  ApplyAndWait();
  EXPECT_FALSE(std::filesystem::exists(kRuleFile));
  EXPECT_THAT(Shell("iptables-save -t filter"), ::testing::Not(HasSubstr("P=203.0.113.20")));
}

// Settings are refused in two ways here: metrics because they depend on InfluxDB, and InfluxDB
// because the host lacks Telegraf.
TEST_F(MonitoringApiTest, SettingsAreCheckedAndInfluxDBIsRefusedWithoutTelegraf) {
  ApiAnswer metrics = Put("/monitoring", token_, {{"enabled_metrics", true}});
  EXPECT_EQ(metrics.status, 400);
  EXPECT_EQ(metrics.fields()["enabled_metrics"], "InfluxDB must be enabled to use Metrics") << metrics.raw;

  // All the InfluxDB settings are filled in, so that the request gets past the field checks and is
  // refused for Telegraf.
  ApiAnswer influx = Put("/monitoring", token_,
                         {{"enabled_influxdb", true}, {"influxdb_url", "http://192.0.2.9:8086"},
                          {"influxdb_token", "t"}, {"influxdb_bucket", "b"}, {"influxdb_organization", "o"}});
  EXPECT_EQ(influx.status, 400);
  EXPECT_EQ(influx.message(), "Telegraf is not installed");
  // A refused edit must not leave the switch stored as on.
  EXPECT_EQ(Data("/monitoring")["enabled_influxdb"], false);

  const Json state = Data("/monitoring/status");
  EXPECT_EQ(state["telegraf"], "");
  EXPECT_EQ(state["pid_telegraf"], "");
  EXPECT_NE(state["rsyslog"], "") << "rsyslog is installed";

  // Two applies at once: one runs, the other is refused.
  ApiAnswer first = Put("/monitoring/apply", token_, Json::object());
  ApiAnswer second = Put("/monitoring/apply", token_, Json::object());
  EXPECT_EQ(first.status, 200);
  // The first job may already have ended when the second request arrives, and then 200 is a
  // correct answer too. So the message is checked only if there was a refusal.
  if (second.status != 200) {
    EXPECT_EQ(second.message(), "Monitoring configuration is already being applied");
  }
}

TEST_F(MonitoringApiTest, MetricsTextIsLineProtocolCountingTheNetworksAndClients) {
  AddOfficeWithClients();
  // The whole text arrives as a single JSON string inside the usual answer, not as an array of
  // lines.
  const std::string text = Data("/monitoring/metrics");
  std::vector<InfluxLine> lines;
  for (const std::string& raw : SplitString(text, '\n')) {
    if (raw.empty()) continue;
    auto parsed = ParseInfluxLine(raw);
    ASSERT_TRUE(parsed) << "not line protocol: " << raw;
    EXPECT_EQ(parsed->fields, "count=1i");
    lines.push_back(*parsed);
  }
  // One network with two clients must give four lines, with the network third and the system last.
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines.back().measurement, "system");
  EXPECT_EQ(lines.back().tags["networks"], "1");
  EXPECT_EQ(lines.back().tags["clients_total"], "2");
  // The disabled client counts towards the total but not here, and no client has connected, so
  // online stays 0.
  EXPECT_EQ(lines.back().tags["clients_enabled"], "1");
  EXPECT_EQ(lines.back().tags["clients_online"], "0");
  EXPECT_EQ(lines[2].measurement, "network");
  EXPECT_EQ(lines[2].tags["wg_enabled"], "1");
  EXPECT_EQ(lines[2].tags["clients_total"], "2");
  // The lines must describe one moment, so a timestamp taken anew for each line would fail here.
  for (const InfluxLine& line : lines) EXPECT_EQ(line.timestamp, lines[0].timestamp);

  // The listener for telegraf serves the same text.
  HttpAnswer listener = Fetch(HttpTarget(kDefaultWebPort, "127.0.0.1"), HttpRequest("GET", "/metrics", {}, ""));
  EXPECT_EQ(listener.status, 200);
  EXPECT_THAT(listener.body, HasSubstr("system,networks=1,clients_total=2,clients_enabled=1,clients_online=0"));
}

TEST_F(MonitoringApiTest, LogViewsReturnTheLastLinesOfEachSource) {
  std::filesystem::create_directories("/etc/openvpn/corvatel/logs");
  std::ofstream("/etc/openvpn/corvatel/logs/office.log") << "Mon Jan 12 15:04:05 2024 Peer Connection Initiated\n";
  std::ofstream("/etc/openvpn/corvatel/logs/connections.log")
      << "2024-05-01 10:20:30 CONNECT cn=alice\n2024-05-01 10:25:00 DISCONNECT cn=alice\n";
  std::ofstream("/etc/openvpn/corvatel/logs/auth.log") << "2024-05-01 10:20:29 AUTH OK user=alice\n";

  // With lines=1 just the later entry remains. The view splits it into the leading date and time
  // and the message after them.
  const Json connections = Data("/diagnostics/logs/openvpn_connections?lines=1");
  ASSERT_EQ(connections.size(), 1u) << connections;
  EXPECT_EQ(connections[0]["timestamp"], "2024-05-01 10:25:00");
  EXPECT_EQ(connections[0]["message"], "DISCONNECT cn=alice");
  EXPECT_EQ(Data("/diagnostics/logs/openvpn_auth")[0]["message"], "AUTH OK user=alice");

  // A count typed wrong still shows the log: its last 100 lines.
  {
    // Opening the file again truncates the two earlier entries, and the block closes the stream so
    // that its contents are on disk before the request.
    std::ofstream many("/etc/openvpn/corvatel/logs/connections.log");
    for (int i = 1; i <= 150; ++i) many << "2024-05-01 10:20:30 CONNECT cn=c" << i << "\n";
  }
  const Json defaulted = Data("/diagnostics/logs/openvpn_connections?lines=abc");
  ASSERT_EQ(defaulted.size(), 100u) << defaulted;
  // The last 100 of 150 entries begin at 150 - 100 + 1 = 51.
  EXPECT_EQ(defaulted.front()["message"], "CONNECT cn=c51");
  EXPECT_EQ(defaulted.back()["message"], "CONNECT cn=c150");

  const Json openvpn = Data("/diagnostics/logs/openvpn");
  bool sawOffice = false;
  for (const Json& entry : openvpn) {
    // The network name in brackets comes from the name of the log file, and OpenVPN's "Mon Jan 12
    // 15:04:05 2024" is rewritten with the year first. The loop searches for the entry rather than
    // relying on its position.
    if (entry["message"] == "[office] Peer Connection Initiated") sawOffice = entry["timestamp"] == "2024-Jan-12 15:04:05";
  }
  EXPECT_TRUE(sawOffice) << openvpn;

  const Json panel = Data("/diagnostics/logs/panel?lines=2");
  ASSERT_EQ(panel.size(), 2u) << panel;
  // What the panel last logged varies, so the test asks only for a timestamp that was recognised.
  EXPECT_FALSE(panel[1]["timestamp"].get<std::string>().empty());
  // An unknown source is answered with 200 and an empty list, not with an error.
  EXPECT_EQ(Data("/diagnostics/logs/nosuch"), Json::array());
  for (const char* source : {"system", "ikev2", "firewall", "telegraf", "wireguard"}) {
    // What these sources hold depends on the host, so only the shape of the answer is checked.
    EXPECT_TRUE(Data(std::string("/diagnostics/logs/") + source).is_array()) << source;
  }

  const Json info = Data("/diagnostics/info");
  EXPECT_TRUE(info["openvpn_processes"].is_null()) << "no network runs OpenVPN";
  EXPECT_THAT(info["interfaces"].get<std::string>(), HasSubstr("cvh0"));
  // "Mounted on" is a column heading of df, so it is present whatever disks the host has.
  EXPECT_THAT(info["disk_usage"].get<std::string>(), HasSubstr("Mounted on"));
}

}  // namespace
}  // namespace corvatel::testing
