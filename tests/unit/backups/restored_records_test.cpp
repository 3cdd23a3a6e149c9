// The check a restore runs over the staged stores: a tree as the panel's own
// archive holds it passes, and each record the API would refuse is refused
// naming its entry and the check, with nothing written anywhere.
#include "corvatel/backups/restored_records.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/record_codec.h"
#include "base/record_file.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/dns/adblock.h"
#include "corvatel/firewall/firewall.h"
#include "corvatel/ikev2/ikev2_advanced.h"
#include "corvatel/networks/networks.h"
#include "corvatel/openvpn/openvpn_settings.h"
#include "corvatel/otl/otl.h"
#include "corvatel/otl/otl_sections.h"
#include "corvatel/startup/legacy_layout.h"
#include "corvatel/system/system_settings.h"
#include "corvatel/wireguard/upstreams.h"
#include "corvatel/wireguard/wireguard_settings.h"
#include "support/restorable_records.h"
#include "support/sample_network.h"
#include "support/temp_dir.h"
#include "support/test_folders.h"

namespace corvatel::testing {
namespace {

namespace fs = std::filesystem;

using Tree = std::map<std::string, std::string>;

// An older archive's network "a" = {} as the import converts it.
std::string LegacyEmptyNetwork() {
  legacyWireguard server;
  server.Decode("{}");
  // The empty object carries no name, so one is set by hand; it matches the entry networks/a/a
  // under which the refusal table stages this network.
  server.Name = "a";
  Network nw = NetworkFromLegacy(server);
  // The interface name is built from the decoded listen port's own text, so it follows whatever
  // port the empty object decodes to.
  nw.WireGuard->InterfaceName = "wg" + server.ListenPort.Text();
  return DumpJson(NetworkDocument(nw));
}

// Encodes a record straight after SetDefault(), so the archive entries built with it follow a
// change of the defaults without being edited here.
template <class R>
std::string Defaults() {
  R record;
  record.SetDefault();
  return EncodeRecord(record);
}

// The name matches the file it is stored as, upstreams/home.json. One key fills both key fields,
// and as the archive holding this record is expected to pass, the tests count on no check
// comparing the two.
std::string UpstreamFile() {
  WgUpstream upstream;
  upstream.Name = "home";
  upstream.Enabled = true;
  upstream.Endpoint = "vpn.example.com:51820";
  upstream.PublicKey = upstream.PrivateKey = kKey;
  upstream.Address = "10.100.0.2/32";
  upstream.InterfaceName = "wgup0";
  return EncodeRecord(upstream);
}

// The DNS settings with a static record, a whitelisted domain and the
// built-in ad-block lists, as the panel writes them.
std::string DnsFile() {
  DnsConf dns;
  dns.Decode(R"({"enabled":true,"static_records":[{"name":"nas.office.lan","type":"A","value":"10.8.0.50"}],)"
             R"("adblock_whitelist":["example.com"]})");
  // Added to the decoded record, so the encoded file holds the lists beside the static record and
  // the whitelist.
  ensureBuiltinLists(dns);
  return EncodeRecord(dns);
}

// Every store, as an archive made by the panel holds it.
Tree PanelArchive() {
  FirewallConfig firewall;
  firewall.IpForward = true;
  // Chained assignment gives the three chains the same policy; the check accepts ACCEPT or DROP
  // here and refuses other words, as the REJECT case below shows.
  firewall.PolicyInput = firewall.PolicyForward = firewall.PolicyOutput = "ACCEPT";
  // Peering p1 names a network "gone" that no entry holds, yet this tree must pass: a peering may
  // outlive its network, while a client whose network is missing is refused.
  return {
      {"system/system.conf", Defaults<SystemConfig>()},
      {"wireguard/settings.conf", Defaults<WireGuardSettings>()},
      {"ikev2/IKEv2AdvancedSettings.conf", Defaults<Ikev2AdvancedSettings>()},
      {"openvpn/OpenVpnSettings.conf", Defaults<OpenVpnSettings>()},
      {"openvpn/OpenVPN.conf", R"({"enabled":false,"ca_common_name":"CORVATEL CA","ca_country_name":"DE"})"},
      {"otl/config", Defaults<OtlConf>()},
      {"otl/WireGuard.config", Defaults<OtlWireGuardConf>()},
      {"otl/IKEv2.config", Defaults<OtlIKEv2Conf>()},
      {"otl/OpenVPN.config", Defaults<OtlOpenVPNConf>()},
      {"upstreams/home.json", UpstreamFile()},
      {"peering/config", R"({"peerings":[{"name":"p1","network_a":"office","network_b":"gone"}]})"},
      {"traffic_logging/traffic_logging.conf", R"({"enabled":true,"enabled_remote_syslog":true,)"
                                               R"("remote_syslog_server":"logs.example.com","remote_syslog_server_port":514})"},
      {"firewall/config", EncodeRecord(firewall)},
      {"firewall/rules",
       R"({"pre_filter":[{"name":"system_CORVATEL","chain":"INPUT","action":"ACCEPT","protocol":"TCP",)"
       R"("s_ip":"0.0.0.0/0","d_ip":"0.0.0.0/0","s_port":"0","d_port":"8098","log_prefix":""},)"
       R"({"name":"ssh","chain":"INPUT","action":"ACCEPT","protocol":"TCP","s_ip":"0.0.0.0/0",)"
       R"("d_ip":"0.0.0.0/0","s_port":"0","d_port":"22","log_prefix":""}],"post_filter":[]})"},
      {"dns/config", DnsFile()},
      {"networks/office/office", NetworkFile("office", "10.8.0.0/24", 51820)},
      {"clients/alice/alice", ClientFile("alice", "office", "10.8.0.2", "1")},
      {"clients/alice/statistics/2026-12-01.json", R"({"download":1,"upload":2})"},
      {"users/admin", UserFile("admin", "admin")},
      {"groups/admin", R"({"name":"admin","description":"","permissions":["*"]})"},
  };
}

// Stages a tree in a temporary directory and runs the restore's checks over it. A test that needs
// a live side writes it under Config.DataDir itself, before calling Check().
class RestoredRecordsTest : public ::testing::Test {
 protected:
  // Root and relative path are joined as plain text, so the root has to end in a slash;
  // StagedRoot() appends one for that reason, and Config.DataDir is passed as it stands. Files
  // already there under other names are kept.
  static void Put(const std::string& root, const Tree& tree) {
    for (const auto& [relative, content] : tree) {
      fs::path path = root + relative;
      fs::create_directories(path.parent_path());
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before a check reads the file.
      std::ofstream(path) << content;
    }
  }

