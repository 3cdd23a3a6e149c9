/*
 * Drives ClientAdd, ClientEdit and ClientDelete through their checks and their effects. The tests
 * send requests and compare the answer with what is left behind: the record in SNetworks, the
 * client's file, the `wg` calls and the log. The two networks of the set-up are common ground:
 * office has WireGuard and no IPv6, lab the reverse, so a test picks the one whose rules it needs.
 * ClientAdd also writes into the client it is given, and some tests read the allotted mark or
 * password back from there.
 */
#include "corvatel/operations/client_operations.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/said.h"
#include "unit/operations/vpn_operations_fixture.h"

namespace corvatel {
namespace {

using testing::FakePublicKey;
using ::testing::HasSubstr;
using testing::kPrivateKey;
using ::testing::Not;
using ::testing::StartsWith;
using testing::VpnOperationsTest;

// "office" 10.0.0.0/24 with WireGuard on wg51820, "lab" 10.1.0.0/24
// without WireGuard but with IPv6 fd00:1::1/64 and limits of 50 and 20
// Mbit/s.
class ClientOperationsTest : public VpnOperationsTest {
 protected:
  void SetUp() override {
    VpnOperationsTest::SetUp();
    Network office = MakeNetwork("office", "10.0.0.0/24");
    office.WireGuard = WireGuardOn("51820");
    office.WireGuard->InterfaceName = "wg51820";
    Store(office);
    Network lab = MakeNetwork("lab", "10.1.0.0/24");
    lab.IPv6 = true;
    lab.AddressIPv6 = Cidr::FromText("fd00:1::1/64");
    lab.BDownload = Bandwidth::FromText("50");
    lab.BUpload = Bandwidth::FromText("20");
    Store(lab);
  }

  // A client as the API hands it to add: a key pair of its own (a pair has
  // one holder), a password.
  static Client NewClient(const std::string& name, const std::string& network,
                          const std::string& ipv4) {
    Client client = MakeClient(name, network, ipv4);
    // The keys come from the name, because ClientAdd checks that the two halves belong together
    // and a fixed pair would be shared by all clients of a test.
    client.WireGuard = ClientWireGuard{OwnPrivateKey(name), PublicKeyOf(name)};
    client.Password = "secret";
    client.BDownload = client.BUpload = Bandwidth::FromText("0");
    return client;
  }

  // Writes the name over the fixture key as base64 digits, from index 1 on. For "bob", 'b' is 98,
  // 98 % 64 is 34 and digit 34 is 'i'; 'o' is 111, giving 47 and 'v', so indexes 1 to 3 hold
  // "ivi". The limit of 42 keeps a long name off the closing '=' at index 43, and the unsigned
  // cast keeps the index from going negative.
  static std::string OwnPrivateKey(const std::string& name) {
    static constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string key = kPrivateKey;
    for (size_t i = 0; i < name.size() && i < 42; ++i) key[i + 1] = kBase64[static_cast<unsigned char>(name[i]) % 64];
    return key;
  }
  static std::string PublicKeyOf(const std::string& name) { return FakePublicKey(OwnPrivateKey(name)); }

  // Returns the copy that ClientAdd has filled in, so callers can read the mark it allotted. It
  // uses EXPECT because a fatal assertion cannot stand in a function that returns a value.
  Client Added(Client client) {
    EXPECT_EQ(Said(ClientAdd(client)), "success") << client.Name.Text();
    return client;
  }

  // Looks the network up anew on each call, so it shows the state after the last operation. A
  // missing network and a missing client both give nullopt.
  std::optional<Client> Stored(const std::string& name, const std::string& network) {
    auto nw = SNetworks.GetNetwork(network);
    if (!nw || !nw->Clients.contains(name)) return std::nullopt;
    return nw->Clients.at(name);
  }

