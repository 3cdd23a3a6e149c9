/*
 * Sends network add, edit, delete and bandwidth requests to the operations layer and judges each
 * by its reply, then by what is left in the in-memory store, in the data folder, in the log and
 * among the calls the fake host recorded. An edit replies before its changes are applied, so tests
 * call WaitForNetworkTasks before they read clients, files or the final status. The store, the
 * panel status and the host lock are process-wide: a test that leaves the status away from OK
 * makes the next change be refused. Tests that hold the host lock send their change from another
 * thread.
 */
#include "corvatel/operations/network_operations.h"

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvatel/operations/client_operations.h"
#include "corvatel/host/netfilter_batch.h"
#include "support/said.h"
#include "unit/operations/vpn_operations_fixture.h"

namespace corvatel {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakePublicKey;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kPrivateKey;
using testing::kPublicKey;
using testing::kUpstreamIP;
using ::testing::Not;
using testing::VpnOperationsTest;

class NetworkOperationsTest : public VpnOperationsTest {
 protected:
  // `count` enabled clients c1, c2, ... on addresses from .2 upwards.
  void StoreWithClients(Network nw, int count) {
    // The network goes in before the clients, which refer to it by name.
    Store(nw);
    std::string base = nw.Address.Text().substr(0, nw.Address.Text().rfind('.') + 1);
    for (int i = 1; i <= count; ++i) {
      Client client = MakeClient("c" + std::to_string(i), nw.Name.Text(), base + std::to_string(i + 1));
      // Marks follow the client's number, so no two clients of one call share a mark.
      client.Mangle = TrafficMark::Of(i);
      Store(client);
    }
  }
};

// A stop ends the wait of a change queued behind the one that runs, and
// turns away every later one; the running change keeps its lock, and work
// that has begun (an apply step) still takes it when it is free.
TEST(VpnChangeMutex, AStopEndsTheWaitsOfChangesThatHaveNotBegun) {
  VpnChangeMutex changes;
  std::unique_lock running(changes);
  // The waiter needs a thread of its own, because this one already holds the lock.
  std::future<bool> queued = std::async(std::launch::async, [&] { return changes.lock_unless_stopping(); });
  EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "it waits its turn";

  // The lock is still held here, so the waiter can only return because the stop woke it. If a stop
  // did not wake waiters, the get() below would block for good, as the unlock comes after it.
  changes.Stop();
  EXPECT_FALSE(queued.get());
  EXPECT_TRUE(running.owns_lock());
  running.unlock();
  // The lock was released first, so this refusal comes from the stop and not from a busy lock.
  EXPECT_FALSE(changes.lock_unless_stopping()) << "nor does a change that finds the lock free";
  // A plain lock() ignores the stop; this is the path taken by work that has already begun.
  std::unique_lock begun(changes);
  EXPECT_TRUE(begun.owns_lock());
}

TEST_F(NetworkOperationsTest, EveryChangeWaitsForTheStatusOK) {
  Store(MakeNetwork("office", "10.0.0.0/24"));
  Store(MakeClient("alice", "office", "10.0.0.2"));
  // The records above are stored directly, not through a change, and the status is moved off OK
  // only afterwards. From here on each request must be turned away by the status alone.
  PanelStatus.SetStatus("Loading (Networks read)");

  Network added = Addable("branch", "10.1.0.0/24");
  Network edited = *SNetworks.GetNetwork("office");
  Client client = MakeClient("bob", "office", "10.0.0.3");
  Client changed = MakeClient("alice", "office", "10.0.0.9");
  // The lambdas capture the requests by reference, so the records above must outlive the loop that
  // calls them.
  const std::pair<const char*, std::function<Outcome()>> changes[] = {
      {"network add", [&] { return NetworkAdd(added); }},
      {"network edit", [&] { return NetworkEdit(edited); }},
      {"network delete", [&] { return NetworkDelete("office"); }},
      {"client add", [&] { return ClientAdd(client); }},
      {"client edit", [&] { return ClientEdit(changed); }},
      {"client delete", [&] { return ClientDelete("alice"); }},
  };
  for (const auto& [what, change] : changes) {
    EXPECT_EQ(Said(change()), "The system should be in OK state") << what;
  }
  // The store would give away a change that slipped through: "branch" would exist, "office" would
  // be gone, bob would be listed or alice missing, or alice would have moved from .2 to .9.
  EXPECT_FALSE(SNetworks.GetNetwork("branch"));
  ASSERT_TRUE(SNetworks.GetNetwork("office"));
  EXPECT_THAT(SNetworks.GetNetwork("office")->Clients, ElementsAre(::testing::Key("alice")));
  EXPECT_EQ(SNetworks.GetNetwork("office")->Clients.at("alice").IPv4.Text(), "10.0.0.2");
}

TEST_F(NetworkOperationsTest, AddRefusesTheFirstFailedCheckAndStoresNothing) {
  Store(MakeNetwork("office", "10.0.0.0/24"));
  // Exists so that the case "IPv6 prefix taken" has something to collide with: fd00:9::7/64 and
  // fd00:9::1/64 differ in the host part but are the same /64.
  Network ipv6Holder = MakeNetwork("v6", "10.9.0.0/24");
  ipv6Holder.IPv6 = true;
  ipv6Holder.AddressIPv6 = Cidr::FromText("fd00:9::1/64");
  Store(ipv6Holder);

  struct Case {
    const char* name;
    std::function<void(Network&)> change;
    std::string message;
  };
  // Each case spoils one aspect of a record that would otherwise be accepted, so the message shows
  // which check caught it. Where a later check is the target, the case first fills in what the
  // earlier ones need, such as a valid port before a bad key.
  const Case cases[] = {
      {"name taken", [](Network& nw) { nw.Name = NetworkName::FromText("office"); }, "The name is already in use"},
      {"name with blank", [](Network& nw) { nw.Name = NetworkName::FromText("my net"); },
       "Wrong name (only letters, numbers and '_', '-')"},
      {"port of the console",
       [](Network& nw) { nw.WireGuard = WireGuardOn("8098"); },
       "WireGuard port already in use by Panel web port"},
      {"port out of range", [](Network& nw) { nw.WireGuard = WireGuardOn("70000"); },
       "Wrong Port format"},
      // The owner search goes by the number, the format check by the text.
      {"console port with a leading zero", [](Network& nw) { nw.WireGuard = WireGuardOn("08098"); },
       "WireGuard port already in use by Panel web port"},
      {"port with a blank", [](Network& nw) { nw.WireGuard = WireGuardOn(" 51820"); },
       "Wrong Port format"},
      {"negative port", [](Network& nw) { nw.WireGuard = WireGuardOn("-1"); }, "Wrong Port format"},
      {"port that is a word", [](Network& nw) { nw.WireGuard = WireGuardOn("wg"); },
       "Wrong Port format"},
      {"private key malformed",
       [](Network& nw) {
         nw.WireGuard = WireGuardOn("51820");
         // The port is valid and free, which leaves the key as the only thing to refuse.
         nw.WireGuard->PrivateKey = "short";
       },
       "Private Key format is invalid"},
      {"keys of two pairs",
       [](Network& nw) {
         nw.WireGuard = WireGuardOn("51820");
         nw.WireGuard->PrivateKey = kPrivateKey;
         // 43 letters and "=" make 44 characters, the length of a WireGuard key in base64. The
         // refusal is therefore about the two keys not belonging together, not about the format.
         nw.WireGuard->PublicKey = std::string(43, 'B') + "=";
       },
       "Public Key does not match Private Key"},
      {"OpenVPN on", [](Network& nw) { nw.OpenVPN = Switched<NetworkOpenVPN>(true); },
       "OpenVPN module is not enabled"},
      {"IKEv2 on", [](Network& nw) { nw.IKEv2 = Switched<NetworkIKEv2>(true); },
       "IKEv2 module is not enabled"},
      {"no upstream", [](Network& nw) { nw.Upstream.clear(); }, "Upstream is required"},
      {"unknown upstream", [](Network& nw) { nw.Upstream = "198.51.100.1"; },
       "Selected upstream is not available"},
      {"address no prefix", [](Network& nw) { nw.Address = Cidr::FromText("10.5.0.300/24"); },
       "Wrong Address format (must be CIDR, e.g. 10.0.0.0/24)"},
      {"subnet overlaps", [](Network& nw) { nw.Address = Cidr::FromText("10.0.0.128/25"); },
       "Subnet already in use"},
      {"gateway outside and default taken",
       [](Network& nw) { nw.AddressOpenVPN = nw.AddressWireGuard; },
       "WireGuard and OpenVPN addresses must be different"},
      {"DNS1 short", [](Network& nw) { nw.DNS1 = HostAddress::FromText("8.8.8"); }, "Wrong DNS1 IP format"},
      {"IPv6 prefix malformed",
       [](Network& nw) {
         nw.IPv6 = true;
         // The address itself is fine; what is missing is the prefix length after a slash.
         nw.AddressIPv6 = Cidr::FromText("fd00:5::1");
       },
       "Wrong Address IPv6 format"},
      {"IPv6 prefix taken",
       [](Network& nw) {
         nw.IPv6 = true;
         nw.AddressIPv6 = Cidr::FromText("fd00:9::7/64");
       },
       "IPv6 subnet already in use"},
      {"DNS2 IPv6 not IPv6",
       [](Network& nw) {
         nw.IPv6 = true;
         nw.AddressIPv6 = Cidr::FromText("fd00:5::1/64");
         nw.DNS2IPv6 = HostAddress::FromText("8.8.8.8");
       },
       "Wrong DNS2 IPv6 format"},
      {"line break in the VPN domain", [](Network& nw) { nw.VPNDomain = "vpn.example.com\npush"; },
       "vpn_domain is not a domain name or IP address"},
      {"route that is no prefix",
       [](Network& nw) { nw.Routes = {{"192.168.1.0/24 dev eth0", ""}}; },
       "routes[0].destination is not an IP address or prefix"},
  };
  for (const Case& c : cases) {
    Network nw = Addable("branch", "10.5.0.0/24");
    c.change(nw);
    const Outcome outcome = NetworkAdd(nw);
    EXPECT_EQ(Said(outcome), c.message) << c.name;
    // The kind matters as well as the text: refused means nothing was stored, while failed is the
    // answer for a network that was stored but could not be applied.
    EXPECT_EQ(outcome.kind(), Outcome::Kind::kRefused) << c.name;
  }
  EXPECT_FALSE(SNetworks.GetNetwork("branch"));
  EXPECT_FALSE(std::filesystem::exists(Data("networks/branch")));

  // Switched off only after the table, whose port and key cases rely on the module being on.
  SwitchWireGuard(false);
  Network nw = Addable("branch", "10.5.0.0/24");
  nw.WireGuard = WireGuardOn();
  EXPECT_EQ(Said(NetworkAdd(nw)), "WireGuard module is not enabled");
}

TEST_F(NetworkOperationsTest, AddStoresTheNormalisedRecordAndLogsIt) {
  Network nw = Addable("my-net_2", "10.5.0.7/24");
  nw.WireGuard = WireGuardOn();
  nw.BDownload = Bandwidth::FromText("abc");
  nw.BUpload = Bandwidth::FromText("10000");
  // Port forwards sent with an add are dropped; the stored record must have none.
  nw.PortForwards["8080_tcp"] = {"tcp", 8080, "alice", 80};

  ASSERT_EQ(Said(NetworkAdd(nw)), "success");

  std::optional<Network> stored = SNetworks.GetNetwork("my-net_2");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Address.Text(), "10.5.0.0/24");
  EXPECT_EQ(stored->AddressWireGuard.Text(), "10.5.0.1");
  EXPECT_EQ(stored->BDownload.Text(), "0");
  EXPECT_EQ(stored->BUpload.Text(), "10000");
  EXPECT_THAT(stored->PortForwards, IsEmpty());
  ASSERT_TRUE(stored->WireGuard);
  // The request carried no keys. The private key is the fake `wg genkey` answer and the public key
  // is what `wg pubkey` derived from it.
  EXPECT_EQ(stored->WireGuard->PrivateKey, kPrivateKey);
  EXPECT_EQ(stored->WireGuard->PublicKey, kPublicKey);
  // An empty port in the request means one is chosen, here 51820, and the interface is named "wg"
  // followed by that port.
  EXPECT_EQ(stored->WireGuard->ListenPort.Text(), "51820");
  EXPECT_EQ(stored->WireGuard->InterfaceName, "wg51820");
  EXPECT_TRUE(std::filesystem::exists(Data("networks/my-net_2/my-net_2")));
  EXPECT_THAT(Calls(), Contains(ElementsAre("ip", "link", "add", "dev", "wg51820", "type",
                                            "wireguard")));
  EXPECT_THAT(LogText(), HasSubstr("Network Add: my-net_2 address=10.5.0.0/24"));
  EXPECT_THAT(LogText(), HasSubstr("Network Add: my-net_2 completed successfully"));
}

