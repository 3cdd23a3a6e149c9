// The commands of the WireGuard link operations, recorded rather than run:
// this machine's own WireGuard links must never be touched by a unit test.
#include "corvatel/wireguard/wireguard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/record_file.h"
#include "config/config.h"
#include "corvatel/networks/networks.h"
#include "corvatel/system/status.h"
#include "support/recording_runner.h"
#include "support/said.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RecordedRun;
using testing::RecordingRunner;
using testing::ScopedHostRunner;

using Command = std::vector<std::string>;

constexpr char kNetworkKey[] = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
// Each client built by Member gets this key. A test that has to tell peers apart by their keys
// must set its own.
constexpr char kAliceKey[] = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

Network Office() {
  Network nw;
  nw.Name = NetworkName::FromText("office");
  nw.Address = Cidr::FromText("10.8.0.0/24");
  nw.AddressWireGuard = HostAddress::FromText("10.8.0.1");
  nw.WireGuard.emplace();
  nw.WireGuard->Enabled = true;
  nw.WireGuard->InterfaceName = "wg51820";
  nw.WireGuard->ListenPort = Port::FromText("51820");
  nw.WireGuard->PrivateKey = kNetworkKey;
  return nw;
}

// The client belongs to the office network by name but is not added to it; a test that commits a
// whole network puts it into Clients itself.
Client Member(const std::string& name, const std::string& ipv4,
              const std::string& status = "enable") {
  Client client;
  client.Name = ClientName::FromText(name);
  client.Username = "user_" + name;
  client.Status = ClientStatus::FromText(status);
  client.IPv4 = HostAddress::FromText(ipv4);
  client.NetworkName = NetworkName::FromText("office");
  client.WireGuard.emplace();
  client.WireGuard->PublicKey = kAliceKey;
  return client;
}

class WireGuardLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directories are set before the three reads, which take their files from there and create
    // those that do not exist. The recording runner is already installed, since the members are
    // constructed before SetUp.
    settings_.SetDataDir(dir_.path() / "data");
    settings_.SetLogDir(dir_.path());
    Config.LogLevel = "DEBUG";
    SNetworks.Read();
    ASSERT_TRUE(WGConf.Read());      // on
    ASSERT_TRUE(WGSettings.Read());  // mtu 1420, keep-alive 25
  }
  void TearDown() override {
    // Reading after the folder is gone empties the shared network list, so no network reaches the
    // next test.
    std::filesystem::remove_all(dir_.path() / "data");
    SNetworks.Read();
  }

  void SetSettings(int64_t mtu, int64_t keep_alive) {
    WireGuardSettings settings = WGSettings.Get();
    settings.MTU = mtu;
    settings.KeepAlive = keep_alive;
    // A real edit also rebuilds the links, so the recorded commands are cleared afterwards and the
    // test sees just its own. A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(WGSettings.Edit(settings).IsDone());
    runner_.Clear();
  }
  void SwitchOff() {
    ASSERT_TRUE(WGConf.Edit(WireGuardConf{.Enabled = false}).IsDone());
    // Drops the cleanup that turning the switch off has just run.
    runner_.Clear();
  }

  std::vector<Command> Commands() const {
    std::vector<Command> commands;
    for (const RecordedRun& run : runner_.Runs()) commands.push_back(run.Command());
    return commands;
  }
  std::string Log() const {
    // The log comes back empty when no line has been written yet, which the cleanup test relies
    // on.
    auto text = ReadWholeFile(dir_ / "corvatel.log");
    return text ? *text : "";
  }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
  RecordingRunner runner_{{"wg", "ip"}};
  ScopedHostRunner scoped_{runner_};
};

