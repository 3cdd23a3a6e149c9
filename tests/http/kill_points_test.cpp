// A client or network change cut short by a crash at each boundary of its
// steps (operations/change_steps.h): the panel is killed there, started
// again, and then the host must be what a clean start builds from the
// records, the audit must find nothing, and every client of an OpenVPN
// network must hold exactly one valid certificate while no other name
// holds one. The change either happened whole or not at all.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/crash_points.h"
#include "http/openvpn_fast_keys.h"

namespace corvatel::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// easy-rsa on the panel's PKI, as the panel runs it.
const std::string kEasyRsa = "EASYRSA_PKI=" + std::string(kPki) + " EASYRSA_BATCH=1 /usr/share/easy-rsa/easyrsa";

// A network delete writes the VPN-subnet set a few steps after its record
// went (after the server's stop, which waits, or the link's removal): a set
// still holding the subnet shows the panel was stopped in between.
bool InVpnSubnetSet(const std::string& subnet) {
  return Shell("ipset list zov_vpn_nets").find(subnet) != std::string::npos;
}

std::string FileText(const std::string& path) {
  auto text = ReadWholeFile(path);
  return text ? *text : "";
}

constexpr char kTunnel[] = "tunnel";  // OpenVPN only
constexpr char kOffice[] = "office";  // WireGuard only, on wg51820
const std::vector<std::string> kDevices = {kUplink, "wg51820", "wg51821", "ovpn1194", "ovpn1195"};
// The program of a network delete's chain removal, the step before its
// record goes: its run is short, and later steps (the global filter's
// rebuild) run it again.
constexpr char kChainRemoval[] = "ip6tables-restore";

class KillPointsTest;

// A request that holds its own copies of what it sends: the thread that
// makes it may outlive the kill point.
using Call = std::function<ApiAnswer()>;

Json NetworkBody(const std::string& name, const std::string& address, bool wireguard, bool openvpn,
                 const std::string& port = "51820") {
  Json body = {{"name", name}, {"address", address}};
  if (wireguard) body["wireguard"] = {{"enabled", true}, {"listen_port", port}};
  if (openvpn) body["openvpn"] = {{"enabled", true}};
  return body;
}

// One kill point: what stands before the change, the change, where the
// panel is stopped, what must be half done at that moment, and whether the
// change stands after the restart.
struct KillPoint {
  const char* where;
  std::function<void(KillPointsTest&)> before;
  std::function<Call(const KillPointsTest&)> change;
  std::function<bool(RunningPanel&)> stop;
  std::function<bool()> halfDone;
  std::function<bool(const KillPointsTest&)> standsAfter;
};

class KillPointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFastOpenVpnKeys();
    HoldableRunsOf(kChainRemoval);
    token_ = StartOpenVpnPanel(panel_);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(AddNetwork(kTunnel, "10.9.0.0/24", false, true).status, 200);
    ASSERT_EQ(AddNetwork(kOffice, "10.8.0.0/24", true, false).status, 200);
    WaitForStatusOK(token_);
  }

  void TearDown() override {
    ReleaseHeldRunsOf(kChainRemoval);
    if (panel_ && panel_->started()) panel_->Stop();
    // The servers the panel started, by their pid files.
    Shell("for f in /var/run/openvpn-corvatel-*.pid; do [ -f $f ] && kill -9 $(cat $f); rm -f $f; done 2>/dev/null");
    ClearVpnHostState();
  }

 public:
  // The kill points' tables reach these.
  ApiAnswer AddNetwork(const std::string& name, const std::string& address, bool wireguard, bool openvpn,
                       const std::string& port = "51820") const {
    return Post("/network", token_, NetworkBody(name, address, wireguard, openvpn, port));
  }

  ApiAnswer AddClient(const std::string& name, const std::string& network) const {
    return Post("/client", token_, {{"network_name", network}, {"name", name}});
  }

  // Makes the call on a thread of its own, stops the panel where `stop`
  // says and kills it. The answer the call got, if any: 0 when the
  // connection broke, -1 when it is still open after a few seconds (a
  // daemon the panel started meanwhile inherited the panel's end).
  static int CrashDuring(Call call, RunningPanel& panel, const std::function<bool(RunningPanel&)>& stop,
                         const std::string& where) {
    auto status = std::make_shared<std::atomic<int>>(-1);
    std::thread([call = std::move(call), status] { status->store(call().status); }).detach();
    const bool stopped = stop(panel);
    Crash(panel);
    WaitUntil([&] { return status->load() != -1; }, 5);
    EXPECT_TRUE(stopped) << where << ": the step never came";
    return status->load();
  }

  // Each point from the state the one before left: the change cut short
  // there, then the restart's result checked.
  template <size_t N>
  void RunKillPoints(const KillPoint (&points)[N]) {
    for (const KillPoint& point : points) {
      SCOPED_TRACE(point.where);
      const auto began = std::chrono::steady_clock::now();
      if (point.before) point.before(*this);
      const int answer = CrashDuring(point.change(*this), *panel_, point.stop, point.where);
      EXPECT_LE(answer, 0) << point.where << ": the change ended before the panel was stopped";
      EXPECT_TRUE(point.halfDone()) << point.where << ": the panel was not stopped between the steps";
      ExpectConvergedAfterRestart(point.where);
      EXPECT_TRUE(point.standsAfter(*this)) << point.where;
      std::printf("kill point \"%s\": %.1f s\n", point.where,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
  }

  // Starts the panel again on the host the crash left, and checks what
  // it built against a clean start from the same records.
  void ExpectConvergedAfterRestart(const std::string& where) {
    StartPanel(panel_, token_);
    EXPECT_THAT(AuditFindings(token_), IsEmpty()) << where;
    ExpectOneCertificatePerOpenVpnClient(where);
    EXPECT_EQ(DifferencesFromACleanStart(panel_, token_, kDevices), "")
        << where << ": the host after the restart (-) is not what a clean start builds (+)";
  }

  // Each client of an OpenVPN network holds one valid certificate and a
  // profile; no other name but the server's holds one.
  void ExpectOneCertificatePerOpenVpnClient(const std::string& where) const {
    std::multiset<std::string> expected = {"vpn.test"};
    for (const Json& row : Get("/openvpn/clients", token_).data()) {
      const std::string name = row["name"];
      expected.insert(name);
      EXPECT_EQ(row["cert_status"], "issued") << where << ": " << name;
      EXPECT_EQ(Get("/openvpn/client_profile/" + name, token_).status, 200) << where << ": " << name;
    }
    EXPECT_EQ(ValidCertificates(), expected) << where;
  }

  bool ClientExists(const std::string& name) const { return Get("/client/" + name, token_).status == 200; }
  bool NetworkExists(const std::string& name) const { return Get("/network/" + name, token_).status == 200; }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

TEST_F(KillPointsTest, AClientChangeKilledAtAnyStepEndsWholeOrNotAtAll) {
  const auto addTo = [](std::string name, std::string network) {
    return [=](const KillPointsTest& t) -> Call {
      return [token = t.token_, name, network] {
        return Post("/client", token, {{"network_name", network}, {"name", name}});
      };
    };
  };
  const auto remove = [](std::string name) {
    return [=](const KillPointsTest& t) -> Call {
      return [token = t.token_, name] { return Delete("/client/" + name, token); };
    };
  };
  const auto stored = [](std::string name) { return [=](const KillPointsTest& t) { return t.ClientExists(name); }; };
  const auto gone = [](std::string name) { return [=](const KillPointsTest& t) { return !t.ClientExists(name); }; };
  const auto existing = [](std::string name, std::string network) {
    return [=](KillPointsTest& t) { ASSERT_EQ(t.AddClient(name, network).status, 200) << name; };
  };
  // clang-format off
  const KillPoint points[] = {
      {"OpenVPN add: after the record, before the certificate", {}, addTo("ann", kTunnel),
       [](RunningPanel& p) { return StopWhen(p, [] { return Exists(ClientFile("ann")); }); },
       [] { return !Exists(IssuedCert("ann")); }, stored("ann")},
      {"OpenVPN add: after the certificate, before the client files", {}, addTo("ben", kTunnel),
       [](RunningPanel& p) { return StopAfterRunOf(p, "sign-req client ben"); },
       [] { return Exists(IssuedCert("ben")); }, stored("ben")},
      {"OpenVPN delete: after the revocation, before the record", existing("cat", kTunnel), remove("cat"),
       [](RunningPanel& p) { return StopAfterRunOf(p, "gen-crl"); },
       [] { return Exists(ClientFile("cat")) && !Exists(IssuedCert("cat")); }, stored("cat")},
      {"OpenVPN delete: after the record, before the client files", existing("dan", kTunnel), remove("dan"),
       [](RunningPanel& p) { return StopWhen(p, [] { return !Exists(ClientFile("dan")); }); },
       [] { return !Exists(IssuedCert("dan")); }, gone("dan")},
      {"WireGuard add: after the record, before the mark rules", {}, addTo("eve", kOffice),
       [](RunningPanel& p) { return StopWhen(p, [] { return Exists(ClientFile("eve")); }); },
       [] { return !ChainExists("ZVM0_office", "mangle"); }, stored("eve")},
      {"WireGuard delete: after the record, before the mark rules", existing("fay", kOffice), remove("fay"),
       [](RunningPanel& p) { return StopWhen(p, [] { return !Exists(ClientFile("fay")); }); },
       [] { return Shell("iptables -t mangle -S ZVM0_office").find("fay") != std::string::npos; }, gone("fay")},
  };
  // clang-format on
  RunKillPoints(points);
}

TEST_F(KillPointsTest, ANetworkChangeKilledAtAnyStepEndsWholeOrNotAtAll) {
  const auto add = [](Json body) {
    return [=](const KillPointsTest& t) -> Call {
      return [token = t.token_, body] { return Post("/network", token, body); };
    };
  };
  const auto addVpn2 = add(NetworkBody("vpn2", "10.7.0.0/24", false, true));
  const auto addWg2 = add(NetworkBody("wg2", "10.6.0.0/24", true, false, "51821"));
  const auto remove = [](std::string name) {
    return [=](const KillPointsTest& t) -> Call {
      return [token = t.token_, name] { return Delete("/network/" + name, token); };
    };
  };
  const auto stored = [](std::string name) { return [=](const KillPointsTest& t) { return t.NetworkExists(name); }; };
  const auto gone = [](std::string name) { return [=](const KillPointsTest& t) { return !t.NetworkExists(name); }; };
  const auto holdChainRemoval = [](KillPointsTest&) { HoldNextRunOf(kChainRemoval); };
  const auto afterChainRemoval = [](RunningPanel& p) { return StopAfterHeldRunOf(p, kChainRemoval); };
  const auto recordOf = [](std::string name) { return [=] { return Exists(NetworkFile(name)); }; };
  const auto noRecordOf = [](std::string name) { return [=] { return !Exists(NetworkFile(name)); }; };
  // Each point starts from the networks the one before left.
  // clang-format off
  const KillPoint points[] = {
      {"OpenVPN add: after the record, before the server", {}, addVpn2,
       [=](RunningPanel& p) { return StopWhen(p, recordOf("vpn2")); },
       [] { return !Exists("/var/run/openvpn-corvatel-vpn2.pid"); }, stored("vpn2")},
      {"OpenVPN delete: after the record, before the server stops", {}, remove("vpn2"),
       [=](RunningPanel& p) { return StopWhen(p, noRecordOf("vpn2")); },
       [] { return InVpnSubnetSet("10.7.0.0/24"); }, gone("vpn2")},
      {"OpenVPN add: after the server, before the chains", {}, addVpn2,
       [](RunningPanel& p) { return StopWhen(p, [] { return Exists("/var/run/openvpn-corvatel-vpn2.pid"); }); },
       [] { return !ChainExists("ZV_vpn2"); }, stored("vpn2")},
      {"OpenVPN delete: after the chains, before the record", holdChainRemoval, remove("vpn2"), afterChainRemoval,
       [=] { return recordOf("vpn2")() && !ChainExists("ZV_vpn2"); }, stored("vpn2")},
      {"WireGuard add: after the record, before the link", {}, addWg2,
       [=](RunningPanel& p) { return StopWhen(p, recordOf("wg2")); },
       [] { return !Exists("/sys/class/net/wg51821"); }, stored("wg2")},
      {"WireGuard delete: after the record, before the VPN-subnet set", {}, remove("wg2"),
       [=](RunningPanel& p) { return StopWhen(p, noRecordOf("wg2")); },
       [] { return InVpnSubnetSet("10.6.0.0/24"); }, gone("wg2")},
      {"WireGuard add: after the link, before the chains", {}, addWg2,
       [](RunningPanel& p) { return StopWhen(p, [] { return Exists("/sys/class/net/wg51821"); }); },
       [] { return !ChainExists("ZV_wg2"); }, stored("wg2")},
      {"WireGuard delete: after the chains, before the record", holdChainRemoval, remove("wg2"), afterChainRemoval,
       [=] { return recordOf("wg2")() && !ChainExists("ZV_wg2"); }, stored("wg2")},
  };
  // clang-format on
  RunKillPoints(points);
}

// Kills at random moments of random changes. The rounds come from
// CORVATEL_KILL_ROUNDS (a few by default; 100 or more for the full run),
// and the figures are printed at the end.
TEST_F(KillPointsTest, RandomKillsLoseNoAnsweredChangeAndLeaveTheHostAsAStartBuildsIt) {
  const char* configured = std::getenv("CORVATEL_KILL_ROUNDS");
  const int rounds = configured ? std::atoi(configured) : 3;
  std::mt19937 random(configured && std::getenv("CORVATEL_KILL_SEED") ? std::atoi(std::getenv("CORVATEL_KILL_SEED"))
                                                                      : 1729);
  struct Figures {
    int answered = 0, lost = 0, disagreements = 0, findings = 0, certificates = 0;
  } figures;
  std::vector<std::string> clients, networks;
  for (int round = 0; round < rounds; ++round) {
    const std::string tag = std::to_string(round);
    Call change;
    std::string what;
    std::function<bool()> stands;
    std::function<void()> settle;
    switch (random() % 5) {
      case 0:
      case 1: {
        const std::string name = "r" + tag;
        const std::string network = random() % 2 ? kTunnel : kOffice;
        what = "client add " + name + " to " + network;
        change = [token = token_, name, network] {
          return Post("/client", token, {{"network_name", network}, {"name", name}});
        };
        stands = [=, this] { return ClientExists(name); };
        settle = [&clients, name, this] {
          if (ClientExists(name)) clients.push_back(name);
        };
        break;
      }
      case 2: {
        if (clients.empty()) continue;
        const std::string name = clients[random() % clients.size()];
        what = "client delete " + name;
        change = [token = token_, name] { return Delete("/client/" + name, token); };
        stands = [=, this] { return !ClientExists(name); };
        settle = [&clients, name, this] {
          if (!ClientExists(name)) std::erase(clients, name);
        };
        break;
      }
      case 3: {
        const std::string name = "rn" + tag;
        const bool wireguard = random() % 2;
        const std::string address = "172.16." + std::to_string(round % 250) + ".0/24";
        const std::string port = std::to_string(51830 + round);
        what = std::string(wireguard ? "WireGuard" : "OpenVPN") + " network add " + name;
        change = [token = token_, body = NetworkBody(name, address, wireguard, !wireguard, port)] {
          return Post("/network", token, body);
        };
        stands = [=, this] { return NetworkExists(name); };
        settle = [&networks, name, this] {
          if (NetworkExists(name)) networks.push_back(name);
        };
        break;
      }
      default: {
        if (networks.empty()) continue;
        const std::string name = networks.front();
        what = "network delete " + name;
        change = [token = token_, name] { return Delete("/network/" + name, token); };
        stands = [=, this] { return !NetworkExists(name); };
        settle = [&networks, name, this] {
          if (!NetworkExists(name)) std::erase(networks, name);
        };
        break;
      }
    }
    const auto delay = std::chrono::microseconds(random() % 600000);
    const int answer = CrashDuring(
        std::move(change), *panel_,
        [delay](RunningPanel& p) {
          std::this_thread::sleep_for(delay);
          return ::kill(p.pid(), SIGSTOP) == 0;
        },
        "round " + tag);
    const bool answered = answer == 200;
    StartPanel(panel_, token_);
    const std::vector<std::string> found = AuditFindings(token_);
    figures.findings += static_cast<int>(found.size());
    const bool lost = answered && !stands();
    if (answered) ++figures.answered;
    if (lost) ++figures.lost;
    settle();
    const std::multiset<std::string> before = ValidCertificates();
    std::multiset<std::string> expected = {"vpn.test"};
    for (const Json& row : Get("/openvpn/clients", token_).data()) expected.insert(row["name"].get<std::string>());
    if (before != expected) ++figures.certificates;
    const KernelState restarted = KernelState::Read(kDevices);
    panel_->Stop();
    ClearVpnKernelState();
    Shell("tc qdisc del dev " + std::string(kUplink) + " root 2>/dev/null");
    StartPanel(panel_, token_);
    const KernelState rebuilt = KernelState::Read(kDevices);
    const std::string where = "round " + tag + " (" + what + ", stopped after " +
                              std::to_string(delay.count() / 1000) + " ms, answered " + std::to_string(answer) + ")";
    if (const std::string differences = restarted.DifferencesFrom(rebuilt); !differences.empty()) {
      ++figures.disagreements;
      ADD_FAILURE() << where << ": the host after the restart (-) is not what a clean start builds (+):\n"
                    << differences;
    }
    EXPECT_THAT(found, IsEmpty()) << where;
    if (lost) ADD_FAILURE() << where << ": the change answered 200 is lost";
  }
  std::printf(
      "random kills: %d rounds, %d answered 200, %d answered changes lost, %d host disagreements after "
      "restart, %d audit findings, %d rounds with certificates not one per OpenVPN client\n",
      rounds, figures.answered, figures.lost, figures.disagreements, figures.findings, figures.certificates);
  EXPECT_EQ(figures.lost, 0);
  EXPECT_EQ(figures.certificates, 0);
}

// What the panel did not leave itself (an older panel's leftovers, changes
// behind its back) the start does not see; the audit reports it and a fix
// mends it. Chains that are not of the panel's naming are never touched.
TEST_F(KillPointsTest, TheAuditReportsLeftoversAndAFixMendsThem) {
  ASSERT_EQ(AddClient("kim", kTunnel).status, 200);
  Shell(std::string(kEasyRsa) + " revoke kim >/dev/null 2>&1");
  Shell(std::string(kEasyRsa) + " build-client-full ghost nopass >/dev/null 2>&1");
  Shell(
      "iptables -N ZV_gone && iptables -A FORWARD -j ZV_gone && iptables -t nat -N ZVD_gone"
      " && ip6tables -t mangle -N ZVM_gone && ip6tables -t mangle -N ZVM3_gone"
      " && ip6tables -t mangle -A ZVM_gone -j ZVM3_gone && ip6tables -t mangle -A FORWARD -j ZVM_gone"
      " && iptables -N ZVX_keep && iptables -N ZV_has.dot && iptables -t mangle -N ZVM64_keep");
  ASSERT_TRUE(Exists(IssuedCert("ghost")));

  ASSERT_EQ(Post("/integrity/audit", token_, Json::object()).status, 200);
  EXPECT_THAT(AuditFindings(token_),
              UnorderedElementsAre("No filter chain ZV_gone without its network (failed)",
                                   "No nat chain ZVD_gone without its network (failed)",
                                   "No ip6tables mangle chain ZVM3_gone without its network (failed)",
                                   "No ip6tables mangle chain ZVM_gone without its network (failed)",
                                   "OpenVPN certificate of kim issued (failed)",
                                   "OpenVPN certificate ghost belongs to a client (failed)"));

  ASSERT_EQ(Post("/integrity/fix", token_, Json::object()).status, 200);
  for (const std::string& finding : AuditFindings(token_)) EXPECT_THAT(finding, EndsWith("(fixed)"));
  EXPECT_EQ(ValidCertificates(), (std::multiset<std::string>{"kim", "vpn.test"}));
  EXPECT_EQ(Get("/openvpn/client_profile/kim", token_).status, 200);
  const std::string saved = Shell("iptables-save; ip6tables-save");
  EXPECT_THAT(saved, Not(HasSubstr("_gone")));
  for (const char* kept : {":ZVX_keep", ":ZV_has.dot", ":ZVM64_keep"}) EXPECT_THAT(saved, HasSubstr(kept));
}

// A certificate left under a name (a deleted client's that was never
// revoked) is not handed to a new client of that name.
TEST_F(KillPointsTest, ANewClientIsNeverHandedALeftoverCertificate) {
  Shell(std::string(kEasyRsa) + " build-client-full lee nopass >/dev/null 2>&1");
  const std::string serial = "openssl x509 -noout -serial -in " + IssuedCert("lee");
  const std::string leftover = Shell(serial);
  ASSERT_THAT(leftover, StartsWith("serial="));

  ASSERT_EQ(AddClient("lee", kTunnel).status, 200);
  EXPECT_NE(Shell(serial), leftover);
  EXPECT_EQ(ValidCertificates().count("lee"), 1u);
  const std::string leftoverSerial = "\t" + std::string(TrimSpace(leftover.substr(7))) + "\t";
  bool revoked = false;
  for (const std::string& line : SplitString(FileText(std::string(kPki) + "/index.txt"), '\n')) {
    if (line.starts_with("R\t") && line.find(leftoverSerial) != std::string::npos) revoked = true;
  }
  EXPECT_TRUE(revoked) << "the leftover certificate is still valid";
}

}  // namespace
}  // namespace corvatel::testing