  // The stores of `tree` staged, the rest live; the answer of the check's
  // two passes, as a restore runs them.
  Outcome Check(const Tree& tree) {
    // The table test calls this once per case on the same directory, so what the previous tree
    // left must go first; otherwise an entry a case removes would still be found.
    fs::remove_all(staged_.path());
    fs::create_directories(staged_.path());
    Put(StagedRoot(), tree);
    std::vector<std::string> stores;
    for (const auto& [relative, _] : tree) {
      // The store is the text before the first slash: networks/office/office and networks/lab/lab
      // both give "networks", which is listed once. A store with no entry in the tree is not
      // listed, and that is what makes the check read it from the live side.
      std::string store = relative.substr(0, relative.find('/'));
      if (std::find(stores.begin(), stores.end(), store) == stores.end()) stores.push_back(store);
    }
    // The pass over the files comes first and its refusal ends the check, so the pass over the
    // records runs only on a tree whose files were accepted.
    if (Outcome files = CheckRestoredFiles(StagedRoot(), stores); !files.IsDone()) return files;
    return CheckRestoredRecords(StagedRoot(), stores);
  }

  std::string StagedRoot() const { return staged_.path().string() + "/"; }

  // Every file under `root` with its content.
  static Tree Snapshot(const std::string& root) {
    // Keys are full paths, so two snapshots can be compared only when taken of the same root.
    // Directories are skipped, so a new empty folder would not show. The root must exist, or the
    // iterator throws.
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) tree[entry.path().string()] = *ReadWholeFile(entry.path());
    }
    return tree;
  }