// A link whose key and port `wg` refuses: the network is stored, its other
// steps are applied, and the add answers failed, naming the step.
TEST_F(NetworkOperationsTest, AnAddWhoseLinkIsRefusedIsStoredAndAnswersFailed) {
  // Takes the place of the fixture's `wg`. Key generation must keep working, or the add would not
  // get as far as the link; every other call answers with an error text, which must reach the
  // reply.
  host_.Install("wg", [](const std::vector<std::string>& args, const std::string& in) {
    if (args == std::vector<std::string>{"genkey"}) return kPrivateKey + "\n";
    if (args == std::vector<std::string>{"pubkey"}) return FakePublicKey(in.substr(0, in.find('\n'))) + "\n";
    return std::string("Unable to modify interface: Operation not permitted\n");
  });
  Network nw = Addable("depot", "10.6.0.0/24");
  nw.WireGuard = WireGuardOn();

  const Outcome added = NetworkAdd(nw);
  EXPECT_EQ(added.kind(), Outcome::Kind::kFailed);
  EXPECT_EQ(added.message(),
            "Saved, but could not apply the network depot: wg set wg51820: Unable to modify interface: Operation not permitted");
  EXPECT_TRUE(SNetworks.GetNetwork("depot"));
  // The firewall rules were still loaded, so a refused link does not cut the remaining steps
  // short.
  EXPECT_THAT(Calls(), Contains(ElementsAre("iptables-restore", "--noflush")));
  EXPECT_THAT(LogText(), HasSubstr("Network Add: depot not applied: wg set wg51820"));
  EXPECT_THAT(LogText(), Not(HasSubstr("Network Add: depot completed successfully")));
}

