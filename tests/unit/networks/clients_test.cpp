/*
 * Covers a client record through its life: suggested names, keys and addresses, the JSON file it
 * is kept in, the checks on its texts, and its uniqueness across networks. File tests write a
 * client or raw JSON into the fixture's data directory, read it back and compare the record, the
 * file's bytes or the log. Allocation tests put networks and clients into the global store first,
 * since suggestions and uniqueness checks are answered from what is stored there. The last test
 * ties the reserved client names to the files and entities of the certificate authorities.
 */
#include "corvatel/networks/clients.h"

#include <cctype>
#include <filesystem>

#include <gtest/gtest.h>

#include "corvatel/ikev2/ikev2_conf.h"
#include "corvatel/networks/networks.h"
#include "corvatel/networks/networks_validation.h"
#include "corvatel/openvpn/openvpn_easyrsa.h"
#include "unit/networks/networks_fixture.h"

namespace corvatel {
namespace {

using testing::kPrivateKey;
using testing::kPublicKey;
using testing::NetworksTest;

class ClientsTest : public NetworksTest {
 protected:
  // Each client has a directory of its own, holding a file of the same name: "laptop" lives in
  // clients/laptop/laptop.
  std::filesystem::path FileOf(const std::string& name) {
    return Data("clients/" + name + "/" + name);
  }

  // Read finds the file by the client's name, so the name is set first. The check is an EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  Client ReadClient(const std::string& name) {
    Client client;
    client.Name = ClientName::FromText(name);
    EXPECT_TRUE(client.Read()) << name;
    return client;
  }
};

TEST_F(ClientsTest, SuggestionsTakeTheLowestFreeNameAndUserName) {
  InstallWg();
  Store(MakeNetwork("a", "10.0.0.0/24"));
  Store(MakeNetwork("b", "10.1.0.0/24"));

  Client first;
  first.SuggestedData();
  EXPECT_EQ(first.Name.Text(), "client_1");
  EXPECT_EQ(first.Username, "user_1");
  ASSERT_TRUE(first.WireGuard);
  EXPECT_EQ(first.WireGuard->PrivateKey, kPrivateKey);
  EXPECT_EQ(first.WireGuard->PublicKey, kPublicKey);
  EXPECT_EQ(first.Password.size(), 10u);
  EXPECT_EQ(first.BDownload.Text(), "0");
  EXPECT_EQ(first.BUpload.Text(), "0");

  // The names client_1 and client_3 are taken in two different networks, so the lowest gap is
  // client_2. The user names are changed so that user_1 stays free for now.
  Client one = MakeClient("client_1", "a");
  one.Username = "alice";
  Store(one);
  Client three = MakeClient("client_3", "b");
  three.Username = "bob";
  Store(three);
  Client gap;
  gap.SuggestedData();
  EXPECT_EQ(gap.Name.Text(), "client_2");

  // Names and user names are counted separately. This client is called alice, which is also
  // another client's user name, and takes only user_1. The next suggestion is therefore client_2
  // again, as the gap client was never stored, but with user_2.
  Client holder = MakeClient("alice", "b");
  holder.Username = "user_1";
  Store(holder);
  Client next;
  next.SuggestedData();
  EXPECT_EQ(next.Name.Text(), "client_2");
  EXPECT_EQ(next.Username, "user_2");
}

TEST_F(ClientsTest, FileIsCompactJsonInFieldOrderReadableByTheServiceOnly) {
  Client client = MakeClient("laptop", "office", "10.0.0.2");
  client.Mangle = TrafficMark::FromText("7");
  client.Password = "p&ss";
  client.BDownload = client.BUpload = Bandwidth::FromText("0");
  client.OpenVPN = ClientOpenVPN{};
  ASSERT_TRUE(client.Write());

  EXPECT_EQ(
      Slurp(FileOf("laptop")),
      R"({"name":"laptop","mangle":"7","status":"enable","username":"u_laptop","password":"p\u0026ss",)"
      R"("ipv4":"10.0.0.2","ipv6":"","b_download":"0","b_upload":"0","network_name":"office","openvpn":{}})");
  EXPECT_EQ(ModeOf(FileOf("laptop")), 0600u);
  EXPECT_EQ(ModeOf(Data("clients/laptop")), 0755u);

  // Writing again replaces the file of the same client; the keys and the mark must survive the way
  // to disk and back.
  client.WireGuard = ClientWireGuard{kPrivateKey, kPublicKey};
  ASSERT_TRUE(client.Write());
  Client back = ReadClient("laptop");
  ASSERT_TRUE(back.WireGuard);
  EXPECT_EQ(back.WireGuard->PrivateKey, kPrivateKey);
  EXPECT_EQ(back.Mangle.Text(), "7");
}

TEST_F(ClientsTest, OlderLayoutIsConvertedAndRewrittenOnce) {
  // The older layout has the keys at the top level and the addresses under allowed_IPs and
  // allowed_IPs_ipv6.
  WriteText(FileOf("old"), R"({"name":"old","network_name":"office","private_key":")" +
                               kPrivateKey + R"(","public_key":")" + kPublicKey +
                               R"(","allowed_IPs":"10.0.0.5","allowed_IPs_ipv6":"fd00::5"})");

  Client client = ReadClient("old");

  ASSERT_TRUE(client.WireGuard);
  EXPECT_EQ(client.WireGuard->PrivateKey, kPrivateKey);
  EXPECT_EQ(client.WireGuard->PublicKey, kPublicKey);
  EXPECT_EQ(client.IPv4.Text(), "10.0.0.5");
  EXPECT_EQ(client.IPv6.Text(), "fd00::5");
  // The test never calls Write: Read itself has put the converted record back on disk.
  const std::string rewritten = Slurp(FileOf("old"));
  EXPECT_EQ(rewritten.find("allowed_IPs"), std::string::npos) << rewritten;
  EXPECT_NE(rewritten.find(R"("ipv4":"10.0.0.5")"), std::string::npos) << rewritten;

  ReadClient("old");
  EXPECT_EQ(Slurp(FileOf("old")), rewritten) << "a second read changes nothing";
}