  // No method here calls into this member; what matters is its lifetime. Being declared first, it
  // is constructed before staged_ and destroyed after it.
  TestFolders folders_;
  TempDir staged_;
};

// The baseline for the refusal table: its cases alter this same tree, so their refusals can be put
// down to the altered entry only while the unaltered tree passes.
TEST_F(RestoredRecordsTest, ThePanelsOwnArchivePasses) {
  const Outcome checked = Check(PanelArchive());
  EXPECT_TRUE(checked.IsDone()) << checked.message();
}

TEST_F(RestoredRecordsTest, ARecordTheAPIRefusesRefusesTheWholeArchive) {
  // The live panel has an administrator who can log in, whom no archive
  // may take away.
  Put(Config.DataDir,
      {{"users/admin", UserFile("admin", "admin")}, {"groups/admin", R"({"name":"admin","permissions":["*"]})"}});
  // One case can change several entries. The last removes groups/admin but adds groups/viewer,
  // which keeps the groups store in the restore; without that second entry the live groups/admin,
  // which grants "*", would be read instead and the case would prove nothing.
  struct Case {
    const char* label;
    Tree changes;         // over the panel's archive; an empty content removes the entry
    std::string message;  // the refusal's start
  };
  const Case cases[] = {
      {"lock-out off", {{"system/system.conf", R"({"max_login_attempts":100000})"}},
       "system/system.conf: Value must be between 0 and 100 (max_login_attempts)"},
      {"settings not JSON", {{"system/system.conf", "max_login_attempts=0"}},
       "system/system.conf: is not a JSON object"},
      {"firewall policy", {{"firewall/config", R"({"policy_input":"REJECT"})"}},
       "firewall/config: Wrong parameter: INPUT policy, should be: ACCEPT or DROP"},
      {"firewall rule port",
       {{"firewall/rules", R"({"post_filter":[{"name":"web","chain":"INPUT","action":"ACCEPT",)"
                           R"("protocol":"TCP","d_port":"http"}]})"}},
       "firewall/rules: post_filter[0]: Port must be a number (d_port)"},
      {"firewall rule names clash",
       {{"firewall/rules", R"({"pre_filter":[{"name":"web","chain":"INPUT","action":"DROP","protocol":"ANY"}],)"
                           R"("post_filter":[{"name":"web","chain":"INPUT","action":"DROP","protocol":"ANY"}]})"}},
       "firewall/rules: post_filter[0]: A rule with the same name already exists (name)"},
      {"DNS record name", {{"dns/config", R"({"static_records":[{"name":"nas lan","type":"A","value":"10.8.0.5"}]})"}},
       "dns/config: static_records[0]: Must be a valid domain"},
      {"DNS forwarder", {{"dns/config", R"({"forwarders_1":"8.8.8.8; rm"})"}},
       "dns/config: Must be a valid IPv4 or IPv6 address (forwarders_1)"},
      {"WireGuard MTU", {{"wireguard/settings.conf", R"({"mtu":100})"}},
       "wireguard/settings.conf: MTU must be 0 or from 576 to 65535"},
      {"IKEv2 proposal", {{"ikev2/IKEv2AdvancedSettings.conf", R"({"esp":"aes256 also=x"})"}},
       "ikev2/IKEv2AdvancedSettings.conf: Incorrect value Esp (should be proposals"},
      {"OpenVPN settings", {{"openvpn/OpenVpnSettings.conf", R"({"proto":"icmp"})"}}, "openvpn/OpenVpnSettings.conf: Proto must be udp or tcp (proto)"},
      {"OpenVPN CA country", {{"openvpn/OpenVPN.conf", R"({"ca_country_name":"Germany"})"}},
       "openvpn/OpenVPN.conf: Country must be a two-letter code"},
      {"link page script", {{"otl/WireGuard.config", R"x({"button1_label":"Go","button1_link":"javascript:alert(1)"})x"}},
       "otl/WireGuard.config: Invalid button1_link (an http:// or https:// address) (button1_link)"},
      {"upstream without endpoint", {{"upstreams/home.json", R"({"name":"home"})"}},
       "upstreams/home.json: Endpoint is required"},
      {"syslog target", {{"traffic_logging/traffic_logging.conf", R"({"remote_syslog_server":"log host\nx"})"}},
       "traffic_logging/traffic_logging.conf: Remote Syslog Server must be an IP address or a host name"},
      {"rules of the wrong shape", {{"firewall/rules", R"({"pre_filter":{"a":1}})"}},
       "firewall/rules: Value of the wrong type (pre_filter)"},
      {"rules file of no rules", {{"firewall/rules", R"({"rules":[]})"}},
       "firewall/rules: holds none of the record's keys"},
      {"peering list of the wrong shape", {{"peering/config", R"({"peerings":7})"}},
       "peering/config: Value of the wrong type (peerings)"},
      {"token of the wrong shape", {{"api_tokens/" + std::string(64, 'a'), R"({"token_hash":5})"}},
       "api_tokens/" + std::string(64, 'a') + ": Value of the wrong type (token_hash)"},
      {"token of no token", {{"api_tokens/" + std::string(64, 'a'), R"({"peerings":[]})"}},
       "api_tokens/" + std::string(64, 'a') + ": holds none of the record's keys"},
      {"a value nested 6,000 deep",
       {{"networks/lab/lab", R"({"name":"lab","description":)" + std::string(6000, '[') + std::string(6000, ']') + "}"}},
       "networks/lab/lab: is nested deeper than 64 levels"},
      {"peering with itself",
       {{"peering/config", R"({"peerings":[{"name":"p","network_a":"office","network_b":"office"}]})"}},
       "peering/config: peerings[0]: Cannot peer a network with itself"},
      {"empty network", {{"networks/lab/lab", "{}"}},
       "networks/lab/lab: Wrong Address format (must be CIDR, e.g. 10.0.0.0/24)"},
      {"older layout's empty network", {{"networks/a/a", LegacyEmptyNetwork()}},
       "networks/a/a: Private Key format is invalid"},
      {"networks overlap", {{"networks/lab/lab", NetworkFile("lab", "10.8.0.0/16", 51821)}},
       "networks/lab/lab: Subnet already in use"},
      {"listen port twice", {{"networks/lab/lab", NetworkFile("lab", "10.9.0.0/24", 51820)}},
       "networks/lab/lab: WireGuard port already in use by WireGuard (network: office)"},
      {"client outside its subnet", {{"clients/bob/bob", ClientFile("bob", "office", "10.9.0.5", "2")}},
       "clients/bob/bob: The IP address is not within the range of the network"},
      {"client address twice", {{"clients/bob/bob", ClientFile("bob", "office", "10.8.0.2", "2")}},
       "clients/alice/alice: IP address already in use"},  // the first of the two names it
      {"client on a gateway", {{"clients/bob/bob", ClientFile("bob", "office", "10.8.0.1", "2")}},
       "networks/office/office: Protocol IP 10.8.0.1 is already assigned to client bob"},
      {"client mark twice", {{"clients/bob/bob", ClientFile("bob", "office", "10.8.0.3", "1")}},
       "clients/alice/alice: Traffic mark already in use"},
      {"client without its network", {{"clients/bob/bob", ClientFile("bob", "gone", "10.8.0.3", "2")}},
       "clients/bob/bob: Network not valid"},
      {"empty administrator", {{"users/admin", "{}"}},
       "users/admin: Password is not a password hash: nobody could log in as this user (password)"},
      {"only administrator without a hash",
       {{"users/admin", R"({"username":"admin","password":"","groups":["admin"]})"},
        {"users/bob", UserFile("bob", "viewer")}},
       "users/admin: Password is not a password hash"},
      {"no group grants everything", {{"groups/admin", R"({"name":"admin","permissions":["networks:read"]})"}},
       "users: no user with a usable password would be left in a group granting \"*\""},
      {"the admin group's file names another group",
       {{"groups/admin", R"({"name":"staff","permissions":["*"]})"}},
       "users: no user with a usable password would be left in a group granting \"*\""},
      {"administrators only in a missing group", {{"groups/admin", ""}, {"groups/viewer", R"({"permissions":[]})"}},
       "users: no user with a usable password would be left in a group granting \"*\""},
  };
  for (const Case& test : cases) {
    // A fresh copy per case, so changes do not pile up from one case to the next.
    Tree tree = PanelArchive();
    for (const auto& [entry, content] : test.changes) {
      // Since empty text means removal, a case cannot stage an empty file. Other content replaces
      // the entry of that path or adds a new one.
      if (content.empty()) {
        tree.erase(entry);
      } else {
        tree[entry] = content;
      }
    }
    const Outcome checked = Check(tree);
    EXPECT_EQ(checked.kind(), Outcome::Kind::kRefused) << test.label;
    // Only the start is compared, as several expected texts stop before the end of the message,
    // such as the one for the IKEv2 proposal. EXPECT rather than ASSERT lets the remaining cases
    // run after a mismatch, and the label tells which case failed.
    EXPECT_TRUE(checked.message().starts_with(test.message)) << test.label << ": " << checked.message();
  }
}