TEST_F(NetworkOperationsTest, BandwidthOutsideZeroToTenThousandBecomesZero) {
  // A value out of range is not clamped: 20000 becomes 0, which stands for unlimited, and not
  // 10000. The upper bound itself is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "0"}, {"-5", "0"}, {"20000", "0"}, {"", "0"}, {"10000", "10000"}, {"0", "0"},
      {"250", "250"},
  };
  for (const auto& [given, stored] : cases) {
    EXPECT_EQ(Bandwidth::FromText(given).OrUnlimited().Text(), stored) << given;
  }
}

TEST_F(NetworkOperationsTest, EditRefusesAndKeepsTheStoredRecord) {
  StoreWithClients(MakeNetwork("office", "10.0.0.0/24"), 4);  // c1..c4 on .2 to .5
  Store(MakeNetwork("branch", "10.1.0.0/24"));

  struct Case {
    const char* name;
    std::function<void(Network&)> change;
    std::string message;
  };
  // The gateway case hits c3 because client number 3 sits on .4. The /16 case contains the /24 of
  // "branch", and 65536 is one above the highest port number.
  const Case cases[] = {
      {"unknown network", [](Network& nw) { nw.Name = NetworkName::FromText("nowhere"); }, "Network not found"},
      {"subnet of another network", [](Network& nw) { nw.Address = Cidr::FromText("10.1.0.0/16"); },
       "Subnet already in use"},
      {"gateway on a client", [](Network& nw) { nw.AddressWireGuard = HostAddress::FromText("10.0.0.4"); },
       "Protocol IP 10.0.0.4 is already assigned to client c3"},
      {"OpenVPN on", [](Network& nw) { nw.OpenVPN = Switched<NetworkOpenVPN>(true); },
       "OpenVPN module is not enabled"},
      {"no upstream", [](Network& nw) { nw.Upstream.clear(); }, "Upstream is required"},
      {"DNS2 short", [](Network& nw) { nw.DNS2 = HostAddress::FromText("1.1"); }, "Wrong DNS2 IP format"},
      {"port out of range", [](Network& nw) { nw.WireGuard = WireGuardOn("65536"); },
       "Wrong Port format"},
  };
  for (const Case& c : cases) {
    Network nw = *SNetworks.GetNetwork("office");
    // Set before the case's change, so that the upstream check passes in general and the case "no
    // upstream" can still clear it.
    nw.Upstream = kUpstreamIP;
    c.change(nw);
    EXPECT_EQ(Said(NetworkEdit(nw)), c.message) << c.name;
  }
  EXPECT_EQ(SNetworks.GetNetwork("office")->AddressWireGuard.Text(), "10.0.0.1");
  // A refused edit starts no apply step, so the status has not moved and no wait is needed.
  EXPECT_EQ(PanelStatus.Status(), kStatusOK);
}