  std::string FileOf(const std::string& name) {
    return Slurp(Data("clients/" + name + "/" + name));
  }
};

TEST_F(ClientOperationsTest, AddRefusesTheFirstFailedCheckAndStoresNothing) {
  // Holds the name, user name and address that some of the cases below collide with.
  Added(NewClient("alice", "office", "10.0.0.2"));

  struct Case {
    const char* name;
    std::function<void(Client&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"name with a blank", [](Client& c) { c.Name = ClientName::FromText("bob smith"); },
       "Wrong name (only letters, numbers and '_', '-')"},
      {"name with a dot", [](Client& c) { c.Name = ClientName::FromText("bob.smith"); },
       "Wrong name (only letters, numbers and '_', '-')"},
      {"name taken, user name invalid",
       [](Client& c) {
         // Two faults at once: the answer is about the taken name, which shows that it is checked
         // before the form of the user name.
         c.Name = ClientName::FromText("alice");
         c.Username = "a b";
       },
       "The name is already in use"},
      {"user name taken", [](Client& c) { c.Username = "u_alice"; },
       "The username is already in use"},
      {"user name invalid", [](Client& c) { c.Username = "u/b"; },
       "Wrong Username (only letters, numbers and '_', '-')"},
      {"no such network", [](Client& c) { c.NetworkName = NetworkName::FromText("nowhere"); }, "Network not valid"},
      {"address short", [](Client& c) { c.IPv4 = HostAddress::FromText("10.0.0"); }, "Wrong IP format"},
      {"address of a client", [](Client& c) { c.IPv4 = HostAddress::FromText("10.0.0.2"); }, "IP address already in use"},
      {"gateway of another network", [](Client& c) { c.IPv4 = HostAddress::FromText("10.1.0.1/24"); },
       "IP address already in use"},
      {"outside the subnet", [](Client& c) { c.IPv4 = HostAddress::FromText("10.2.0.5"); },
       "The IP address is not within the range of the network"},
      {"keys of two pairs",
       [](Client& c) { c.WireGuard->PublicKey = std::string(43, 'B') + "="; },
       "Keys are invalid"},
      {"line break in the password", [](Client& c) { c.Password = "pw\nscript-security 3"; },
       "password holds a control character"},
  };
  for (const Case& c : cases) {
    // Valid as it stands, so a refusal comes from the change alone.
    Client client = NewClient("bob", "office", "10.0.0.3");
    c.change(client);
    const Outcome outcome = ClientAdd(client);
    EXPECT_EQ(Said(outcome), c.message) << c.name;
    EXPECT_EQ(outcome.kind(), Outcome::Kind::kRefused) << c.name;
  }
  EXPECT_EQ(SNetworks.GetNetwork("office")->Clients.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(Data("clients/bob")));
}

// A file in the place of the client's folder: what a damaged record leaves,
// kept and named, and the client is not put into its network either.
TEST_F(ClientOperationsTest, AddWhoseFileCannotBeWrittenIsAConflictAndStoresNothing) {
  // With a plain file at clients/bob, the folder for clients/bob/bob cannot be made and the write
  // must fail.
  std::filesystem::create_directories(Data("clients"));
  { std::ofstream(Data("clients/bob")) << "in the way"; }

  Client client = NewClient("bob", "office", "10.0.0.3");
  const Outcome outcome = ClientAdd(client);
  EXPECT_EQ(outcome.kind(), Outcome::Kind::kConflict);
  EXPECT_THAT(outcome.message(), HasSubstr(Data("clients/bob/bob")));
  EXPECT_EQ(Slurp(Data("clients/bob")), "in the way");
  EXPECT_FALSE(Stored("bob", "office"));
}

TEST_F(ClientOperationsTest, AddNormalisesTheRecordItStores) {
  // One request with several values to normalise: the mask is cut from the address, the empty
  // limit becomes "0", the empty status "enable", and the empty password ten generated characters.
  Client client = NewClient("bob", "office", "10.0.0.5/24");
  client.BDownload = Bandwidth::FromText("");
  client.BUpload = Bandwidth::FromText("10000");
  client.Status = ClientStatus();
  client.Password = "";
  // A mark sent by the caller is not taken over; the add allots the lowest free one, here 1.
  client.Mangle = TrafficMark::FromText("77");
  ASSERT_EQ(Said(ClientAdd(client)), "success");

  std::optional<Client> stored = Stored("bob", "office");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->IPv4.Text(), "10.0.0.5");
  EXPECT_EQ(stored->BDownload.Text(), "0");
  EXPECT_EQ(stored->BUpload.Text(), "10000");
  EXPECT_EQ(stored->Status.Text(), "enable");
  EXPECT_EQ(stored->Mangle.Text(), "1");
  EXPECT_EQ(stored->Password.size(), 10u);
  // The generated password is also written into the caller's record.
  EXPECT_EQ(stored->Password, client.Password);
  EXPECT_THAT(FileOf("bob"), HasSubstr(R"("ipv4":"10.0.0.5")"));
  EXPECT_TRUE(Called({"wg", "set", "wg51820", "peer", PublicKeyOf("bob"), "allowed-ips", "10.0.0.5/32"}));
  EXPECT_THAT(LogText(), HasSubstr("Client Add: bob network=office ip=10.0.0.5"));
  EXPECT_THAT(LogText(), HasSubstr("Client Add: bob completed successfully"));
}

TEST_F(ClientOperationsTest, AddOnANetworkWithoutWireGuardDropsKeysTakesLimitsAndIPv6) {
  Client client = NewClient("carol", "lab", "10.1.0.9");
  // "0" counts as no limit of its own and takes the network's 50, while the 7 stays. The IPv6
  // address sent below is ignored: ::1 is the network's, so the lowest free one is ::2.
  client.BDownload = Bandwidth::FromText("0");
  client.BUpload = Bandwidth::FromText("7");
  client.IPv6 = HostAddress::FromText("fd00:1::99");
  ASSERT_EQ(Said(ClientAdd(client)), "success");

  std::optional<Client> stored = Stored("carol", "lab");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->WireGuard);
  EXPECT_THAT(FileOf("carol"), Not(HasSubstr("wireguard")));
  EXPECT_EQ(stored->BDownload.Text(), "50");
  EXPECT_EQ(stored->BUpload.Text(), "7");
  EXPECT_EQ(stored->IPv6.Text(), "fd00:1::2");
}