// Thousands of client files are read by several threads: every readable
// file reaches its network once, whatever thread read it, and an older file,
// an unreadable one and one of a missing network are handled as alone.
TEST_F(ClientsTest, StoreReadOfThousandsOfFilesLosesNoneAndConvertsOlderOnes) {
  ASSERT_TRUE(MakeNetwork("office", "10.0.0.0/16").Write());
  constexpr int kClients = 2100;
  for (int i = 0; i < kClients; ++i) {
    Client client = MakeClient("c" + std::to_string(i), "office",
                               "10.0." + std::to_string(i / 250) + "." + std::to_string(2 + i % 250));
    ASSERT_TRUE(client.Write());
  }
  // Three odd files among the many: one in the older layout, one that is not JSON, and one whose
  // network does not exist. Only the first may end up in the store.
  WriteText(FileOf("old"), R"({"name":"old","network_name":"office","allowed_IPs":"10.0.99.5"})");
  WriteText(FileOf("broken"), "{not json");
  WriteText(FileOf("stray"), R"({"name":"stray","network_name":"gone","ipv4":"10.9.0.2"})");

  SNetworks.Read();

  std::optional<Network> office = SNetworks.GetNetwork("office");
  ASSERT_TRUE(office);
  EXPECT_EQ(office->Clients.size(), size_t{kClients} + 1) << "the numbered ones and the older one";
  // Samples the first and last client and some beside multiples of 1024. The map key and the name
  // inside the record have to agree, which would fail if records were mixed up between files.
  for (int i : {0, 1023, 1024, 2047, 2099}) {
    const std::string name = "c" + std::to_string(i);
    ASSERT_TRUE(office->Clients.contains(name)) << name;
    EXPECT_EQ(office->Clients.at(name).Name.Text(), name);
  }
  ASSERT_TRUE(office->Clients.contains("old"));
  EXPECT_EQ(office->Clients.at("old").IPv4.Text(), "10.0.99.5");
  EXPECT_NE(Slurp(FileOf("old")).find(R"("ipv4":"10.0.99.5")"), std::string::npos);
  EXPECT_FALSE(SNetworks.GetClient("stray"));
  EXPECT_EQ(Slurp(FileOf("broken")), "{not json") << "an unreadable file is left as it is";
}