TEST_F(NetworkOperationsTest, EditMovesAWireGuardPortTakenByAnotherNetwork) {
  Network other = MakeNetwork("other", "10.1.0.0/24");
  other.WireGuard = WireGuardOn("51820");
  Store(other);
  Network office = MakeNetwork("office", "10.0.0.0/24");
  office.Upstream = kUpstreamIP;
  // Only the stored record has this forward; the request below arrives without it. It must
  // survive, because an edit does not take port forwards from the request.
  office.PortForwards["8080_tcp"] = {"tcp", 8080, "alice", 80};

  // Another spelling of the same number is the same socket: moved too, and
  // logged as it was written.
  for (const char* asked : {"51820", "051820"}) {
    // Storing the original again undoes the first pass, so the second also starts without
    // WireGuard and not on port 51821.
    Store(office);
    Network nw = office;
    nw.WireGuard = WireGuardOn(asked);
    nw.PortForwards.clear();
    ASSERT_EQ(Said(NetworkEdit(nw)), "success") << asked;
    // Without this wait the second pass could be refused, because the status is not OK while the
    // first edit is being applied.
    WaitForNetworkTasks();

    std::optional<Network> stored = SNetworks.GetNetwork("office");
    ASSERT_TRUE(stored && stored->WireGuard) << asked;
    // 51820 belongs to "other", so the next number up is given.
    EXPECT_EQ(stored->WireGuard->ListenPort.Text(), "51821") << asked;
    EXPECT_EQ(stored->WireGuard->InterfaceName, "wg51821") << asked;
    EXPECT_THAT(stored->PortForwards, ElementsAre(::testing::Key("8080_tcp"))) << asked;
    // The port is logged as asked, "51820" or "051820", so the line of the first pass cannot
    // satisfy the second.
    EXPECT_THAT(LogText(), HasSubstr("Network Edit: office WireGuard port " + std::string(asked) +
                                     " in use, assigned 51821"));
  }
}