TEST_F(ClientOperationsTest, AddTakesTheLowestFreeMark) {
  for (const char* mark : {"1", "2", "4"}) {
    // The holders sit in lab and the newcomers in office, so marks are shared across networks.
    // With 1, 2 and 4 taken, the first add fills the gap with 3 and the next goes to 5.
    Client holder = MakeClient(std::string("m") + mark, "lab", std::string("10.1.0.1") + mark);
    holder.Mangle = TrafficMark::FromText(mark);
    Store(holder);
  }
  EXPECT_EQ(Added(NewClient("d", "office", "10.0.0.10")).Mangle.Text(), "3");
  EXPECT_EQ(Added(NewClient("e", "office", "10.0.0.11")).Mangle.Text(), "5");
}

TEST_F(ClientOperationsTest, AddRefusesWhenEveryMarkIsTaken) {
  Network big = MakeNetwork("big", "10.64.0.0/16");
  // Marks run from 1 to 16383, which is 0x3fff. The holders go straight into the network's map and
  // are stored in one call, without 16383 runs of ClientAdd and its checks.
  for (int mark = 1; mark <= 16383; ++mark) {
    Client holder;
    holder.Name = ClientName::FromText("h" + std::to_string(mark));
    holder.Mangle = TrafficMark::Of(mark);
    holder.NetworkName = NetworkName::FromText("big");
    big.Clients[holder.Name.Text()] = holder;
  }
  Store(big);

  Client client = NewClient("late", "office", "10.0.0.9");
  EXPECT_EQ(Said(ClientAdd(client)),
            "Mangle pool exhausted (max 16383 clients, range 1-16383). TC classid overflow beyond "
            "16383.");
  EXPECT_FALSE(Stored("late", "office"));
}

TEST_F(ClientOperationsTest, AddOnAnExhaustedIPv6PrefixIsRefused) {
  Network tiny = MakeNetwork("tiny", "10.2.0.0/24");
  tiny.IPv6 = true;
  // A /127 has two addresses, fd00:2:: and fd00:2::1. The network holds the second and the first
  // is not given out, so the very first client finds none.
  tiny.AddressIPv6 = Cidr::FromText("fd00:2::1/127");
  Store(tiny);
  Client client = NewClient("t", "tiny", "10.2.0.9");
  EXPECT_EQ(Said(ClientAdd(client)), "Exhausted IPv6 range");
}

TEST_F(ClientOperationsTest, ADisabledClientIsStoredWithoutAPeer) {
  Client client = NewClient("dora", "office", "10.0.0.7");
  client.Status = ClientStatus::Disabled();
  ASSERT_EQ(Said(ClientAdd(client)), "success");

  EXPECT_TRUE(Stored("dora", "office"));
  EXPECT_THAT(FileOf("dora"), HasSubstr(R"("status":"disable")"));
  EXPECT_FALSE(Called({"wg", "set", "wg51820", "peer", PublicKeyOf("dora"), "allowed-ips"}));
  // The peer is removed even though this add never set one, so an entry left on the interface
  // under the same key does not outlive it.
  EXPECT_TRUE(Called({"wg", "set", "wg51820", "peer", PublicKeyOf("dora"), "remove"}));
}