// With both keys present, ipv4 is used and the older key is ignored. That does not count as a
// conversion, so the file keeps its bytes, including the unused allowed_IPs.
TEST_F(ClientsTest, CurrentAddressWinsOverTheOlderKey) {
  const std::string text = R"({"name":"c","ipv4":"10.0.0.2","allowed_IPs":"10.0.0.9"})";
  WriteText(FileOf("c"), text);
  EXPECT_EQ(ReadClient("c").IPv4.Text(), "10.0.0.2");
  EXPECT_EQ(Slurp(FileOf("c")), text) << "nothing converted, nothing rewritten";
}

// "Paused" is neither enabled nor disabled, but it is kept as text. Writing the client must give
// back the same bytes, so an unknown status is not silently turned into one of the known words.
TEST_F(ClientsTest, StatusOtherThanTheTwoWordsIsRewrittenAsItWasRead) {
  const std::string text =
      R"({"name":"c","mangle":"3","status":"Paused","username":"u_c","password":"pw",)"
      R"("ipv4":"10.0.0.2","ipv6":"","b_download":"0","b_upload":"0","network_name":"office"})";
  WriteText(FileOf("c"), text);
  Client client = ReadClient("c");
  EXPECT_FALSE(client.Status.IsEnabled());
  EXPECT_FALSE(client.Status.IsDisabled());
  ASSERT_TRUE(client.Write());
  EXPECT_EQ(Slurp(FileOf("c")), text);
}

TEST_F(ClientsTest, NamesThatAreNoClientNameNeverTouchAFile) {
  // Since the name becomes part of a path, names that are empty, contain a slash, or stand for a
  // directory such as ".." must be refused; "../networks" would otherwise lead out of the clients
  // directory.
  for (const std::string name : {"", ".", "..", "../networks", "a/b", "tab\tname"}) {
    Client client;
    client.Name = ClientName::FromText(name);
    EXPECT_FALSE(client.Read()) << name;
  }
  // A well-formed name without a file makes Read fail too.
  Client missing;
  missing.Name = ClientName::FromText("missing");
  EXPECT_FALSE(missing.Read());
}

TEST_F(ClientsTest, UnsafeTextsOnDiskAreLoggedAndNotApplied) {
  // In this raw string \n and \r are JSON escapes, so they become real control characters only
  // when the file is parsed. Good values, the ipv6 address and the public key, stand among the bad
  // ones to show that each field is judged alone.
  WriteText(
      FileOf("c"),
      R"({"name":"c","status":"on\nEAP y","username":"u c","password":"pw\nEAP x","ipv4":"10.0.0.2/32","ipv6":"fd00::2",)"
      R"("b_upload":"-3","network_name":"office","wireguard":{"private_key":"hidden-key\r","public_key":")" +
          kPublicKey + R"("}})");

  Client client = ReadClient("c");

  // The read as a whole succeeds; a refused field is simply left empty. The IPv4 address is
  // refused for its /32 although the address part is fine, and the user name for its space.
  EXPECT_TRUE(client.Status.empty());
  EXPECT_EQ(client.Username, "");
  EXPECT_EQ(client.Password, "");
  EXPECT_EQ(client.IPv4.Text(), "");
  EXPECT_EQ(client.IPv6.Text(), "fd00::2");
  EXPECT_EQ(client.BUpload.Text(), "");
  ASSERT_TRUE(client.WireGuard);
  EXPECT_EQ(client.WireGuard->PrivateKey, "");
  EXPECT_EQ(client.WireGuard->PublicKey, kPublicKey);
  // Each refusal is logged with the client and the field, so an operator can find the spot without
  // the secret value being shown.
  const std::string log = LogText();
  for (const char* field : {"Client c: status ", "Client c: username ", "Client c: password ", "Client c: ipv4 ",
                            "Client c: b_upload ", "Client c: wireguard.private_key "}) {
    EXPECT_NE(log.find(field), std::string::npos) << field << "\n" << log;
  }
  EXPECT_EQ(log.find("hidden-key"), std::string::npos) << "a key never reaches the log";
  EXPECT_EQ(log.find("EAP x"), std::string::npos) << "nor a password";
}