TEST_F(WireGuardLinksTest, LinkIsRebuiltInOrderAndTheKeyReachesWgOnlyInAPrivateFile) {
  Network nw = Office();
  nw.IPv6 = true;
  nw.AddressIPv6 = Cidr::FromText("fd00::1/64");
  std::string key_file;
  runner_.SetAnswer([&key_file](const RecordedRun& run) {
    // wg is called a second time with show, so the program name alone would not single out the
    // call that carries the key.
    if (run.program == "wg" && run.args.front() == "set") {
      // The path is the last argument. The file must be looked at here, while the command is
      // supposedly running, because it is deleted right after.
      key_file = run.args.back();
      struct stat st {};
      EXPECT_EQ(::stat(key_file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600);
      auto written = ReadWholeFile(key_file);
      EXPECT_TRUE(written.ok() && *written == kNetworkKey);
    }
    return RecordingRunner::Succeeded("");
  });
  EXPECT_EQ(Said(WGConf.CommitNetworkInterface(nw)), "success");

  // The old link is deleted first so that the rebuild starts from nothing. MTU and addresses are
  // set before the link comes up, and the port and key follow in a single wg command. The IPv4
  // address is joined from two fields, while the IPv6 one is used as configured.
  EXPECT_THAT(Commands(),
              ElementsAre(Command{"ip", "link", "del", "dev", "wg51820"},
                          Command{"ip", "link", "add", "dev", "wg51820", "type", "wireguard"},
                          Command{"ip", "link", "set", "dev", "wg51820", "mtu", "1420"},
                          Command{"ip", "address", "add", "10.8.0.1/24", "dev", "wg51820"},
                          Command{"ip", "address", "add", "fd00::1/64", "dev", "wg51820"},
                          Command{"ip", "link", "set", "up", "dev", "wg51820"},
                          Command{"wg", "set", "wg51820", "listen-port", "51820", "private-key",
                                  key_file},
                          Command{"wg", "show", "wg51820", "listen-port"}));
  EXPECT_FALSE(std::filesystem::exists(key_file)) << "the key file outlived the command";
  // The search is for the key inside each argument and not only for an argument equal to it, which
  // would also catch it as part of a longer text.
  for (const RecordedRun& run : runner_.Runs()) {
    for (const std::string& arg : run.args) EXPECT_THAT(arg, Not(HasSubstr(kNetworkKey)));
  }
  EXPECT_THAT(Log(), Not(HasSubstr(kNetworkKey)));
}

TEST_F(WireGuardLinksTest, MtuAndAddressPrefixOfTheLink) {
  struct Case {
    const char* name;
    int64_t network_mtu;
    int64_t settings_mtu;
    const char* address;
    std::vector<Command> expected;  // the MTU command, if any, and the address command
  };
  // The MTU of the network wins over the one of the settings, so 1380 is used and not 1420. When
  // both are 0 no MTU command is run and the system's own value stays. An address without a prefix
  // is given /24.
  const Case cases[] = {
      {"settings mtu when the network has none",
       0,
       1420,
       "10.8.0.0/24",
       {{"ip", "link", "set", "dev", "wg51820", "mtu", "1420"},
        {"ip", "address", "add", "10.8.0.1/24", "dev", "wg51820"}}},
      {"network mtu first",
       1380,
       1420,
       "10.8.0.0/16",
       {{"ip", "link", "set", "dev", "wg51820", "mtu", "1380"},
        {"ip", "address", "add", "10.8.0.1/16", "dev", "wg51820"}}},
      {"no mtu at all, address without prefix",
       0,
       0,
       "10.8.0.0",
       {{"ip", "address", "add", "10.8.0.1/24", "dev", "wg51820"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the commit, which reads the MTU from the live settings. It also clears
    // the commands of the previous case.
    SetSettings(c.settings_mtu, 25);
    Network nw = Office();
    nw.WireGuard->MTU = c.network_mtu;
    nw.Address = Cidr::FromText(c.address);
    EXPECT_EQ(Said(WGConf.CommitNetworkInterface(nw)), "success");
    std::vector<Command> middle;
    for (const Command& command : Commands()) {
      // The fourth word tells the MTU command from the one that brings the link up: "set dev"
      // against "set up". Both words are compared by position, which works because each recorded
      // command has at least four.
      if (command[2] == "set" && command[3] == "dev") middle.push_back(command);
      if (command[1] == "address") middle.push_back(command);
    }
    EXPECT_EQ(middle, c.expected);
  }
}

// A settings change a link does not take is put back: the file, the live
// record and the links have the old values again, and the answer says why.
TEST_F(WireGuardLinksTest, ASettingsChangeALinkRefusesIsPutBack) {
  // The network must be in the shared list, because the edit rebuilds the links of the networks
  // stored there.
  SNetworks.SetNetwork(Office());
  runner_.SetAnswer([](const RecordedRun& run) {
    // Just the new MTU is refused, so putting back the old one can succeed. A fake that failed
    // every command would hide whether the return works.
    if (run.args == std::vector<std::string>{"link", "set", "dev", "wg51820", "mtu", "1300"}) {
      return RecordingRunner::Failed(2, "RTNETLINK answers: Invalid argument\n");
    }
    return RecordingRunner::Succeeded("");
  });
  const std::string stored = ReadWholeFile(WireGuardSettingsFile()).value();
  WireGuardSettings candidate = WGSettings.Get();
  candidate.MTU = 1300;

  const Outcome edited = WGSettings.Edit(candidate);
  // A failed outcome and not a conflict: the file had been written, and it was a link that did not
  // accept the value.
  EXPECT_EQ(edited.kind(), Outcome::Kind::kFailed);
  EXPECT_THAT(edited.message(), HasSubstr("Invalid argument"));
  EXPECT_EQ(WGSettings.Get().MTU, 1420);
  EXPECT_EQ(ReadWholeFile(WireGuardSettingsFile()).value(), stored);
  std::vector<Command> mtus;
  for (const Command& command : Commands()) {
    if (command.size() == 7 && command[5] == "mtu") mtus.push_back(command);
  }
  // Two rounds of link building are visible: the attempt with 1300, then the rebuild with the
  // restored 1420.
  EXPECT_THAT(mtus, ElementsAre(Command{"ip", "link", "set", "dev", "wg51820", "mtu", "1300"},
                                Command{"ip", "link", "set", "dev", "wg51820", "mtu", "1420"}));
}

TEST_F(WireGuardLinksTest, PeerCommandCarriesAllowedIPsAndTheEffectiveKeepAlive) {
  struct Case {
    const char* name;
    bool network_ipv6;
    const char* client_ipv6;
    int64_t network_keep_alive;
    int64_t settings_keep_alive;
    Command expected;
  };
  // The IPv6 address of a client is used only if the network has IPv6 on as well. Each address
  // becomes a prefix for one host, /32 or /128. The keep-alive of the network goes before the one
  // of the settings, so 15 beats 25, and with 0 in both places the option is left out of the
  // command.
  const Case cases[] = {
      {"IPv6 network and client",
       true,
       "fd00::5",
       0,
       25,
       {"wg", "set", "wg51820", "peer", kAliceKey, "allowed-ips", "10.8.0.5/32,fd00::5/128",
        "persistent-keepalive", "25"}},
      {"IPv4-only network",
       false,
       "fd00::5",
       15,
       25,
       {"wg", "set", "wg51820", "peer", kAliceKey, "allowed-ips", "10.8.0.5/32",
        "persistent-keepalive", "15"}},
      {"client without IPv6, no keep-alive anywhere",
       true,
       "",
       0,
       0,
       {"wg", "set", "wg51820", "peer", kAliceKey, "allowed-ips", "10.8.0.5/32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSettings(1420, c.settings_keep_alive);
    Network nw = Office();
    nw.IPv6 = c.network_ipv6;
    nw.WireGuard->KeepAlive = c.network_keep_alive;
    Client alice = Member("alice", "10.8.0.5");
    alice.IPv6 = HostAddress::FromText(c.client_ipv6);
    EXPECT_EQ(Said(WGConf.CommitAddPeer(nw, alice)), "success");
    // Exactly one command: a peer is added to the running link without a rebuild.
    EXPECT_THAT(Commands(), ElementsAre(c.expected));
  }
}

TEST_F(WireGuardLinksTest, OnlyTheExactStatusDisableRemovesThePeer) {
  EXPECT_EQ(Said(WGConf.CommitAddPeer(Office(), Member("alice", "10.8.0.5", "disable"))), "success");
  // The add turns into a removal for a disabled client, so a caller can commit any client after a
  // change without looking at its status.
  EXPECT_THAT(Commands(),
              ElementsAre(Command{"wg", "set", "wg51820", "peer", kAliceKey, "remove"}));

  runner_.Clear();
  // The status is compared with case, so "Disable" is not a disabled client and its peer is set as
  // usual.
  EXPECT_EQ(Said(WGConf.CommitAddPeer(Office(), Member("alice", "10.8.0.5", "Disable"))), "success");
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_THAT(Commands()[0], Contains("allowed-ips"));
}

TEST_F(WireGuardLinksTest, NothingHappensForAPeerWithoutWireGuardOnBothSides) {
  // Either half can be absent: a network with WireGuard turned off, or a client without a
  // WireGuard part. In both cases there is nothing to do, which is answered as a success and not
  // as an error.
  Network off = Office();
  off.WireGuard->Enabled = false;
  Client keyless = Member("alice", "10.8.0.5");
  keyless.WireGuard.reset();
  EXPECT_EQ(Said(WGConf.CommitAddPeer(off, Member("alice", "10.8.0.5"))), "success");
  EXPECT_EQ(Said(WGConf.CommitAddPeer(Office(), keyless)), "success");
  EXPECT_EQ(Said(WGConf.CommitRemovePeer(off, Member("alice", "10.8.0.5"))), "success");
  EXPECT_EQ(Said(WGConf.CommitRemovePeer(Office(), keyless)), "success");
  EXPECT_EQ(Said(WGConf.CommitNetworkInterface(off)), "success");
  EXPECT_THAT(Commands(), IsEmpty());
}

TEST_F(WireGuardLinksTest, CommitRemovesEveryLinkButTheUpstreamOnesThenBuildsLinksAndPeers) {
  Network nw = Office();
  nw.Clients = {{"alice", Member("alice", "10.8.0.5")}};
  SNetworks.SetNetwork(nw);
  // The peers go to `wg` in one file that lives only while it runs: it is
  // read as `wg` would read it.
  std::string peers;
  runner_.SetAnswer([&peers](const RecordedRun& run) {
    if (run.args == std::vector<std::string>{"show", "interfaces"}) {
      // The names are separated by a blank, a tab and a line feed, and all three must work. The
      // link wgu is close to an upstream name but lacks the p, so it is removed, while wgup3
      // stays.
      return RecordingRunner::Succeeded("wg0 wgup3\twg51820 wgu\n");
    }
    if (!run.args.empty() && run.args[0] == "addconf") peers = ReadWholeFile(run.args.back()).value();
    return RecordingRunner::Succeeded("");
  });
  EXPECT_EQ(Said(WGConf.Commit()), "success");

  std::vector<Command> commands = Commands();
  ASSERT_GE(commands.size(), 5u);
  // One listing, then the three deletions in the order listed. The fifth command deletes wg51820
  // again, because building a link starts with a deletion of its own. The link wg0 belongs to no
  // stored network and still goes.
  EXPECT_THAT(
      std::vector<Command>(commands.begin(), commands.begin() + 5),
      ElementsAre(Command{"wg", "show", "interfaces"}, Command{"ip", "link", "del", "dev", "wg0"},
                  Command{"ip", "link", "del", "dev", "wg51820"},
                  Command{"ip", "link", "del", "dev", "wgu"},
                  Command{"ip", "link", "del", "dev", "wg51820"}));
  EXPECT_THAT(commands,
              Contains(Command{"ip", "link", "add", "dev", "wg51820", "type", "wireguard"}));
  ASSERT_EQ(commands.back().size(), 4u);
  // The fourth word is the path of a temporary file, which differs from run to run, so only the
  // first three are compared.
  EXPECT_EQ(Command(commands.back().begin(), commands.back().begin() + 3), (Command{"wg", "addconf", "wg51820"}));
  // The keep-alive of 25 comes from the settings, since the network sets none.
  EXPECT_EQ(peers, std::string("[Peer]\nPublicKey = ") + kAliceKey + "\nAllowedIPs = 10.8.0.5/32\nPersistentKeepalive = 25\n");
}

TEST_F(WireGuardLinksTest, ALoadCountsThePeersOfTheLinksWithWireGuardOn) {
  Network office = Office();
  office.Clients = {{"alice", Member("alice", "10.8.0.5")}, {"bob", Member("bob", "10.8.0.6")}};
  Network off = Office();
  off.Name = NetworkName::FromText("lab");
  off.WireGuard->Enabled = false;
  off.Clients = {{"carol", Member("carol", "10.8.0.7")}};
  SNetworks.SetNetwork(office);
  SNetworks.SetNetwork(off);

  // The first commit runs with a plain status, the second inside a load step, which is what turns
  // the counting on.
  PanelStatus.SetStatus(kStatusOK);
  EXPECT_EQ(Said(WGConf.Commit()), "success");
  EXPECT_FALSE(PanelStatus.Get().Progress) << "outside a load there is nothing to count";

  PanelStatus.SetLoadStep("WireGuard commit", 16, 27);
  EXPECT_EQ(Said(WGConf.Commit()), "success");
  // Copied before the status is changed again, so the checks see the state at the end of the
  // commit. The reset stands before the ASSERT and therefore happens even if that fails.
  const std::optional<LoadProgress> progress = PanelStatus.Get().Progress;
  PanelStatus.SetStatus("Loading...");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->Step, 16);
  // Alice and Bob are counted. Carol's network has WireGuard off, so she is in neither number.
  EXPECT_EQ(progress->Done, 2);
  EXPECT_EQ(progress->Total, 2) << "the network without WireGuard has no peers to count";
}

TEST_F(WireGuardLinksTest, WithTheServiceOffCommitOnlyRemovesAndPeersAreLeftAlone) {
  SNetworks.SetNetwork(Office());
  SwitchOff();
  runner_.SetAnswer([](const RecordedRun& run) {
    return RecordingRunner::Succeeded(run.program == "wg" ? "wg51820 wgup0\n" : "");
  });
  EXPECT_EQ(Said(WGConf.Commit()), "success");
  // The link of the stored network is deleted but not built again, and the upstream link is kept.
  EXPECT_THAT(Commands(), ElementsAre(Command{"wg", "show", "interfaces"},
                                      Command{"ip", "link", "del", "dev", "wg51820"}));

  runner_.Clear();
  EXPECT_EQ(Said(WGConf.CommitNetworkInterface(Office())), "success");
  // A disabled client would normally lead to a removal, but with the switch off the add returns
  // before it looks at the status.
  EXPECT_EQ(Said(WGConf.CommitAddPeer(Office(), Member("alice", "10.8.0.5", "disable"))), "success");
  EXPECT_THAT(Commands(), IsEmpty());
  // Removal does not ask the switch.
  EXPECT_EQ(Said(WGConf.CommitDeleteInterface(Office())), "success");
  // This fake `wg` prints its links whatever it is asked: a removal that
  // prints is answered as failed.
  EXPECT_NE(Said(WGConf.CommitRemovePeer(Office(), Member("alice", "10.8.0.5"))), "success");
  // Two direct removals, two commands: both go through although the switch is off.
  EXPECT_THAT(Commands(),
              ElementsAre(Command{"ip", "link", "del", "dev", "wg51820"},
                          Command{"wg", "set", "wg51820", "peer", kAliceKey, "remove"}));
}

TEST_F(WireGuardLinksTest, MissingToolsAreLoggedExceptByTheCleanup) {
  RecordingRunner bare({});
  ScopedHostRunner scoped(bare);
  // Having no wg means there can be no links to list, so the cleanup writes nothing. The functions
  // called below report the first tool they need: wg for building a link, ip for deleting one.
  cleanupAllWireguardInterfaces();
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(Said(WGConf.CommitNetworkInterface(Office())), "Package not found: wg");
  EXPECT_THAT(Log(), HasSubstr("ERROR: Package not found: wg\n"));
  EXPECT_EQ(Said(WGConf.CommitDeleteInterface(Office())), "Package not found: ip");
  EXPECT_THAT(Log(), HasSubstr("ERROR: Package not found: ip\n"));
  EXPECT_THAT(bare.Runs(), IsEmpty());
}

TEST_F(WireGuardLinksTest, WhatWgPrintsIsLoggedAsItsFailure) {
  // The ip commands succeed, so each failure below comes from wg alone.
  runner_.SetAnswer([](const RecordedRun& run) {
    if (run.program != "wg") return RecordingRunner::Succeeded("");
    return RecordingRunner::Failed(1, "Key is not the correct length or format\n");
  });
  // The answer and the log word the same failure differently: the answer quotes the command with
  // its link, the log a shorter form. Code that searches for one text will not find the other. The
  // final line feed of the output is trimmed in both.
  EXPECT_EQ(Said(WGConf.CommitNetworkInterface(Office())), "wg set wg51820: Key is not the correct length or format");
  EXPECT_EQ(Said(WGConf.CommitAddPeer(Office(), Member("alice", "10.8.0.5"))),
            std::string("wg set wg51820 peer ") + kAliceKey + ": Key is not the correct length or format");
  EXPECT_EQ(Said(WGConf.CommitRemovePeer(Office(), Member("alice", "10.8.0.5"))),
            std::string("wg set wg51820 peer ") + kAliceKey + " remove: Key is not the correct length or format");
  std::string log = Log();
  EXPECT_THAT(log,
              HasSubstr("ERROR: wg set wg51820 Error: Key is not the correct length or format\n"));
  EXPECT_THAT(log, HasSubstr(std::string("ERROR: wg set peer ") + kAliceKey +
                             " Error: Key is not the correct length or format\n"));
  EXPECT_THAT(log, HasSubstr(std::string("ERROR: wg remove peer ") + kAliceKey +
                             " Error: Key is not the correct length or format\n"));
}

TEST_F(WireGuardLinksTest, RemovingAPeerOfALinkThatIsGoneIsNoFailure) {
  runner_.SetAnswer([](const RecordedRun& run) {
    if (run.program != "wg") return RecordingRunner::Succeeded("");
    return RecordingRunner::Failed(1, "Unable to access interface: No such device\n");
  });
  // Once the link is gone its peer is gone too, so the removal has reached its goal. The same
  // output is a failure for an add, which needs the link.
  EXPECT_EQ(Said(WGConf.CommitRemovePeer(Office(), Member("alice", "10.8.0.5"))), "success");
  EXPECT_NE(Said(WGConf.CommitAddPeer(Office(), Member("alice", "10.8.0.5"))), "success");
}

TEST_F(WireGuardLinksTest, AKeyFileThatCannotBeWrittenLeavesTheLinkWithoutKey) {
  // The value is copied into a string at once, because setenv may make the pointer from getenv
  // invalid. Later the pointer is only compared with null, to tell a variable that was not set
  // from one that was empty.
  const char* old = std::getenv("TMPDIR");
  std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", (dir_.path() / "missing").c_str(), 1);
  // The temporary directory points to a folder that does not exist, so creating the key file
  // fails.
  EXPECT_THAT(Said(WGConf.CommitNetworkInterface(Office())), HasSubstr("Failed to write temp key: "));
  if (old != nullptr)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");

  // The link is brought up before the key is written, so it exists and is up when the failure
  // happens. No wg command is run after that, not even the one that asks for the port.
  EXPECT_THAT(Commands(), Contains(Command{"ip", "link", "set", "up", "dev", "wg51820"}));
  for (const Command& command : Commands()) EXPECT_NE(command[0], "wg");
  EXPECT_THAT(Log(), HasSubstr("ERROR: Failed to write temp key: "));
}

TEST_F(WireGuardLinksTest, ClientListCoversWireGuardNetworksInByteOrder) {
  Network office = Office();
  office.Clients = {{"b", Member("b", "10.8.0.2")}, {"A", Member("A", "10.8.0.3")}};
  // Two ways to have no key: client A has a WireGuard part with an empty key, while client a has
  // no such part. Both are listed with the key status none.
  office.Clients["A"].WireGuard->PublicKey.clear();
  Network lab = Office();
  lab.Name = NetworkName::FromText("lab");
  lab.Clients = {{"a", Member("a", "10.9.0.2", "disable")}};
  lab.Clients["a"].WireGuard.reset();
  Network plain = Office();
  plain.Name = NetworkName::FromText("plain");
  plain.WireGuard->Enabled = false;
  plain.Clients = {{"c", Member("c", "10.10.0.2")}};
  for (const Network& nw : {office, lab, plain}) SNetworks.SetNetwork(nw);

  std::vector<std::string> rows;
  for (const WireGuardClientInfo& info : GetAllWireGuardClients()) {
    rows.push_back(info.Name + " " + info.Username + " " + info.Network + " " + info.Status + " " +
                   info.KeyStatus);
  }
  // The order goes by client name across the networks: A is byte 65, a is 97 and b is 98, so the
  // lab client stands between the two of the office. Disabled clients are listed, and the network
  // with WireGuard off contributes nobody.
  EXPECT_THAT(rows, ElementsAre("A user_A office enable none", "a user_a lab disable none",
                                "b user_b office enable active"));

  // Empty output from each command leaves the two version texts empty and no client online.
  runner_.SetAnswer([](const RecordedRun&) { return RecordingRunner::Succeeded(""); });
  WireGuardStatus status = GetWireguardModuleStatus();
  EXPECT_TRUE(status.Enabled);
  EXPECT_EQ(status.NetworkCount, 2);
  // The three clients include the disabled one and both without a key.
  EXPECT_EQ(status.ClientCount, 3);
  EXPECT_EQ(status.OnlineCount, 0);
  EXPECT_EQ(EncodeRecord(status), R"({"wireguard":"","wireguard_tools":"","enabled":true,)"
                                  R"("network_count":2,"client_count":3,"online_count":0})");
}

// A refused `wg addconf` of all peers is tried again in chunks and halves:
// one bad peer costs a few calls and keeps no other peer out, and a link
// that refuses everything costs a bounded number of calls, not one per peer.
TEST_F(WireGuardLinksTest, ARefusedPeerFileIsRetriedInBoundedChunks) {
  constexpr int kPeers = 3000;
  const std::string badKey = std::string(43, 'B') + "=";
  Network nw = Office();
  for (int i = 0; i < kPeers; ++i) {
    Client client = Member("c" + std::to_string(i), "10.8." + std::to_string(i / 250) + "." +
                                                        std::to_string(2 + i % 250));
    std::string key = std::to_string(i);
    // The number is padded on the left to 43 characters and closed with =, which gives each client
    // a different key of the usual 44 characters. Client 1234 then gets the one key the fake wg
    // refuses.
    client.WireGuard->PublicKey = std::string(43 - key.size(), 'A') + key + "=";
    if (i == 1234) client.WireGuard->PublicKey = badKey;
    nw.Clients[client.Name.Text()] = client;
  }
  struct Case {
    const char* what;
    bool refuseAll;
  };
  for (const Case& c : {Case{"one bad peer", false}, Case{"a link that refuses all", true}}) {
    SCOPED_TRACE(c.what);
    runner_.Clear();
    // Each case must find only its own lines, since the second expects a text that the first
    // forbids.
    std::filesystem::remove(dir_ / "corvatel.log");
    size_t added = 0;
    int calls = 0;
    runner_.SetAnswer([&](const RecordedRun& run) {
      if (run.args.empty() || run.args[0] != "addconf") return RecordingRunner::Succeeded("");
      ++calls;
      const std::string file = ReadWholeFile(run.args.back()).value();
      // One bad key makes the whole file fail, so none of its peers count as added. That is what
      // forces the retry in smaller files.
      if (c.refuseAll || file.find(badKey) != std::string::npos) {
        return RecordingRunner::Failed(1, "Unable to modify interface: Invalid argument\n");
      }
      // Counts the peer headings of an accepted file; each search starts one character after the
      // last hit.
      for (size_t at = file.find("[Peer]"); at != std::string::npos; at = file.find("[Peer]", at + 1)) ++added;
      return RecordingRunner::Succeeded("");
    });
    const size_t notAdded = c.refuseAll ? kPeers : 1;
    EXPECT_EQ(Said(CommitLinkPeers(nw)), "wg addconf wg51820: " + std::to_string(notAdded) + " of the peers not added");

    const std::string log = Log();
    if (c.refuseAll) {
      EXPECT_EQ(added, 0u);
      // After 32 refused calls the rest is given up, so the total stays far below the 3000 calls
      // that one per peer would need.
      EXPECT_LE(calls, 40);
      EXPECT_THAT(log, HasSubstr("peers left out after 32 refused calls"));
    } else {
      EXPECT_EQ(added, static_cast<size_t>(kPeers - 1));
      // Halving narrows the search quickly: even from all 3000 peers, 12 halvings are enough to
      // reach a single one, as 2^12 is 4096. The bad peer is then logged with its key, and all
      // others have been added.
      EXPECT_LE(calls, 30);
      EXPECT_THAT(log, HasSubstr("wg addconf wg51820 peer " + badKey + " Error: Unable to modify"));
      EXPECT_THAT(log, Not(HasSubstr("left out")));
    }
  }
}

}  // namespace
}  // namespace corvatel
