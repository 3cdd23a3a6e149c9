// Integrity runs against the real tools of the sandbox host: after a load
// the audit is clean; objects removed by hand are named by the audit, put
// back by a fix run, and the fixed host is the host a fresh load builds
// (nothing doubled, nothing moved).
#include "corvatel/integrity/integrity.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "config/config.h"
#include "corvatel/firewall/firewall.h"
#include "corvatel/networks/networks.h"
#include "corvatel/operations/client_operations.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/shaping/traffic_control.h"
#include "corvatel/startup/loader.h"
#include "corvatel/system/status.h"
#include "corvatel/wireguard/upstreams.h"
#include "corvatel/wireguard/wireguard_settings.h"
#include "host/links.h"
#include "support/said.h"
#include "support/scoped_settings.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::AddTun;
using testing::AddUplink;
using testing::Shell;

// iptables-save as the kernel's state: per table the chains with their
// policies and, per chain, its rules in their order. The order in which the
// tool lists chains follows their creation, which a repair that creates a
// chain again changes without changing what any packet meets.
std::string Netfilter() {
  std::map<std::string, std::map<std::string, std::vector<std::string>>> tables;
  std::istringstream in(Shell("iptables-save"));
  std::string table;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("*")) table = line;
    if (line.starts_with(":")) {
      std::string declaration = line.substr(0, line.rfind(" ["));
      auto& lines = tables[table][declaration.substr(1, declaration.find(' ') - 1)];
      lines.insert(lines.begin(), declaration);
    }
    if (line.starts_with("-A ")) {
      tables[table][line.substr(3, line.find(' ', 3) - 3)].push_back(line);
    }
  }
  std::string state;
  for (const auto& [name, chains] : tables) {
    state += name + "\n";
    for (const auto& [chain, lines] : chains) {
      for (const auto& line : lines) state += line + "\n";
    }
  }
  return state;
}

struct Outcome {
  std::string description;  // with the network and client it names
  std::string status;
  bool operator<(const Outcome& o) const {
    return std::tie(description, status) < std::tie(o.description, o.status);
  }
  bool operator==(const Outcome& o) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out) { *out << o.description << ": " << o.status; }

// The entries of the last run that did not end "ok".
std::set<Outcome> NotOK() {
  std::set<Outcome> outcomes;
  const Json status = Integrity.GetStatus();
  for (const auto& e : status["last"]["entries"]) {
    if (e["status"] == "ok") continue;
    std::string where = e.value("network", "");
    if (e.contains("client")) where += "/" + e["client"].get<std::string>();
    outcomes.insert({e["description"].get<std::string>() + " @" + where, e["status"]});
  }
  return outcomes;
}

class IntegrityHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.UseSandboxPanel(dir_.path());
    AddUplink("cvo0", "203.0.113.7/24", "203.0.113.1");
    // The OpenVPN server's device, which policy routing needs to exist.
    AddTun("ovpn1194");
    Load();
  }

  void TearDown() override {
    Integrity.Wait();
    WaitForNetworkTasks();
    testing::AcceptInput();
    testing::ClearVpnKernelState();
    Shell("ip link del cvo0; ip link del ovpn1194; ip link del cvo1 2>/dev/null");
    Shell("ip rule show | cut -d: -f1 | grep -vx -e 0 -e 32766 -e 32767 | xargs -r -n1 ip rule del pref");
    std::filesystem::remove_all(dir_.path() / "data");
    SNetworks.Read();
    SWgUpstreams.Read();
    TC.GetIpInterfaces();
  }

  // A full load, with the audit it ends with.
  static void Load() {
    loadAndCommit();
    ASSERT_EQ(PanelStatus.Status(), kStatusOK);
    Integrity.Wait();
  }

  static Json Run(bool fix) {
    EXPECT_TRUE(fix ? Integrity.RunFix() : Integrity.RunAudit());
    Integrity.Wait();
    return Integrity.GetStatus()["last"];
  }

  // Two networks (so the VPN-subnet set isolates them), the second with
  // WireGuard and OpenVPN side by side, and clients whose names begin alike.
  static void StoreNetworks() {
    for (auto [name, address] : {std::pair{"lab", "10.9.0.0/24"}, std::pair{"office", "10.8.0.0/24"}}) {
      Network nw;
      nw.Name = NetworkName::FromText(name);
      nw.Address = Cidr::FromText(address);
      nw.Upstream = "203.0.113.7";
      nw.WireGuard.emplace();
      nw.WireGuard->Enabled = true;
      ASSERT_EQ(Said(NetworkAdd(nw)), "success") << name;
      WaitForNetworkTasks();
    }
    for (auto [name, ip] : {std::pair{"al", "10.8.0.2"}, std::pair{"alex", "10.8.0.3"}}) {
      Client client;
      client.Name = ClientName::FromText(name);
      client.Username = std::string("u_") + name;
      client.NetworkName = NetworkName::FromText("office");
      client.IPv4 = HostAddress::FromText(ip);
      client.Status = ClientStatus::Enabled();
      client.BDownload = Bandwidth::FromText("20");
      client.BUpload = Bandwidth::FromText("10");
      ASSERT_EQ(Said(ClientAdd(client)), "success") << name;
    }
    Network office = *SNetworks.GetNetwork("office");
    office.OpenVPN.emplace();
    office.OpenVPN->Enabled = true;
    office.OpenVPN->Port = 1194;
    ASSERT_TRUE(office.Write());
  }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
};