// Each case changes one thing in a client that passes, so exactly one problem is expected, on the
// field that was changed. The first case changes nothing and proves that the starting client is
// accepted.
TEST(ClientTextChecks, RefuseControlCharactersAndWhatDoesNotParse) {
  struct Case {
    const char* name;
    std::function<void(Client&)> change;
    const char* field;  // empty: no problem
  } cases[] = {
      {"plain client", [](Client&) {}, ""},
      {"address with length", [](Client& c) { c.IPv4 = HostAddress::FromText("10.0.0.2/24"); }, "ipv4"},
      {"mapped IPv4", [](Client& c) { c.IPv4 = HostAddress::FromText("::ffff:10.0.0.2"); }, "ipv4"},
      {"IPv4 as IPv6", [](Client& c) { c.IPv6 = HostAddress::FromText("10.0.0.2"); }, "ipv6"},
      {"name with a dot", [](Client& c) { c.Name = ClientName::FromText("a.b"); }, "name"},
      {"delete in the password", [](Client& c) { c.Password = "a\x7f"; }, "password"},
      {"mark not a number", [](Client& c) { c.Mangle = TrafficMark::FromText("0x10"); }, "mangle"},
      {"line break in the status", [](Client& c) { c.Status = ClientStatus::FromText("on\n"); }, "status"},
      {"short key",
       [](Client& c) {
         // The private key is a good one, so only the public key may be reported.
         c.WireGuard = ClientWireGuard{kPrivateKey, "abc="};
       },
       "wireguard.public_key"},
  };
  for (const auto& c : cases) {
    Client client;
    client.Name = ClientName::FromText("c");
    client.IPv4 = HostAddress::FromText("10.0.0.2");
    client.Password = "Pa55!word";
    c.change(client);
    auto problems = CheckClientTexts(client);
    if (std::string(c.field).empty()) {
      EXPECT_TRUE(problems.empty()) << c.name;
    } else {
      // An ASSERT, because the next line reads the first element and must not run on an empty
      // list.
      ASSERT_EQ(problems.size(), 1u) << c.name;
      EXPECT_EQ(problems[0].field, c.field) << c.name;
    }
  }
}

TEST_F(ClientsTest, SuggestedIPIsTheFirstFreeAddressOfTheNetwork) {
  Store(MakeNetwork("office", "10.0.0.0/24"));
  Store(MakeClient("a", "office", "10.0.0.2"));

  Client client = MakeClient("b", "office");
  client.SuggestedIP();
  EXPECT_EQ(client.IPv4.Text(), "10.0.0.3");

  // When the network is unknown, the address suggested before is cleared instead of being left
  // from another network.
  client.NetworkName = NetworkName::FromText("gone");
  client.SuggestedIP();
  EXPECT_EQ(client.IPv4.Text(), "");
}