// A store the restore leaves is read from the data directory: restored
// clients meet the live networks, and nothing of either tree changes.
TEST_F(RestoredRecordsTest, ClientsAreCheckedAgainstTheLiveNetworks) {
  Put(Config.DataDir, {{"networks/office/office", NetworkFile("office", "10.8.0.0/24", 51820)}});
  // Taken after the live network is written and before the first check, so the comparison at the
  // end covers all three checks.
  const Tree live = Snapshot(Config.DataDir);

  EXPECT_TRUE(Check({{"clients/alice/alice", ClientFile("alice", "office", "10.8.0.2", "1")}}).IsDone());
  const Outcome outside = Check({{"clients/alice/alice", ClientFile("alice", "office", "10.7.0.2", "1")}});
  EXPECT_EQ(outside.message(), "clients/alice/alice: The IP address is not within the range of the network");

  const Tree restored = {{"networks/office/office", NetworkFile("office", "10.9.0.0/24", 51820)},
                         {"clients/alice/alice", ClientFile("alice", "office", "10.8.0.2", "1")}};
  EXPECT_FALSE(Check(restored).IsDone()) << "restored clients meet the restored networks";
  EXPECT_EQ(Snapshot(Config.DataDir), live);
  // Counts the staged files, two here, which shows that the check added none and removed none.
  EXPECT_EQ(Snapshot(StagedRoot()).size(), restored.size());
}

TEST_F(RestoredRecordsTest, APanelWithoutAnAdministratorWhoCanLogInIsNoLockOut) {
  // Accounts reached by tokens alone: a restore that keeps it so is taken.
  Put(Config.DataDir, {{"users/robot", R"({"username":"robot","password":"","groups":["admin"]})"}});
  // Without users/admin the tree has no users entry, so the users store stays live and robot is
  // read against the restored groups. Robot is in the granting group but has no password hash, so
  // nobody could log in as an administrator before the restore either, and nothing is lost by it.
  Tree tree = PanelArchive();
  tree.erase("users/admin");
  EXPECT_TRUE(Check(tree).IsDone());
}

}  // namespace
}  // namespace corvatel::testing