TEST_F(IntegrityHostTest, AuditNamesWhatWasRemovedByHandAndFixPutsItBackAsALoadBuildsIt) {
  StoreNetworks();
  Load();
  Json loadAudit = Integrity.GetStatus()["last"];
  EXPECT_EQ(loadAudit["mode"], "audit");
  EXPECT_GT(loadAudit["summary"]["total"].get<int>(), 30);
  EXPECT_THAT(NotOK(), IsEmpty()) << "the audit a load ends with";
  const std::string loaded = Netfilter();
  const std::string office_link = SNetworks.GetNetwork("office")->WireGuard->InterfaceName;
  const std::string mark_of_al = SNetworks.GetNetwork("office")->Clients.at("al").Mangle.Text();
  ASSERT_EQ(mark_of_al, "1");

  // A jump, a whole NAT chain with its jump, the upload mark rule of client
  // "al" (whose name begins the name "alex"), a shaping class, a member of
  // the VPN-subnet set and a policy-routing rule.
  Shell("iptables -D FORWARD -j ZV_office");
  Shell("iptables -t nat -D POSTROUTING -j ZVN_office; iptables -t nat -F ZVN_office;"
        " iptables -t nat -X ZVN_office");
  Shell("iptables -t mangle -S ZVM0_office | grep -- '--comment auto_mangle_src_al ' |"
        " sed 's/^-A/-D/' | xargs -r iptables -t mangle");
  Shell("tc class del dev " + office_link + " classid 1:8001");
  Shell("ipset del zov_vpn_nets 10.9.0.0/24");
  Shell("ip rule del fwmark 0x18b4a table 101194");
  // And leftovers: a mark block chain no client needs, reached from M, and
  // a deleted network's OpenVPN server files.
  Shell("iptables -t mangle -N ZVM5_office; iptables -t mangle -A ZVM_office -j ZVM5_office");
  Shell("mkdir -p /etc/openvpn/corvatel/ccd/gone /etc/openvpn/corvatel/passwords;"
        " echo port 1199 > /etc/openvpn/corvatel/gone.conf; echo push > /etc/openvpn/corvatel/ccd/gone/al;"
        " echo u:al:x > /etc/openvpn/corvatel/passwords/gone");
  const std::string damaged = Netfilter();
  ASSERT_NE(damaged, loaded);

  const std::set<Outcome> removed = {
      {"Jump FORWARD → ZV_office @office", "failed"},
      {"nat SNAT chain ZVN_office exists @office", "failed"},
      {"Jump POSTROUTING → ZVN_office @office", "failed"},
      {"SNAT to 203.0.113.7 @office", "failed"},
      {"Mangle src mark (upload) @office/al", "failed"},
      {"TC class 1:8001 on " + office_link + " @office/al", "failed"},
      {"10.9.0.0/24 in ipset @lab", "failed"},
      {"OVPN policy ip rule fwmark 0x18b4a @office", "failed"},
      {"No mangle chain ZVM5_office without its clients @", "failed"},
      {"No OpenVPN server files of gone without its network @", "failed"},
  };
  Json audit = Run(false);
  EXPECT_EQ(NotOK(), removed);
  EXPECT_EQ(audit["summary"]["failed"], removed.size());
  EXPECT_EQ(Netfilter(), damaged) << "an audit changes nothing";

  Json fix = Run(true);
  EXPECT_EQ(fix["mode"], "fix");
  EXPECT_EQ(fix["summary"]["failed"], 0);
  EXPECT_EQ(fix["summary"]["errors"], 0);
  // Repairs of one object may bring back another before its own check: the
  // chain's refill also puts the NAT and mark rules back.
  for (const Outcome& o : NotOK()) {
    EXPECT_EQ(o.status, "fixed") << o.description;
    EXPECT_TRUE(removed.contains({o.description, "failed"})) << o.description;
  }

  Run(false);
  EXPECT_THAT(NotOK(), IsEmpty());
  EXPECT_EQ(Netfilter(), loaded);
  EXPECT_THAT(Shell("tc class show dev " + office_link), HasSubstr("class htb 1:8001 "));
  EXPECT_THAT(Shell("ipset list zov_vpn_nets"), HasSubstr("10.9.0.0/24"));
  EXPECT_THAT(Shell("ip rule show"), HasSubstr("fwmark 0x18b4a lookup 101194"));
  EXPECT_THAT(Shell("ls -R /etc/openvpn/corvatel"), Not(HasSubstr("gone")));
}