class SuggestedIPv6Test : public ClientsTest {
 protected:
  // Takes the address as plain text, so that a test can also store one without a prefix length.
  void StoreIPv6Network(const std::string& addressIPv6) {
    Network nw = MakeNetwork("v6", "10.0.0.0/24");
    nw.IPv6 = true;
    nw.AddressIPv6 = Cidr::FromText(addressIPv6);
    Store(nw);
  }
};

TEST_F(SuggestedIPv6Test, HandsOutAddressesUpwardsFromTheNetworksOwn) {
  StoreIPv6Network("fd00::1/64");
  Client first = MakeClient("first", "v6");
  ASSERT_TRUE(first.SuggestedIPv6().ok());
  EXPECT_EQ(first.IPv6.Text(), "fd00::2");
  // A suggestion reserves nothing by itself. Without storing the client, the next call would hand
  // out fd00::2 again.
  Store(first);

  Client second = MakeClient("second", "v6");
  ASSERT_TRUE(second.SuggestedIPv6().ok());
  EXPECT_EQ(second.IPv6.Text(), "fd00::3");
  Store(second);

  // Frees fd00::2 while fd00::3 is still held, so the search must start again from the network's
  // own address and not continue after the highest one in use.
  SNetworks.DeleteClient("v6", "first");
  Client third = MakeClient("third", "v6");
  auto allocated = third.SuggestedIPv6();
  ASSERT_TRUE(allocated.ok());
  EXPECT_EQ(*allocated, "fd00::2") << "the gap is filled";
}

TEST_F(SuggestedIPv6Test, FailsWhenThePrefixIsExhausted) {
  // A /127 holds two addresses. The network itself has fd00::0, the first client gets fd00::1, and
  // nothing is left for the second.
  StoreIPv6Network("fd00::/127");
  Client first = MakeClient("first", "v6");
  ASSERT_TRUE(first.SuggestedIPv6().ok());
  EXPECT_EQ(first.IPv6.Text(), "fd00::1");
  Store(first);

  Client second = MakeClient("second", "v6");
  // An old value is planted to show that running out of addresses clears the field as well as
  // returning the error.
  second.IPv6 = HostAddress::FromText("stale");
  auto allocated = second.SuggestedIPv6();
  ASSERT_FALSE(allocated.ok());
  EXPECT_EQ(allocated.error().message, "overflowed");
  EXPECT_EQ(second.IPv6.Text(), "");
}

TEST_F(SuggestedIPv6Test, ErrorsOfTheNetwork) {
  Client orphan = MakeClient("orphan", "gone");
  orphan.IPv6 = HostAddress::FromText("fd00::9");
  auto missing = orphan.SuggestedIPv6();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "network not found");
  EXPECT_EQ(orphan.IPv6.Text(), "");

  // The address lacks its prefix length, so no range can be worked out. Unlike the two other
  // failures, a missing network and a full prefix, this one leaves the client's address alone.
  StoreIPv6Network("fd00::1");
  Client client = MakeClient("c", "v6");
  client.IPv6 = HostAddress::FromText("fd00::9");
  auto malformed = client.SuggestedIPv6();
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().message, "invalid address format");
  EXPECT_EQ(client.IPv6.Text(), "fd00::9") << "left as it was";
}