// The apply step cannot finish while the test holds the lock every host
// change takes: meanwhile the status shows the step and every change is
// refused. The edit is sent from a thread of its own: the change lock it
// takes comes before the host lock, never while this thread holds it.
TEST_F(NetworkOperationsTest, EditAnswersAtOnceAndItsApplyStepHoldsOffOtherChanges) {
  Network office = MakeNetwork("office", "10.0.0.0/24");
  office.Upstream = kUpstreamIP;
  StoreWithClients(office, 4);
  Store(MakeNetwork("branch", "10.1.0.0/24"));

  Network moved = *SNetworks.GetNetwork("office");
  moved.Address = Cidr::FromText("10.7.0.0/29");  // gateways .1, .6, .5: three client addresses
  // Empty gateways make the edit pick defaults inside the new subnet; the old ones would lie
  // outside it.
  moved.AddressWireGuard = moved.AddressOpenVPN = moved.AddressIKEv2 = HostAddress();
  {
    std::lock_guard host(HostStateMutex());
    // get() returning while this thread holds the host lock proves that the reply does not wait
    // for the apply step.
    ASSERT_EQ(std::async(std::launch::async, [&] { return Said(NetworkEdit(moved)); }).get(), "success");
    EXPECT_EQ(PanelStatus.Status(), "Loading (Network commit: office)");

    Network second = *SNetworks.GetNetwork("branch");
    second.Upstream = kUpstreamIP;
    Network third = Addable("third", "10.3.0.0/24");
    Client client = MakeClient("late", "branch", "10.1.0.9");
    EXPECT_EQ(Said(NetworkEdit(second)), "The system should be in OK state");
    EXPECT_EQ(Said(NetworkAdd(third)), "The system should be in OK state");
    EXPECT_EQ(Said(NetworkDelete("branch")), "The system should be in OK state");
    EXPECT_EQ(Said(ClientAdd(client)), "The system should be in OK state");
  }
  // Must come after the block above has released the host lock, otherwise the apply step could
  // never finish and this wait would not end.
  WaitForNetworkTasks();
  EXPECT_EQ(PanelStatus.Status(), kStatusOK);

  std::vector<std::string> addresses;
  std::vector<std::string> disabled;
  const Network applied = *SNetworks.GetNetwork("office");
  for (const auto& [name, client] : applied.Clients) {
    addresses.push_back(client.IPv4.Text());
    if (client.Status.IsDisabled()) disabled.push_back(name);
  }
  // A /29 has six usable addresses, .1 to .6. Three go to the gateways, so c1 to c3 get .2, .3 and
  // .4, and c4 is left with no address and is disabled.
  EXPECT_THAT(addresses, ElementsAre("10.7.0.2", "10.7.0.3", "10.7.0.4", ""));
  EXPECT_THAT(disabled, ElementsAre("c4"));
  // The new address must reach the client's file too, not only the store.
  EXPECT_THAT(Slurp(Data("clients/c1/c1")), HasSubstr(R"("ipv4":"10.7.0.2")"));
  EXPECT_FALSE(SNetworks.GetNetwork("third"));
  EXPECT_THAT(LogText(), HasSubstr("Loading (Network commit: office)"));
  EXPECT_THAT(LogText(), HasSubstr("Network Edit: office completed successfully"));
}