// The clients' mark rules stand in a block chain under the network's mangle
// chain: rules that no jump reaches mark nothing, and the checker counts
// them as missing.
TEST_F(IntegrityHostTest, MarkRulesThatNoJumpReachesAreMissingUntilARefill) {
  StoreNetworks();
  Load();
  EXPECT_THAT(NotOK(), IsEmpty());
  const std::string loaded = Netfilter();
  Shell("iptables -t mangle -D ZVM_office -j ZVM0_office");

  Run(false);
  const std::set<Outcome> unreached = {
      {"Mangle dst mark (download) @office/al", "failed"},
      {"Mangle src mark (upload) @office/al", "failed"},
      {"Mangle dst mark (download) @office/alex", "failed"},
      {"Mangle src mark (upload) @office/alex", "failed"},
  };
  EXPECT_EQ(NotOK(), unreached);

  Run(true);
  for (const Outcome& o : NotOK()) EXPECT_EQ(o.status, "fixed") << o.description;
  EXPECT_EQ(Netfilter(), loaded);
}

// The nat entries of the last run that did not end "ok", with their detail.
std::map<std::string, std::pair<std::string, std::string>> NatNotOK() {
  std::map<std::string, std::pair<std::string, std::string>> entries;
  const Json status = Integrity.GetStatus();
  for (const auto& e : status["last"]["entries"]) {
    if (e["category"] != "nat" || e["status"] == "ok") continue;
    entries[e["description"].get<std::string>() + " @" + e.value("network", "")] = {e["status"], e.value("detail", "")};
  }
  return entries;
}

// Each address the network's NAT rules write: --to-source and -d values.
std::set<std::string> NatAddresses() {
  std::set<std::string> addresses;
  for (const std::string& line : SplitString(Shell("iptables -t nat -S"), '\n')) {
    const std::vector<std::string_view> words = Fields(line);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "--to-source" || words[i] == "-d") addresses.insert(std::string(words[i + 1]));
    }
  }
  return addresses;
}

// A forward of port 443 to client al of office, and a network "remote"
// leaving through the tunnel "provider" (not connected: its address is
// all the rules need) with a forward of port 8080 to its client "rc".
void AddForwardsAndATunnelNetwork() {
  Network office = *SNetworks.GetNetwork("office");
  office.PortForwards["443_tcp"] = PortForwarding{"tcp", 443, "al", 443};
  ASSERT_TRUE(office.Write());
  WgUpstream tunnel;
  tunnel.Name = "provider";
  tunnel.Endpoint = "198.51.100.7:51820";
  tunnel.PublicKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  tunnel.PrivateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  tunnel.Address = "10.64.0.2/32";
  ASSERT_EQ(Said(WgUpstreamAdd(tunnel)), "success");
  Network remote;
  remote.Name = NetworkName::FromText("remote");
  remote.Address = Cidr::FromText("10.7.0.0/24");
  remote.Upstream = "provider";
  ASSERT_EQ(Said(NetworkAdd(remote)), "success");
  Client rc;
  rc.Name = ClientName::FromText("rc");
  rc.Username = "u_rc";
  rc.NetworkName = NetworkName::FromText("remote");
  rc.IPv4 = HostAddress::FromText("10.7.0.2");
  rc.Status = ClientStatus::Enabled();
  ASSERT_EQ(Said(ClientAdd(rc)), "success");
  remote = *SNetworks.GetNetwork("remote");
  remote.PortForwards["8080_tcp"] = PortForwarding{"tcp", 8080, "rc", 80};
  ASSERT_TRUE(remote.Write());
}