TEST_F(ClientOperationsTest, EditKeepsWhatOnlyTheStoreDecides) {
  Client alice = Added(NewClient("alice", "office", "10.0.0.2"));

  Client edit = alice;
  // An edit cannot change the network, the user name, the mark or the keys. It answers success and
  // keeps the stored values instead of refusing.
  edit.NetworkName = NetworkName::FromText("lab");
  edit.Username = "mallory";
  edit.Mangle = TrafficMark::FromText("999");
  edit.WireGuard.reset();
  ASSERT_EQ(Said(ClientEdit(edit)), "success");

  std::optional<Client> stored = Stored("alice", "office");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->NetworkName.Text(), "office");
  EXPECT_EQ(stored->Username, "u_alice");
  EXPECT_EQ(stored->Mangle, alice.Mangle);
  ASSERT_TRUE(stored->WireGuard);
  EXPECT_EQ(stored->WireGuard->PublicKey, PublicKeyOf("alice"));
  EXPECT_FALSE(Stored("alice", "lab"));
}

TEST_F(ClientOperationsTest, EditChecksOnlyAChangedAddress) {
  Added(NewClient("alice", "office", "10.0.0.2"));
  Added(NewClient("bob", "office", "10.0.0.3"));

  Client same = *Stored("alice", "office");
  // The address counts as unchanged although it now has a mask. Taken as a new one, it would meet
  // alice's own record and be in use.
  same.IPv4 = HostAddress::FromText("10.0.0.2/24");
  EXPECT_EQ(Said(ClientEdit(same)), "success");
  EXPECT_EQ(Stored("alice", "office")->IPv4.Text(), "10.0.0.2");

  Client taken = *Stored("alice", "office");
  taken.IPv4 = HostAddress::FromText("10.0.0.3");
  EXPECT_EQ(Said(ClientEdit(taken)), "IP address already in use");

  Client missing = MakeClient("nobody", "office", "10.0.0.9");
  EXPECT_EQ(Said(ClientEdit(missing)), "Wrong client name");
}

TEST_F(ClientOperationsTest, EditRefusesAnIPv6AddressThatIsTakenOrOutsideThePrefix) {
  Added(NewClient("carol", "lab", "10.1.0.9"));  // fd00:1::2
  Added(NewClient("dave", "lab", "10.1.0.10"));  // fd00:1::3

  struct Case {
    const char* ipv6;
    std::string message;
  };
  // The second case spells the first address differently, so the comparison must go by value and
  // not by text. fd00:1::1 is the address of lab itself.
  const Case cases[] = {
      {"fd00:1::2", "IPv6 address already in use"},
      {"fd00:1:0:0::2", "IPv6 address already in use"},
      {"fd00:1::1", "IPv6 address already in use"},
      {"fd00:9::3", "The IPv6 address is not within the range of the network"},
  };
  for (const Case& c : cases) {
    // Starts from the stored record each time, so a refused address does not carry over into the
    // next case.
    Client dave = *Stored("dave", "lab");
    dave.IPv6 = HostAddress::FromText(c.ipv6);
    EXPECT_EQ(Said(ClientEdit(dave)), c.message) << c.ipv6;
  }
  EXPECT_EQ(Stored("dave", "lab")->IPv6.Text(), "fd00:1::3");

  Client dave = *Stored("dave", "lab");
  // Moving to ::40 frees ::3. Carol still has ::2, so the empty address below gets ::3 back.
  dave.IPv6 = HostAddress::FromText("fd00:1::40");
  EXPECT_EQ(Said(ClientEdit(dave)), "success");
  // An empty address is allocated afresh: the lowest free one.
  dave.IPv6 = HostAddress::FromText("");
  EXPECT_EQ(Said(ClientEdit(dave)), "success");
  EXPECT_EQ(Stored("dave", "lab")->IPv6.Text(), "fd00:1::3");
}

TEST_F(ClientOperationsTest, EditGivesAMarkToARecordFromBeforeMarks) {
  Client old = MakeClient("old", "office", "10.0.0.20");
  old.Password = "pw";
  // Planted without ClientAdd, which would have allotted a mark.
  Store(old);
  ASSERT_TRUE(old.Write());

  Client edit = old;
  ASSERT_EQ(Said(ClientEdit(edit)), "success");
  EXPECT_EQ(Stored("old", "office")->Mangle.Text(), "1");
}