TEST_F(NetworkOperationsTest, EditThatTurnsIPv6OffEmptiesTheClientsIPv6) {
  Network office = MakeNetwork("office", "10.0.0.0/24");
  office.Upstream = kUpstreamIP;
  office.IPv6 = true;
  office.AddressIPv6 = Cidr::FromText("fd00:1::1/64");
  Store(office);
  Client alice = MakeClient("alice", "office", "10.0.0.2");
  alice.IPv6 = HostAddress::FromText("fd00:1::2");
  Store(alice);

  Network nw = *SNetworks.GetNetwork("office");
  // Only the switch is turned; the request still carries the old IPv6 prefix, which the edit has
  // to empty itself.
  nw.IPv6 = false;
  ASSERT_EQ(Said(NetworkEdit(nw)), "success");
  WaitForNetworkTasks();

  EXPECT_EQ(SNetworks.GetNetwork("office")->AddressIPv6.Text(), "");
  EXPECT_EQ(SNetworks.GetNetwork("office")->Clients.at("alice").IPv6.Text(), "");
  EXPECT_EQ(SNetworks.GetNetwork("office")->Clients.at("alice").IPv4.Text(), "10.0.0.2");
}

TEST_F(NetworkOperationsTest, EditThatTurnsWireGuardOnGivesKeylessClientsKeys) {
  Network office = MakeNetwork("office", "10.0.0.0/24");
  office.Upstream = kUpstreamIP;
  Store(office);
  Store(MakeClient("alice", "office", "10.0.0.2"));

  Network nw = office;
  // The request is built from the local record, which knows nothing of alice. That she is still
  // there afterwards shows that clients come from the store, not from the request.
  nw.WireGuard = WireGuardOn();
  ASSERT_EQ(Said(NetworkEdit(nw)), "success");
  WaitForNetworkTasks();

  const Client alice = SNetworks.GetNetwork("office")->Clients.at("alice");
  ASSERT_TRUE(alice.WireGuard);
  // The fake `wg genkey` gives the same key each time, so alice's public key equals the known one.
  EXPECT_EQ(alice.WireGuard->PublicKey, kPublicKey);
  EXPECT_THAT(Slurp(Data("clients/alice/alice")), HasSubstr(kPublicKey));
  // The new link gets its peers in one file handed to `wg`.
  EXPECT_TRUE(Called({"wg", "addconf", "wg51820"}));
}