// The uplink's address changes under the panel (a DHCP renew): the rules
// still write the old one. The audit names each rule built from it, the
// source NAT and the forwards, also the forward of a network that leaves
// through a tunnel (whose source NAT is the tunnel's); the fix writes the
// host's new address while every network keeps the upstream it was given.
TEST_F(IntegrityHostTest, RulesFollowARenumberedUplinkWhileTheNetworksKeepTheirUpstream) {
  StoreNetworks();
  AddForwardsAndATunnelNetwork();
  Load();
  ASSERT_THAT(NatNotOK(), IsEmpty());
  Shell("ip address del 203.0.113.7/24 dev cvo0 && ip address add 203.0.113.9/24 dev cvo0"
        " && ip route replace default via 203.0.113.1 dev cvo0");

  Run(false);
  const std::string office = "Source NAT writes 203.0.113.7; the network leaves from 203.0.113.9, its upstream "
                             "203.0.113.7 not being an address of the host now";
  const std::string forward = "The forward listens on 203.0.113.7; the network's public address is 203.0.113.9";
  const std::map<std::string, std::pair<std::string, std::string>> stale = {
      {"SNAT to 203.0.113.9 @lab", {"failed", office}},
      {"SNAT to 203.0.113.9 @office", {"failed", office}},
      {"DNAT tcp 443 on 203.0.113.9 @office", {"failed", forward}},
      {"DNAT tcp 8080 on 203.0.113.9 @remote", {"failed", forward}},
  };
  EXPECT_EQ(NatNotOK(), stale);

  Run(true);
  for (const auto& [entry, outcome] : NatNotOK()) {
    EXPECT_EQ(outcome.first, "fixed") << entry;
    EXPECT_TRUE(stale.contains(entry)) << entry;
  }
  for (const char* network : {"lab", "office"}) {
    EXPECT_EQ(SNetworks.GetNetwork(network)->Upstream, "203.0.113.7") << network;
  }
  EXPECT_EQ(SNetworks.GetNetwork("remote")->Upstream, "provider");
  EXPECT_THAT(Shell("iptables -t nat -S ZVN_office"), HasSubstr("--to-source 203.0.113.9"));
  EXPECT_THAT(Shell("iptables -t nat -S ZVD_office"), HasSubstr("-d 203.0.113.9/32"));
  EXPECT_THAT(Shell("iptables -t nat -S ZVD_remote"), HasSubstr("-d 203.0.113.9/32"));
  EXPECT_THAT(Shell("iptables -t nat -S ZVN_remote"), HasSubstr("-o wgup0 -m comment --comment auto_nat_remote -j SNAT --to-source 10.64.0.2"));
  Run(false);
  EXPECT_THAT(NatNotOK(), IsEmpty());
}

// A network leaving by a second uplink keeps it while its address is gone
// for a moment: its rules follow the host's primary address meanwhile and
// return to the chosen one when it is back.
TEST_F(IntegrityHostTest, ANetworkReturnsToItsSecondUplinkWhenItsAddressComesBack) {
  testing::AddLink("cvo1");
  Shell("ip address add 198.51.100.9/24 dev cvo1");
  StoreNetworks();
  Network lab = *SNetworks.GetNetwork("lab");
  lab.Upstream = "198.51.100.9";
  ASSERT_TRUE(lab.Write());
  Load();
  ASSERT_THAT(Shell("iptables -t nat -S ZVN_lab"), HasSubstr("--to-source 198.51.100.9"));

  Shell("ip address del 198.51.100.9/24 dev cvo1");
  Run(true);
  EXPECT_EQ(NatNotOK(), (std::map<std::string, std::pair<std::string, std::string>>{
                            {"SNAT to 203.0.113.7 @lab", {"fixed", "Fixed"}}}));
  EXPECT_EQ(SNetworks.GetNetwork("lab")->Upstream, "198.51.100.9");
  EXPECT_THAT(Shell("iptables -t nat -S ZVN_lab"), HasSubstr("--to-source 203.0.113.7"));

  Shell("ip address add 198.51.100.9/24 dev cvo1");
  Run(false);
  EXPECT_EQ(NatNotOK(), (std::map<std::string, std::pair<std::string, std::string>>{
                            {"SNAT to 198.51.100.9 @lab",
                             {"failed", "Source NAT writes 203.0.113.7; the network leaves from 198.51.100.9"}}}));
  Run(true);
  EXPECT_THAT(Shell("iptables -t nat -S ZVN_lab"), HasSubstr("--to-source 198.51.100.9"));
}