TEST_F(ClientsTest, UniquenessChecksLookAtEveryNetwork) {
  Network off = MakeNetwork("off", "10.0.0.0/24");
  off.WireGuard = Switched<NetworkWireGuard>(false);
  Store(off);
  Network v6 = MakeNetwork("v6", "10.1.0.0/24");
  v6.IPv6 = true;
  v6.AddressIPv6 = Cidr::FromText("fd00::1/64");
  Store(v6);
  Client stored = MakeClient("laptop", "v6", "10.1.0.2");
  stored.Mangle = TrafficMark::FromText("4");
  stored.IPv6 = HostAddress::FromText("fd00::2");
  Store(stored);

  // The probe belongs to another network than the stored client, so name, user name and mark can
  // collide only if the checks look beyond its own network. Its two addresses are those of the
  // networks themselves, not of any client.
  Client probe = MakeClient("laptop", "off", "10.0.0.1");
  probe.Username = "u_laptop";
  probe.Mangle = TrafficMark::FromText("4");
  probe.IPv6 = HostAddress::FromText("fd00::1");
  EXPECT_TRUE(probe.ExistName(SNetworks));
  EXPECT_TRUE(probe.ExistUsername(SNetworks));
  EXPECT_TRUE(probe.ExistMangle(SNetworks));
  EXPECT_TRUE(probe.ExistIPv4(SNetworks)) << "a gateway counts even with WireGuard off";
  EXPECT_TRUE(probe.ExistIPv6(SNetworks)) << "the network's own IPv6 address";

  // Differs from everything stored in each of the five values, so none of the checks may report a
  // collision.
  Client fresh = MakeClient("desk", "off", "10.0.0.3");
  fresh.Mangle = TrafficMark::FromText("5");
  fresh.IPv6 = HostAddress::FromText("fd00::3");
  EXPECT_FALSE(fresh.ExistName(SNetworks));
  EXPECT_FALSE(fresh.ExistUsername(SNetworks));
  EXPECT_FALSE(fresh.ExistMangle(SNetworks));
  EXPECT_FALSE(fresh.ExistIPv4(SNetworks));
  EXPECT_FALSE(fresh.ExistIPv6(SNetworks));
}

TEST_F(ClientsTest, APIViewShowsTheNetworksProtocolsAndNoKeys) {
  Network nw = MakeNetwork("office", "10.0.0.0/24");
  // The view must tell a protocol that is present but switched off, here OpenVPN, from one that is
  // on. IKEv2 is not set at all and shows as off too.
  nw.WireGuard = Switched<NetworkWireGuard>(true);
  nw.OpenVPN = Switched<NetworkOpenVPN>(false);
  Store(nw);
  Client client = MakeClient("laptop", "office", "10.0.0.2");
  client.WireGuard = ClientWireGuard{kPrivateKey, kPublicKey};

  ClientAPIView view = client.APIView();
  EXPECT_TRUE(view.Protocols.WireGuard);
  EXPECT_FALSE(view.Protocols.OpenVPN);
  EXPECT_FALSE(view.Protocols.IKEv2);
  // Searches the encoded text instead of single fields, so a key would be found wherever in the
  // view it appeared.
  EXPECT_EQ(EncodeRecord(view).find(kPrivateKey), std::string::npos);

  // The client still has WireGuard keys of its own, but the flag follows the network; with no such
  // network it is off.
  client.NetworkName = NetworkName::FromText("gone");
  view = client.APIView();
  EXPECT_FALSE(view.Protocols.WireGuard);
}

// The reserved names are spelled out below the areas that own the files;
// a renamed entity or IKEv2 file that the list misses would let a client
// take the authority's files again.
TEST(ReservedClientNames, CoverEveryEntityAndFileOfTheAuthorities) {
  std::vector<std::string> owned = {easyrsa::kCaEntity, easyrsa::kServerEntity};
  for (const char* file : {kIpsecCaKeyFile, kIpsecCaCertFile, kIpsecServerKeyFile, kIpsecServerCertFile}) {
    // The stem drops the directory and the last extension, so "dir/name.pem" gives "name", the
    // form in which a client name could collide.
    owned.push_back(std::filesystem::path(file).stem().string());
  }
  for (const std::string& name : owned) {
    EXPECT_TRUE(IsReservedClientName(name)) << name;
    // Capital letters must not get around the list. The cast to unsigned char is needed because
    // toupper is undefined for negative values other than EOF.
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(IsReservedClientName(upper)) << upper;
  }
  // Ordinary names stay usable, so a list that refused everything would fail here.
  EXPECT_FALSE(IsReservedClientName("laptop"));
  EXPECT_FALSE(IsReservedClientName("server2"));
}

}  // namespace
}  // namespace corvatel