TEST_F(NetworkOperationsTest, DeleteRefusesANetworkWithClientsAndNamesTheCount) {
  StoreWithClients(MakeNetwork("office", "10.0.0.0/24"), 3);
  // Puts the record on disk, so that the check for its file below shows that the refused delete
  // left it alone.
  ASSERT_TRUE(SNetworks.GetNetwork("office")->Write());

  EXPECT_EQ(Said(NetworkDelete("office")), "Cannot be deleted. There are active clients. Count: 3");
  EXPECT_EQ(Said(NetworkDelete("nowhere")), "Network with this name does not exist");
  EXPECT_TRUE(SNetworks.GetNetwork("office"));
  EXPECT_TRUE(std::filesystem::exists(Data("networks/office/office")));
}

TEST_F(NetworkOperationsTest, DeleteRemovesTheRecordAndItsFolder) {
  Network office = MakeNetwork("office", "10.0.0.0/24");
  office.WireGuard = WireGuardOn("51820");
  // Set by hand because storing directly skips the add, which would have named the interface. The
  // delete uses this name to remove the link.
  office.WireGuard->InterfaceName = "wg51820";
  Store(office);
  ASSERT_TRUE(office.Write());

  ASSERT_EQ(Said(NetworkDelete("office")), "success");

  EXPECT_FALSE(SNetworks.GetNetwork("office"));
  EXPECT_FALSE(std::filesystem::exists(Data("networks/office")));
  EXPECT_THAT(Calls(), Contains(ElementsAre("ip", "link", "del", "dev", "wg51820")));
  EXPECT_THAT(LogText(), HasSubstr("Network Delete: office completed successfully"));
}

// A client added to a network that is being deleted would be left behind
// in no network: the two changes must not interleave.
TEST_F(NetworkOperationsTest, ClientAddWaitsForARunningNetworkDelete) {
  Network office = MakeNetwork("office", "10.0.0.0/24");
  Store(office);
  ASSERT_TRUE(office.Write());

  std::string deleted;
  std::string added;
  // Held from the start, so that the delete stops halfway, with the change lock taken and the
  // network not yet gone.
  std::unique_lock host(HostStateMutex());
  std::jthread deleting([&] { deleted = Said(NetworkDelete("office")); });
  // The delete takes the change lock, logs its start, and then waits for
  // the host lock to remove the chains before the folder.
  while (LogText().find("Network Delete: office") == std::string::npos) std::this_thread::yield();
  // Started only once the delete has logged its start. Sent earlier, the add could win the change
  // lock, succeed, and make the delete fail because of an active client.
  std::jthread adding([&] {
    Client client = MakeClient("alice", "office", "10.0.0.2");
    added = Said(ClientAdd(client));
  });
  host.unlock();
  // Both threads write the strings compared below, so they are joined here; left to their
  // destructors, the joins would come after the comparisons.
  deleting.join();
  adding.join();
  EXPECT_EQ(deleted, "success");
  // The add judges the network after its wait, when it is already gone, and so leaves no client
  // folder behind.
  EXPECT_EQ(added, "Network not valid");
  EXPECT_FALSE(std::filesystem::exists(Data("clients/alice")));
}

TEST_F(NetworkOperationsTest, BandwidthForAllClientsCopiesTheNetworksLimits) {
  Network office = MakeNetwork("office", "10.0.0.0/24");
  office.BDownload = Bandwidth::FromText("50");
  office.BUpload = Bandwidth::FromText("20");
  StoreWithClients(office, 2);

  EXPECT_EQ(Said(SetBandwidthForAllClients("office")), "success");

  // Read without waiting for tasks: unlike an edit, this change has updated its clients by the
  // time it replies.
  const Network stored = *SNetworks.GetNetwork("office");
  for (const auto& [name, client] : stored.Clients) {
    EXPECT_EQ(client.BDownload.Text(), "50") << name;
    EXPECT_EQ(client.BUpload.Text(), "20") << name;
    EXPECT_THAT(Slurp(Data("clients/" + name + "/" + name)), HasSubstr(R"("b_download":"50")"));
  }
}

}  // namespace
}  // namespace corvatel