// An uplink without an address (a start before DHCP gave one): there is no
// public address to resolve to. The audit says so, and a fix leaves the
// rules as they are: no VPN link's address becomes the source of the
// networks' traffic.
TEST_F(IntegrityHostTest, WithoutAPublicAddressTheFixLeavesTheRulesAsTheyAre) {
  StoreNetworks();
  AddForwardsAndATunnelNetwork();
  Load();
  const std::set<std::string> loaded = NatAddresses();
  ASSERT_TRUE(loaded.contains("203.0.113.7")) << Shell("iptables -t nat -S");
  Shell("ip address del 203.0.113.7/24 dev cvo0");

  Run(false);
  const std::pair<std::string, std::string> skipped = {
      "skipped", "The host has no public IPv4 address: the rules and servers are left as they are"};
  EXPECT_EQ(NatNotOK(), (std::map<std::string, std::pair<std::string, std::string>>{
                            {"SNAT to the public address @lab", skipped},
                            {"SNAT to the public address @office", skipped},
                            {"DNAT on the public address @office", skipped},
                            {"DNAT on the public address @remote", skipped}}));
  Run(true);
  // A refill while there is none keeps them too.
  Network office = *SNetworks.GetNetwork("office");
  ASSERT_EQ(Said(NetworkEdit(office)), "success");
  WaitForNetworkTasks();
  EXPECT_EQ(NatAddresses(), loaded) << Shell("iptables -t nat -S");
}

// Under an INPUT policy of DROP the accepts of the panel's own services are
// checked like every rule the panel derives, and a fix puts one that went
// back in its place.
TEST_F(IntegrityHostTest, MissingServiceAcceptInInputIsNamedAndPutBackInItsPlace) {
  StoreNetworks();
  FirewallConfig drop = FConfig.Get();
  drop.PolicyInput = "DROP";
  ASSERT_EQ(Said(FConfig.Edit(drop)), "success");
  Load();
  EXPECT_THAT(NotOK(), IsEmpty());
  const std::string loaded = Netfilter();
  ASSERT_THAT(loaded, HasSubstr("--comment auto_input_wg_office"));
  Shell("iptables -D INPUT -i lo -m comment --comment auto_input_loopback -j ACCEPT");

  Run(false);
  EXPECT_EQ(NotOK(), (std::set<Outcome>{{"INPUT accept auto_input_loopback @", "failed"}}));
  Run(true);
  EXPECT_EQ(NotOK(), (std::set<Outcome>{{"INPUT accept auto_input_loopback @", "fixed"}}));
  EXPECT_EQ(Netfilter(), loaded);
}

// The WireGuard service switched off on purpose: its links are gone by
// design, and the audit says so rather than failing them. Every rebuild of
// the links (the switch back on, a settings edit) brings their roots and
// classes back with them.
TEST_F(IntegrityHostTest, WireGuardLinksSwitchedOffAreReportedAsOffAndComeBackShaped) {
  StoreNetworks();
  Load();
  ASSERT_THAT(NotOK(), IsEmpty());
  const std::string office_link = SNetworks.GetNetwork("office")->WireGuard->InterfaceName;
  const std::string lab_link = SNetworks.GetNetwork("lab")->WireGuard->InterfaceName;

  ASSERT_TRUE(WGConf.Edit(WireGuardConf{.Enabled = false}).IsDone());
  Json audit = Run(false);
  EXPECT_EQ(NotOK(), (std::set<Outcome>{{"WG interface " + lab_link + " is UP @lab", "skipped"},
                                        {"WG interface " + office_link + " is UP @office", "skipped"}}));
  for (const auto& e : audit["entries"]) {
    if (e["status"] == "skipped") {
      EXPECT_EQ(e.value("detail", ""), "The WireGuard service is switched off");
    }
  }

  struct Rebuild {
    const char* label;
    std::function<bool()> run;
  };
  WireGuardSettings keepAlive = WGSettings.Get();
  keepAlive.KeepAlive = 30;
  const Rebuild rebuilds[] = {
      {"the service switched on", [] { return WGConf.Edit(WireGuardConf{.Enabled = true}).IsDone(); }},
      {"a settings edit", [keepAlive] { return WGSettings.Edit(keepAlive).IsDone(); }},
  };
  for (const Rebuild& rebuild : rebuilds) {
    SCOPED_TRACE(rebuild.label);
    ASSERT_TRUE(rebuild.run());
    EXPECT_THAT(Shell("tc qdisc show dev " + office_link), HasSubstr("qdisc htb 1: root"));
    EXPECT_THAT(Shell("tc class show dev " + office_link), HasSubstr("class htb 1:8001 "));
    EXPECT_THAT(Shell("tc class show dev " + office_link), HasSubstr("class htb 1:8002 "));
    EXPECT_THAT(Shell("tc qdisc show dev " + lab_link), HasSubstr("qdisc htb 1: root"));
    Run(false);
    EXPECT_THAT(NotOK(), IsEmpty());
  }
}

}  // namespace
}  // namespace corvatel