TEST_F(ClientOperationsTest, DeleteRemovesTheClientAndItsHistory) {
  Added(NewClient("alice", "office", "10.0.0.2"));
  WriteText(Data("clients/alice/statistics/2024-01-01"), "{}");

  EXPECT_EQ(Said(ClientDelete("")), "Client with this name does not exist");
  EXPECT_EQ(Said(ClientDelete("nobody")), "Client with this name does not exist");
  // As a path this would lead out of the clients folder; as a name it matches nobody. The success
  // that follows shows that alice survived all three refusals.
  EXPECT_EQ(Said(ClientDelete("../alice")), "Client with this name does not exist");
  ASSERT_EQ(Said(ClientDelete("alice")), "success");

  EXPECT_FALSE(Stored("alice", "office"));
  EXPECT_FALSE(std::filesystem::exists(Data("clients/alice")));
  EXPECT_TRUE(Called({"wg", "set", "wg51820", "peer", PublicKeyOf("alice"), "remove"}));
  EXPECT_THAT(LogText(), HasSubstr("Client Delete: alice network=office"));
  EXPECT_THAT(LogText(), HasSubstr("Client disconnected from all protocols: alice"));

  Client again = Added(NewClient("alice", "office", "10.0.0.2"));
  // The deleted client's mark is free again, so the new alice gets 1, and none of the old history
  // comes back with the name.
  EXPECT_EQ(again.Mangle.Text(), "1");
  EXPECT_FALSE(std::filesystem::exists(Data("clients/alice/statistics")));
}

// A peer that `wg` refuses: each change is stored (the client's file says
// so) but answers failed, naming the step, not done.
TEST_F(ClientOperationsTest, AChangeWhosePeerIsRefusedIsStoredAndAnswersFailed) {
  // Added while `wg` still accepts peers, so the later edit and delete work on a client that was
  // applied.
  Added(NewClient("alice", "office", "10.0.0.2"));
  // Only `set` fails. Making a key and deriving a public key from standard input still answer, so
  // the failures below come from applying the peer and not from the key checks.
  host_.Install("wg", [](const std::vector<std::string>& args, const std::string& in) {
    if (!args.empty() && args[0] == "set") return std::string("Unable to modify interface: Operation not permitted\n");
    if (args == std::vector<std::string>{"genkey"}) return kPrivateKey + "\n";
    return FakePublicKey(in.substr(0, in.find('\n'))) + "\n";
  });
  const std::string refused = "wg set wg51820 peer " + PublicKeyOf("bob");
  const std::string refusedOfAlice = "wg set wg51820 peer " + PublicKeyOf("alice");

  Client bob = NewClient("bob", "office", "10.0.0.5");
  const Outcome added = ClientAdd(bob);
  EXPECT_EQ(added.kind(), Outcome::Kind::kFailed);
  EXPECT_EQ(added.message(),
            "Saved, but could not apply the client bob: " + refused + ": Unable to modify interface: Operation not permitted");
  EXPECT_TRUE(Stored("bob", "office"));

  Client alice = *Stored("alice", "office");
  // A change of the limit alone still sets the peer again, and that step is what fails here.
  alice.BDownload = Bandwidth::FromText("20");
  const Outcome edited = ClientEdit(alice);
  EXPECT_EQ(edited.kind(), Outcome::Kind::kFailed);
  EXPECT_THAT(edited.message(), StartsWith("Saved, but could not apply the client alice: " + refusedOfAlice));
  EXPECT_EQ(Stored("alice", "office")->BDownload.Text(), "20");

  const Outcome deleted = ClientDelete("alice");
  EXPECT_EQ(deleted.kind(), Outcome::Kind::kFailed);
  EXPECT_THAT(deleted.message(), StartsWith("Saved, but could not apply the client alice: " + refusedOfAlice));
  EXPECT_FALSE(Stored("alice", "office"));
  EXPECT_THAT(LogText(), HasSubstr("Client Add: bob not applied: " + refused));
}

// Every address of the network taken and none sent: the add says so, about
// no field of the request.
TEST_F(ClientOperationsTest, AnAddWithoutAddressOnAFullNetworkSaysTheNetworkHasNone) {
  // Three client addresses: .2 to .4 (.1, .5 and .6 are the gateways).
  Store(MakeNetwork("tiny", "10.5.0.0/29"));
  // A /29 has eight addresses; without the network address .0, the broadcast address .7 and the
  // three gateways, three are left, and these adds use them up. An empty address leaves the choice
  // to ClientAdd.
  for (const char* name : {"first", "third", "fourth"}) Added(NewClient(name, "tiny", ""));
  Client second = NewClient("second", "tiny", "");
  const Outcome refused = ClientAdd(second);
  EXPECT_EQ(refused.kind(), Outcome::Kind::kRefused);
  EXPECT_EQ(refused.message(), kNoFreeAddress);
  EXPECT_EQ(refused.field(), "");
  EXPECT_FALSE(Stored("second", "tiny"));
}

}  // namespace
}  // namespace corvatel
