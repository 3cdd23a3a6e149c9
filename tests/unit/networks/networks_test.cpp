/*
 * Exercises network and client records on disk, the store that loads them, and the checks and
 * read-outs built on that store. Many tests write raw record files, call SNetworks.Read() to load
 * them, and then look at the store, the files and the log; a file changed by hand is seen only
 * after another Read(). For unreadable records, HoldFromHost() comes after Read() and supplies
 * what the host still shows of them. SNetworks and Config are shared by the whole process, so each
 * test relies on the fixture to begin with an empty store. Host programs are fakes, and one that
 * is not installed counts as absent.
 */
#include "corvatel/networks/networks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvatel/operations/network_lookups.h"
#include "corvatel/networks/networks_validation.h"
#include "corvatel/system/status.h"
#include "unit/networks/networks_fixture.h"

namespace corvatel {
namespace {

using ::testing::ElementsAre;
using testing::kPrivateKey;
using testing::kPublicKey;
using testing::NetworksTest;
using ::testing::Pair;

class NetworkFileTest : public NetworksTest {
 protected:
  // The folder and the file inside it carry the same name: FileOf("office") is
  // networks/office/office under the data folder.
  std::filesystem::path FileOf(const std::string& name) {
    return Data("networks/" + name + "/" + name);
  }
};

// The whole text is compared, so key order, the null for an unset protocol and the escapes for <,
// > and & are all part of the file format. A field added to the record changes this text.
TEST_F(NetworkFileTest, IsOneLineOfJsonInFieldOrderReadableByTheServiceOnly) {
  Network nw = MakeNetwork("office", "10.0.0.0/24");
  nw.Description = "a <b> & c";
  nw.DNS1 = HostAddress::FromText("8.8.8.8");
  nw.Routes = {{"192.168.10.0/24", "lan"}};
  nw.WireGuard = NetworkWireGuard{true, "wg51820", Port::FromText("51820"), kPrivateKey, kPublicKey, "", 0, 0};
  // Fills the in-memory Protocols, which has no key in the expected text.
  nw.FillProtocols();
  // The client is in the map, yet the expected text has no list of clients and a client_count of
  // 0: Write() puts the client in a file of its own.
  nw.Clients["laptop"] = MakeClient("laptop", "office", "10.0.0.2");

  ASSERT_TRUE(nw.Write());

  EXPECT_EQ(
      Slurp(FileOf("office")),
      R"({"name":"office","description":"a \u003cb\u003e \u0026 c","address":"10.0.0.0/24",)"
      R"("address_wireguard":"10.0.0.1","address_openvpn":"10.0.0.254","address_ikev2":"10.0.0.253",)"
      R"("disable_nat":false,"client_to_client":false,"vpn_domain":"","upstream":"","dns_1":"8.8.8.8",)"
      R"("dns_2":"","ipv6":false,"address_ipv6":"","dns_1_ipv6":"","dns_2_ipv6":"","b_download":"0",)"
      R"("b_upload":"0","routes":[{"destination":"192.168.10.0/24","description":"lan"}],)"
      R"("wireguard":{"enabled":true,"interface_name":"wg51820","listen_port":"51820",)"
      R"("private_key":")" +
          kPrivateKey + R"(","public_key":")" + kPublicKey +
          R"(","allowed_ips":"","mtu":0,"keep_alive":0},"openvpn":null,"ikev2":null,)"
          R"("port_forwarding":{},"firewall":null,"client_count":0})");
  // The record holds the WireGuard private key, so group and others get no access.
  EXPECT_EQ(ModeOf(FileOf("office")), 0600u);
  // The network writes its clients with it.
  EXPECT_TRUE(std::filesystem::exists(Data("clients/laptop/laptop")));
  EXPECT_TRUE(nw.Protocols.has_value()) << "the in-memory flags are kept";
}

// Compares encoded records, so a stored value that the copy drops shows as a difference. A field
// left at its default would match even when it is not copied, so a field added to the settings
// needs a value of its own here.
TEST_F(NetworkFileTest, SettingsCopiedOutOfTheStoreHoldEveryStoredValueAndNoClient) {
  Network nw = MakeNetwork("office", "10.0.0.0/24");
  nw.Description = "main office";
  nw.DisableNat = nw.ClientToClient = nw.IPv6 = true;
  nw.VPNDomain = "vpn.example.org";
  nw.Upstream = "203.0.113.5";
  nw.DNS1 = HostAddress::FromText("10.0.0.1");
  nw.AddressIPv6 = Cidr::FromText("fd00::/64");
  nw.DNS1IPv6 = HostAddress::FromText("fd00::53");
  nw.BDownload = Bandwidth::FromText("50");
  nw.Routes = {{"192.168.10.0/24", "lan"}};
  nw.WireGuard = NetworkWireGuard{true, "wg51820", Port::FromText("51820"), kPrivateKey, kPublicKey, "", 1380, 25};
  nw.OpenVPN = NetworkOpenVPN{true, 1194, "udp", "AES-256-GCM", "SHA256", "", 1500, 1400};
  nw.PortForwards["8080_tcp"] = PortForwarding{"tcp", 8080, "laptop", 80};
  NetworkFirewallRule rule;
  rule.Name = "r1";
  rule.Action = "ACCEPT";
  // Firewall is optional and must be given a value before a rule can be added to it.
  nw.Firewall = NetworkFirewall{};
  nw.Firewall->CustomFilter.push_back(rule);
  Store(nw);
  Store(MakeClient("laptop", "office", "10.0.0.2"));

  std::optional<NetworkSettings> settings = SNetworks.GetNetworkSettings("office");
  ASSERT_TRUE(settings);
  EXPECT_EQ(EncodeRecord(*settings), EncodeRecord(nw));
  // What a client change copies of its network: the settings, no other client.
  std::optional<Network> ofClient = MakeClient("tablet", "office").GetNetwork();
  ASSERT_TRUE(ofClient);
  EXPECT_EQ(EncodeRecord(*ofClient), EncodeRecord(nw));
  // The laptop was stored in office before, so an empty map shows that the copy leaves clients
  // behind and is not empty just for lack of them.
  EXPECT_TRUE(ofClient->Clients.empty());
}

TEST_F(NetworkFileTest, OlderAddressWithGatewayLoadsInNetworkFormAndIsRewritten) {
  WriteText(FileOf("old"), R"({"name":"old","address":"10.8.0.1/24","b_download":"5"})");

  SNetworks.Read();

  auto nw = SNetworks.GetNetwork("old");
  ASSERT_TRUE(nw);
  EXPECT_EQ(nw->Address.Text(), "10.8.0.0/24");
  EXPECT_EQ(nw->AddressWireGuard.Text(), "10.8.0.1");
  EXPECT_EQ(nw->AddressOpenVPN.Text(), "10.8.0.254");
  EXPECT_EQ(nw->AddressIKEv2.Text(), "10.8.0.253");
  EXPECT_EQ(nw->BDownload.Text(), "5");
  EXPECT_EQ(nw->BUpload.Text(), "0");
  // Loading alone has to bring the file up to date, as the test itself saves nothing after Read().
  const std::string rewritten = Slurp(FileOf("old"));
  EXPECT_NE(rewritten.find(R"("address":"10.8.0.0/24","address_wireguard":"10.8.0.1",)"
                           R"("address_openvpn":"10.8.0.254","address_ikev2":"10.8.0.253")"),
            std::string::npos)
      << rewritten;
  EXPECT_EQ(ModeOf(FileOf("old")), 0600u);
}

// The text has blanks after its colons, which the encoder does not write, so any rewrite would
// change the bytes. It also has no bandwidth keys: their defaults are no reason to write the file
// again.
TEST_F(NetworkFileTest, SettledFileIsNotRewritten) {
  const std::string text =
      R"({"name": "fine", "address": "10.9.0.0/24", "address_wireguard": "10.9.0.1",)"
      R"( "address_openvpn": "10.9.0.254", "address_ikev2": "10.9.0.253"})";
  WriteText(FileOf("fine"), text);

  SNetworks.Read();

  ASSERT_TRUE(SNetworks.GetNetwork("fine"));
  EXPECT_EQ(Slurp(FileOf("fine")), text);
}

// The domain is taken from vpn_domain, then wireguard.endpoint, then the top-level endpoint, and
// an empty value counts as absent, so the second row falls through to top.example.com. The
// upstream is taken from upstream, then external_ip.
TEST_F(NetworkFileTest, OlderKeysFillDomainAndUpstream) {
  struct Case {
    const char* name;
    const char* file;
    const char* vpn_domain;
    const char* upstream;
  } cases[] = {
      {"wireguard endpoint first",
       R"({"endpoint":"top.example.com","wireguard":{"endpoint":"wg.example.com"},"external_ip":"203.0.113.5"})",
       "wg.example.com", "203.0.113.5"},
      {"top-level endpoint next", R"({"endpoint":"top.example.com","wireguard":{"endpoint":""}})",
       "top.example.com", ""},
      {"current keys win",
       R"({"vpn_domain":"vpn.example.com","upstream":"198.51.100.1","endpoint":"top.example.com","external_ip":"203.0.113.5"})",
       "vpn.example.com", "198.51.100.1"},
  };
  for (const auto& c : cases) {
    WriteText(FileOf("n"), c.file);
    Network nw;
    // Read() finds the file through the name, so the name must be set first. Each row overwrites
    // the same file and starts with a fresh Network, so no value carries over.
    nw.Name = NetworkName::FromText("n");
    ASSERT_TRUE(nw.Read()) << c.name;
    EXPECT_EQ(nw.VPNDomain, c.vpn_domain) << c.name;
    EXPECT_EQ(nw.Upstream, c.upstream) << c.name;
  }
}

// A null list or map is read as an empty one, and the next Write() turns it into [] or {}, so the
// null does not survive a save.
TEST_F(NetworkFileTest, NullListsAndMapsLoadEmptyAndAreWrittenBackEmpty) {
  WriteText(FileOf("n"), R"({"name":"n","routes":null,"port_forwarding":null})");
  Network nw;
  nw.Name = NetworkName::FromText("n");
  ASSERT_TRUE(nw.Read());
  EXPECT_TRUE(nw.Routes.empty());
  EXPECT_TRUE(nw.PortForwards.empty());
  ASSERT_TRUE(nw.Write());
  const std::string text = Slurp(FileOf("n"));
  EXPECT_NE(text.find(R"("routes":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("port_forwarding":{})"), std::string::npos) << text;
}

TEST_F(NetworkFileTest, NamesThatAreNoNetworkNameNeverTouchAFile) {
  // FromText takes these texts without complaint, and it is Read() that refuses them. A name
  // becomes part of the path, where .. or a/b would point outside the record's own folder.
  for (const std::string name : {"", "..", "a/b", "with blank", "dot.ted"}) {
    Network nw;
    nw.Name = NetworkName::FromText(name);
    EXPECT_FALSE(nw.Read()) << name;
  }
  // A directory that is no network name is skipped by the store.
  WriteText(Data("networks/dot.ted/dot.ted"), R"({"name":"dot.ted","address":"10.1.0.0/24"})");
  // The file exists and its content parses, so the dot in the folder name is the one thing that
  // keeps it out of the store.
  SNetworks.Read();
  EXPECT_TRUE(SNetworks.GetNetworks().empty());
}

TEST_F(NetworkFileTest, UnsafeTextsOnDiskAreLoggedAndNotApplied) {
  WriteText(
      FileOf("n"),
      R"({"name":"n","address":"10.0.0.0/24","vpn_domain":"vpn.example.com\nremote evil","dns_1":"8.8.8.8 ; x",)"
      R"("dns_1_ipv6":"fd00::1","b_upload":"1e3",)"
      R"("routes":[{"destination":"192.168.1.0/24"},{"destination":"10.1.0.0/33"},{"destination":"1.2.3.0/24\r"}],)"
      R"("wireguard":{"enabled":true,"listen_port":"51820","private_key":"secret-not-a-key\n","allowed_ips":"0.0.0.0/0, ::/0"},)"
      R"("openvpn":{"enabled":true,"cipher":"AES-256-GCM\npush x"},)"
      R"("port_forwarding":{"80_tcp":{"protocol":"tcp","dst_port":80,"to_client":"c1","to_port":8080},)"
      R"("81_tcp":{"protocol":"tcp","dst_port":81,"to_client":"../c","to_port":81}}})");
  Network nw;
  nw.Name = NetworkName::FromText("n");
  // Refused values do not make the read fail; the network still loads with what is left.
  ASSERT_TRUE(nw.Read());

  EXPECT_EQ(nw.VPNDomain, "");
  EXPECT_EQ(nw.DNS1.Text(), "");
  EXPECT_EQ(nw.DNS1IPv6.Text(), "fd00::1");
  // A bandwidth falls back to 0 and not to an empty text; 1e3 is not accepted as a number here.
  EXPECT_EQ(nw.BUpload.Text(), "0");
  ASSERT_EQ(nw.Routes.size(), 1u);
  EXPECT_EQ(nw.Routes[0].Destination, "192.168.1.0/24");
  ASSERT_TRUE(nw.WireGuard);
  EXPECT_EQ(nw.WireGuard->PrivateKey, "");
  EXPECT_EQ(nw.WireGuard->AllowedIPs, "0.0.0.0/0, ::/0");
  EXPECT_EQ(nw.WireGuard->ListenPort.Text(), "51820");
  ASSERT_TRUE(nw.OpenVPN);
  EXPECT_EQ(nw.OpenVPN->Cipher, "");
  // The forward to ../c goes as a whole entry, since its client is no client name, and 80_tcp is
  // kept.
  EXPECT_EQ(nw.PortForwards.size(), 1u);
  EXPECT_TRUE(nw.PortForwards.contains("80_tcp"));

  const std::string log = LogText();
  // The blank after each field closes the name, so dns_1 cannot be matched by dns_1_ipv6. The
  // indexes are the positions in the file, 1 and 2, although the loaded list has a single route.
  for (const char* field :
       {"Network n: vpn_domain ", "Network n: dns_1 ", "Network n: b_upload ",
        "Network n: routes[1].destination ", "Network n: routes[2].destination ",
        "Network n: wireguard.private_key ", "Network n: openvpn.cipher "}) {
    EXPECT_NE(log.find(field), std::string::npos) << field << "\n" << log;
  }
  EXPECT_EQ(log.find("secret-not-a-key"), std::string::npos) << "a key never reaches the log";
  // The word comes from the refused vpn_domain, so the log names the field without quoting its
  // value.
  EXPECT_EQ(log.find("evil"), std::string::npos);
}

// Each row makes one change to a valid network, and CheckNetworkTexts must answer with exactly one
// problem, whose field is the path of the changed value. Lists appear in that path by index and
// maps by key.
TEST(NetworkTextChecks, RefuseControlCharactersAndWhatDoesNotParse) {
  struct Case {
    const char* name;
    std::function<void(Network&)> change;
    const char* field;  // empty: no problem
  } cases[] = {
      {"plain network", [](Network&) {}, ""},
      {"bad prefix", [](Network& n) { n.Address = Cidr::FromText("10.0.0.0/33"); }, "address"},
      {"line break in the name", [](Network& n) { n.Name = NetworkName::FromText("office\n"); }, "name"},
      {"domain with a blank", [](Network& n) { n.VPNDomain = "vpn example.com"; }, "vpn_domain"},
      {"domain as address", [](Network& n) { n.VPNDomain = "203.0.113.5"; }, ""},
      {"tab in the upstream", [](Network& n) { n.Upstream = "up\tstream"; }, "upstream"},
      {"IPv4 DNS with length", [](Network& n) { n.DNS2 = HostAddress::FromText("1.1.1.1/32"); }, ""},
      {"IPv6 DNS not an address", [](Network& n) { n.DNS2IPv6 = HostAddress::FromText("fd00::1/64"); }, "dns_2_ipv6"},
      // Pushed with the mask of a /24 it is not: a route is a subnet.
      {"route to a host",
       [](Network& n) {
         n.Routes = {{"192.168.1.7", ""}};
       },
       "routes[0].destination"},
      {"route with host bits",
       [](Network& n) {
         n.Routes = {{"192.168.1.7/24", ""}};
       },
       "routes[0].destination"},
      {"route to an IPv6 prefix",
       [](Network& n) {
         // A route has to be an IPv4 subnet, even though a network can have an IPv6 address of its
         // own.
         n.Routes = {{"fd00:77::/64", ""}};
       },
       "routes[0].destination"},
      {"domain of digits that is no address", [](Network& n) { n.VPNDomain = "999.1.1.1"; }, "vpn_domain"},
      {"route to nowhere",
       [](Network& n) {
         // An empty destination is a problem, while an empty value elsewhere, such as the unset
         // DNS servers of the plain network, is not.
         n.Routes = {{"", "x"}};
       },
       "routes[0].destination"},
      {"allowed IPs with a line break",
       [](Network& n) {
         // Without the line break at its end the value would be a valid prefix, so the control
         // character alone causes the refusal.
         n.WireGuard = NetworkWireGuard{true, "wg1", Port::FromText("1"), "", "", "0.0.0.0/0\n", 0, 0};
       },
       "wireguard.allowed_ips"},
      {"interface name with a slash",
       [](Network& n) { n.WireGuard = NetworkWireGuard{true, "wg/1", Port::FromText("1"), "", "", "", 0, 0}; },
       "wireguard.interface_name"},
      {"ESP proposal with a blank",
       [](Network& n) { n.IKEv2 = NetworkIKEv2{true, "aes256 -sha256", "", 0, 0, 0, 0}; },
       "ikev2.esp"},
      {"port forward to a path",
       [](Network& n) {
         // The map key becomes part of the reported path, which is how the one bad forward among
         // several can be found.
         n.PortForwards["80_tcp"] = PortForwarding{"tcp", 80, "a/b", 80};
       },
       "port_forwarding.80_tcp.to_client"},
      {"firewall rule with a line break",
       [](Network& n) {
         n.Firewall = NetworkFirewall{};
         NetworkFirewallRule rule;
         rule.Name = "r";
         rule.ToSource = "1.2.3.4\n";
         n.Firewall->CustomNat.push_back(rule);
       },
       "firewall.custom_nat[0].to_source"},
  };
  for (const auto& c : cases) {
    Network nw;
    nw.Name = NetworkName::FromText("office");
    nw.Address = Cidr::FromText("10.0.0.0/24");
    c.change(nw);
    auto problems = CheckNetworkTexts(nw);
    if (std::string(c.field).empty()) {
      EXPECT_TRUE(problems.empty())
          << c.name << ": " << (problems.empty() ? "" : problems[0].field);
    } else {
      // Stops the test before problems[0] is used on an empty list, and also catches a change that
      // is reported twice.
      ASSERT_EQ(problems.size(), 1u) << c.name;
      EXPECT_EQ(problems[0].field, c.field) << c.name;
    }
  }
}

// A client joins the network its network_name gives. The orphan names a network without any
// record, so it is neither loaded nor counted, and CountAccounts is 1 with two client files on
// disk.
TEST_F(NetworksTest, StoreLoadsClientsIntoTheirNetworksOnly) {
  WriteText(Data("networks/office/office"), R"({"name":"office","address":"10.0.0.0/24"})");
  WriteText(Data("clients/laptop/laptop"),
            R"({"name":"laptop","network_name":"office","ipv4":"10.0.0.2"})");
  WriteText(Data("clients/orphan/orphan"), R"({"name":"orphan","network_name":"gone"})");

  SNetworks.Read();

  auto office = SNetworks.GetNetwork("office");
  ASSERT_TRUE(office);
  ASSERT_EQ(office->Clients.size(), 1u);
  EXPECT_EQ(office->Clients.at("laptop").IPv4.Text(), "10.0.0.2");
  EXPECT_TRUE(std::filesystem::exists(Data("clients/orphan/orphan"))) << "the orphan's file stays";
  // GetStatus() comes first, and the counts are then read through Get().
  PanelStatus.GetStatus();
  EXPECT_EQ(PanelStatus.Get().CountNetworks, 1);
  EXPECT_EQ(PanelStatus.Get().CountAccounts, 1);
}

// A record file that is there but cannot be read is not an absent record:
// the store names it (and the clients of a network that cannot be read),
// and a new client cannot take its name and write over it.
TEST_F(NetworksTest, StoreTellsUnreadableRecordsFromAbsentOnes) {
  WriteText(Data("networks/office/office"), R"({"name":"office","address":"10.0.0.0/24"})");
  // Cut off in the middle of a key, so it does not parse. The empty file and the null below fail
  // too: null is valid JSON but holds no record.
  WriteText(Data("networks/lab/lab"), R"({"name":"lab","addr)");
  WriteText(Data("networks/empty/empty"), "");
  WriteText(Data("clients/laptop/laptop"), R"({"name":"laptop","network_name":"office","ipv4":"10.0.0.2"})");
  WriteText(Data("clients/phone/phone"), R"({"name":"phone","network_name":"office","ipv4":"10.)");
  WriteText(Data("clients/tablet/tablet"), "null");
  // This file reads well, but its network lab does not, so the client cannot be placed.
  WriteText(Data("clients/probe/probe"), R"({"name":"probe","network_name":"lab"})");
  WriteText(Data("clients/orphan/orphan"), R"({"name":"orphan","network_name":"gone"})");
  // A client folder without a record file counts as absent and not as unreadable.
  std::filesystem::create_directories(Data("clients/nofile/statistics"));

  SNetworks.Read();

  const NetworkStore::UnreadableRecords unreadable = SNetworks.Unreadable();
  EXPECT_THAT(unreadable.networks,
              ElementsAre(Pair("empty", Data("networks/empty/empty")), Pair("lab", Data("networks/lab/lab"))));
  EXPECT_THAT(unreadable.clients,
              ElementsAre(Pair("phone", Data("clients/phone/phone")), Pair("tablet", Data("clients/tablet/tablet"))));
  // Wider than the clients list above: probe is added, because its own record is readable and only
  // its network is not. Its name must stay held all the same.
  EXPECT_THAT(unreadable.HeldClientNames(), ElementsAre("phone", "probe", "tablet"));
  auto office = SNetworks.GetNetwork("office");
  ASSERT_TRUE(office);
  EXPECT_THAT(office->Clients, ElementsAre(Pair("laptop", ::testing::_)));
  EXPECT_TRUE(SNetworks.ClientNameTaken("phone"));
  // Network gone has no record at all, readable or not, so nothing holds the orphan's name.
  EXPECT_FALSE(SNetworks.ClientNameTaken("orphan"));
  EXPECT_EQ(*ReadWholeFile(Data("clients/phone/phone")), R"({"name":"phone","network_name":"office","ipv4":"10.)");

  // Once the file is whole again, the next Read() drops phone from the unreadable ones and puts it
  // beside laptop in office.
  WriteText(Data("clients/phone/phone"), R"({"name":"phone","network_name":"office","ipv4":"10.0.0.3"})");
  SNetworks.Read();
  EXPECT_THAT(SNetworks.Unreadable().clients, ElementsAre(Pair("tablet", ::testing::_)));
  EXPECT_EQ(SNetworks.GetNetwork("office")->Clients.size(), 2u);
}

// A record is unreadable, not absent, whatever keeps the store from
// taking it as one: a document of another shape, a value of another type,
// a link to nothing, a file where the record's folder belongs. An older
// layout is still a record.
TEST_F(NetworkFileTest, DamagedShapesLinksAndFoldersAreUnreadableWhileOlderFilesRead) {
  WriteText(Data("networks/empty/empty"), "{}");
  // The JSON is well formed, but the address is a number and the flag a text.
  WriteText(Data("networks/typed/typed"), R"({"name":"typed","address":24,"client_to_client":"yes"})");
  std::filesystem::create_directories(Data("networks/gone"));
  // The link's target does not exist, yet the entry itself does, so the record counts as
  // unreadable and not as absent.
  std::filesystem::create_symlink("/nonexistent/gone", Data("networks/gone/gone"));
  // A plain file stands where the folder of the network would be.
  WriteText(Data("networks/flat"), R"({"name":"flat","address":"10.9.0.0/24"})");
  WriteText(Data("networks/old/old"),
            R"({"name":"old","address":"10.8.0.1/24","external_ip":"203.0.113.5","endpoint":"top.old.test",)"
            R"("wireguard":{"enabled":true,"endpoint":"vpn.old.test"},"openvpn":null,"port_forwarding":null,)"
            R"("routes":null,"firewall":null})");
  WriteText(Data("clients/bare/bare"), "{}");
  // The older client layout: allowed_IPs is read as the IPv4 address, and the keys at the top
  // level end up in the WireGuard section.
  WriteText(Data("clients/laptop/laptop"),
            R"({"name":"laptop","network_name":"old","allowed_IPs":"10.8.0.2","private_key":")" + kPrivateKey +
                R"(","public_key":")" + kPublicKey + R"("})");
  WriteText(Data("clients/odd/odd"), R"({"name":"odd","network_name":"old","ipv4":["10.8.0.3"]})");

  SNetworks.Read();

  const NetworkStore::UnreadableRecords unreadable = SNetworks.Unreadable();
  EXPECT_THAT(unreadable.NetworkNames(), ElementsAre("empty", "flat", "gone", "typed"));
  EXPECT_THAT(unreadable.HeldClientNames(), ElementsAre("bare", "odd"));
  auto old = SNetworks.GetNetwork("old");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Address.Text(), "10.8.0.0/24");
  EXPECT_EQ(old->AddressWireGuard.Text(), "10.8.0.1");
  EXPECT_EQ(old->Upstream, "203.0.113.5");
  EXPECT_EQ(old->VPNDomain, "vpn.old.test");
  ASSERT_TRUE(old->Clients.contains("laptop"));
  EXPECT_EQ(old->Clients.at("laptop").IPv4.Text(), "10.8.0.2");
  EXPECT_EQ(old->Clients.at("laptop").WireGuard->PublicKey, kPublicKey);

  // Nothing is written over them, by a new record or a save.
  EXPECT_EQ(Slurp(Data("networks/empty/empty")), "{}");
  Network empty = MakeNetwork("empty", "10.7.0.0/24");
  // The save is refused because an unreadable file already has this name, and the message gives
  // its path so that the file can be found.
  Outcome saved = SNetworks.SaveNetwork(empty);
  EXPECT_FALSE(saved.IsDone());
  EXPECT_THAT(saved.message(), ::testing::HasSubstr(Data("networks/empty/empty").string()));
  EXPECT_EQ(Slurp(Data("networks/empty/empty")), "{}");
  Client bare = MakeClient("bare", "old", "10.8.0.9");
  EXPECT_FALSE(SNetworks.SaveClient(bare).IsDone());
  EXPECT_EQ(Slurp(Data("clients/bare/bare")), "{}");
  EXPECT_TRUE(SNetworks.ClientNameTaken("bare"));
  // The name is taken although flat has no folder, only a file in the place of one.
  EXPECT_TRUE(SNetworks.NetworkNameTaken("flat"));
}

// A value no source told of a record that cannot be read is any value of
// its kind: none is handed out until the record is mended.
TEST_F(NetworksTest, WhatAnUnreadableRecordDoesNotTellIsHeldWhole) {
  WriteText(Data("networks/office/office"), R"({"name":"office","address":"10.0.0.0/24"})");
  WriteText(Data("networks/annex/annex"), R"({"name":"annex","address":"10.5.0.0/24"})");
  WriteText(Data("networks/lab/lab"), "{}");
  WriteText(Data("clients/phone/phone"), "{}");
  SNetworks.Read();
  Client phone;
  phone.NetworkName = NetworkName::FromText("office");
  SNetworks.HoldFromHost({{"phone", phone}}, {});

  EXPECT_EQ(SNetworks.UnreadableHolderOfIPv4("10.0.0.77"), "client phone");
  EXPECT_EQ(SNetworks.UnreadableHolderOfIPv4("10.5.0.77"), std::nullopt);
  // Usernames and marks are not bound to a network, so one client with an unknown value holds them
  // all.
  EXPECT_EQ(SNetworks.UnreadableHolderOfUsername("anyone"), "client phone");
  EXPECT_EQ(SNetworks.UnreadableHolderOfMark(TrafficMark::FromText("9")), "client phone");
  // Nothing is known of lab's address, so even a subnet that matches no other network may belong
  // to it.
  EXPECT_EQ(SNetworks.UnreadableHolderOfSubnet(Cidr::FromText("192.168.9.0/24")), "network lab");

  NetworkSettings lab;
  lab.Address = Cidr::FromText("10.3.0.0/24");
  lab.IPv6 = true;
  lab.AddressIPv6 = Cidr::FromText("fd00:3::1/64");
  phone.IPv4 = HostAddress::FromText("10.0.0.2");
  phone.Username = "user_1";
  phone.Mangle = TrafficMark::FromText("1");
  phone.WireGuard = ClientWireGuard{"", kPublicKey};
  SNetworks.HoldFromHost({{"phone", phone}}, {{"lab", lab}});
  EXPECT_EQ(SNetworks.UnreadableHolderOfIPv4("10.0.0.77"), std::nullopt);
  EXPECT_EQ(SNetworks.UnreadableHolderOfUsername("anyone"), std::nullopt);
  EXPECT_EQ(SNetworks.UnreadableHolderOfMark(TrafficMark::FromText("1")), "client phone");
  EXPECT_EQ(SNetworks.UnreadableHolderOfPublicKey(kPublicKey), "client phone");
  EXPECT_EQ(SNetworks.UnreadableHolderOfSubnet(Cidr::FromText("192.168.9.0/24")), std::nullopt);
  // The IPv4 subnets of twin and lab differ, so the clash comes from the IPv6 prefix alone.
  Network twin = MakeNetwork("twin", "10.9.0.0/24");
  twin.IPv6 = true;
  twin.AddressIPv6 = Cidr::FromText("fd00:3::1/64");
  EXPECT_TRUE(twin.ExistAddressIPv6(SNetworks));
}

// What an unreadable record holds stays taken for every check and
// suggestion: the values of a client whose network cannot be read come
// from its record, those of an unreadable client and network from what
// the host shows of them.
TEST_F(NetworksTest, UnreadableRecordsKeepWhatTheyHold) {
  WriteText(Data("networks/office/office"), R"({"name":"office","address":"10.0.0.0/24"})");
  WriteText(Data("networks/Default/Default"), R"({"name":"Default","addr)");
  WriteText(Data("clients/phone/phone"), R"({"name":"phone","network_name":"office","ipv4":"10.)");
  // Probe is readable, so its address, mark and username come from this file, though its network
  // is not loaded.
  WriteText(Data("clients/probe/probe"),
            R"({"name":"probe","network_name":"Default","ipv4":"10.0.1.2","mangle":"2","username":"user_2"})");
  SNetworks.Read();
  Client phone;
  phone.NetworkName = NetworkName::FromText("office");
  phone.IPv4 = HostAddress::FromText("10.0.0.2");
  phone.Mangle = TrafficMark::FromText("1");
  phone.Username = "user_1";
  NetworkSettings held;
  held.Address = Cidr::FromText("10.0.1.0/24");
  // The section is optional and has to exist before its fields are set.
  held.WireGuard.emplace();
  held.WireGuard->Enabled = true;
  held.WireGuard->ListenPort = Port::FromText("51820");
  SNetworks.HoldFromHost({{"phone", phone}}, {{"Default", held}});

  EXPECT_TRUE(SNetworks.IPv4Taken("10.0.0.2"));
  EXPECT_TRUE(SNetworks.IPv4Taken("10.0.1.2"));
  EXPECT_TRUE(SNetworks.UsernameTaken("user_1"));
  EXPECT_TRUE(SNetworks.MarkTaken(TrafficMark::FromText("2")));
  EXPECT_TRUE(SNetworks.ClientNameTaken("probe"));
  // Phone holds mark 1 through the host and probe mark 2 through its record, so 3 is the first
  // free one. The usernames work out the same way, from user_1 and user_2 to user_3.
  EXPECT_EQ(SNetworks.FreeMark()->Text(), "3");
  EXPECT_EQ(SNetworks.FirstFreeUsername("user_"), "user_3");
  EXPECT_EQ(SNetworks.GetNetworkSettings("office")->GetAvailableIPs().front(), "10.0.0.3");
  EXPECT_EQ(SNetworks.UnreadableHolderOfIPv4("10.0.0.2"), "client phone");
  EXPECT_EQ(SNetworks.UnreadableHolderOfUsername("user_2"), "client probe");
  EXPECT_EQ(SNetworks.UnreadableHolderOfIPv4("10.0.0.4"), std::nullopt);

  Network annex = MakeNetwork("annex", "10.0.1.128/25");
  EXPECT_TRUE(annex.ExistAddress(SNetworks));
  EXPECT_EQ(SNetworks.UnreadableHolderOfSubnet(annex.Address), "network Default");
  EXPECT_EQ(IsPortInUse(51820, "udp", "annex", BuildPortCensus(SNetworks)).owner, "WireGuard (network: Default)");
  Network suggested;
  suggested.SuggestedData();
  EXPECT_EQ(suggested.Name.Text(), "Default_1");
  EXPECT_EQ(suggested.Address.Text(), "10.0.2.0/24");
}

TEST_F(NetworksTest, AllClientsAreSortedByNameInByteOrder) {
  Store(MakeNetwork("a", "10.0.0.0/24"));
  Store(MakeNetwork("b", "10.1.0.0/24"));
  // The clients are spread over two networks to show one order across all of them. Bytes decide: 1
  // sorts before 2, so Client10 precedes Client2, and capitals sort before small letters, so alpha
  // is last.
  Store(MakeClient("Client2", "a"));
  Store(MakeClient("Client10", "b"));
  Store(MakeClient("alpha", "a"));

  std::vector<std::string> names;
  for (const auto& client : SNetworks.AllClients()) names.push_back(client.Name.Text());

  EXPECT_EQ(names, (std::vector<std::string>{"Client10", "Client2", "alpha"}));
}

TEST_F(NetworksTest, SuggestedNameAndSubnetSkipWhatIsTaken) {
  Store(MakeNetwork("Default", "10.0.0.0/16"));
  Store(MakeNetwork("Default_1", "172.16.0.0/24"));

  Network nw;
  nw.SuggestedData();

  EXPECT_EQ(nw.Name.Text(), "Default_2");
  EXPECT_EQ(nw.Address.Text(), "10.1.0.0/24");
  EXPECT_EQ(nw.AddressWireGuard.Text(), "10.1.0.1");
  EXPECT_EQ(nw.AddressOpenVPN.Text(), "10.1.0.254");
  EXPECT_EQ(nw.AddressIKEv2.Text(), "10.1.0.253");
  EXPECT_EQ(nw.BDownload.Text(), "0");
  EXPECT_EQ(nw.BUpload.Text(), "0");
  EXPECT_EQ(nw.DNS1.Text(), "8.8.8.8");
  EXPECT_EQ(nw.DNS2.Text(), "1.1.1.1");
  // The suggestion leaves the protocol sections unset.
  EXPECT_FALSE(nw.WireGuard || nw.OpenVPN || nw.IKEv2);
}

TEST_F(NetworksTest, SuggestedSubnetGivesUpWhenTenSlashEightIsFull) {
  Store(MakeNetwork("big", "10.0.0.0/8"));
  Network nw;
  nw.SuggestedData();
  EXPECT_EQ(nw.Address.Text(), "");
}

// A missing port is filled from the census and a missing private key from wg, and the interface
// name follows the port. With 51820 in use by another network, the fresh one gets 51821 and
// wg51821.
TEST_F(NetworksTest, WireGuardDefaultsTakeTheFirstFreePortAndRenameTheInterface) {
  InstallWg();
  Network other = MakeNetwork("other", "10.1.0.0/24");
  other.WireGuard = NetworkWireGuard{true, "wg51820", Port::FromText("51820"), kPrivateKey, kPublicKey, "", 0, 0};
  Store(other);

  Network fresh = MakeNetwork("fresh", "10.2.0.0/24");
  fresh.WireGuard = Switched<NetworkWireGuard>(true);
  fresh.SuggestWireGuardDefaults(BuildPortCensus(SNetworks));
  EXPECT_EQ(fresh.WireGuard->ListenPort.Text(), "51821");
  EXPECT_EQ(fresh.WireGuard->InterfaceName, "wg51821");
  EXPECT_EQ(fresh.WireGuard->PrivateKey, kPrivateKey);
  EXPECT_EQ(fresh.WireGuard->PublicKey, kPublicKey);

  Network kept = MakeNetwork("kept", "10.3.0.0/24");
  // Its port is the one the other network already uses, yet it is kept: the defaults fill gaps and
  // do not settle conflicts. The name wg0 still changes, to match the port.
  kept.WireGuard = NetworkWireGuard{true, "wg0", Port::FromText("51820"), kPrivateKey, "", "", 0, 0};
  kept.SuggestWireGuardDefaults(BuildPortCensus(SNetworks));
  EXPECT_EQ(kept.WireGuard->ListenPort.Text(), "51820") << "a present port is never changed";
  EXPECT_EQ(kept.WireGuard->InterfaceName, "wg51820");
  EXPECT_EQ(kept.WireGuard->PublicKey, "") << "keys are made only for an empty private key";
}

// ValidKeys has wg derive the public key from the private one and compares it with the stored key.
// Without wg it cannot tell, logs an error and answers false.
TEST_F(NetworksTest, ValidKeysAsksWgForThePublicKey) {
  Network nw = MakeNetwork("n", "10.0.0.0/24");
  nw.WireGuard = NetworkWireGuard{false, "wg1", Port::FromText("1"), kPrivateKey, "garbage", "", 0, 0};
  EXPECT_TRUE(nw.ValidKeys()) << "disabled WireGuard passes whatever the keys";

  nw.WireGuard->Enabled = true;
  EXPECT_FALSE(nw.ValidKeys()) << "no wg installed";
  EXPECT_NE(LogText().find("ERROR: Package not found: wg"), std::string::npos);

  InstallWg();
  // The fake wg now answers, but garbage is not the key it derives.
  EXPECT_FALSE(nw.ValidKeys());
  nw.WireGuard->PublicKey = kPublicKey;
  EXPECT_TRUE(nw.ValidKeys());
}

// The interface line is recognised by the private key in its first field; the public key and the
// port are the two fields after it. The peer line that follows must not be taken for it.
TEST_F(NetworksTest, WgDumpReadsTheInterfaceLineThatHoldsThePrivateKey) {
  host_.Install("wg", [](const std::vector<std::string>& args, const std::string&) -> std::string {
    // The online sessions of every link, which the info counts: none.
    if (args == std::vector<std::string>{"show", "all", "dump"}) return "";
    EXPECT_EQ(args, (std::vector<std::string>{"show", "wg51820", "dump"}));
    return kPrivateKey + "\t" + kPublicKey + "\t51820\toff\n" +
           "peerkey=\t(none)\t203.0.113.9:4000\t10.0.0.2/32\t0\t0\t0\toff\n";
  });
  Network nw = MakeNetwork("n", "10.0.0.0/24");
  nw.WireGuard = NetworkWireGuard{true, "wg51820", Port::FromText("51820"), kPrivateKey, kPublicKey, "", 0, 0};

  auto dump = nw.GetWgDump();
  EXPECT_EQ(dump["public_key"], kPublicKey);
  EXPECT_EQ(dump["port"], "51820");

  WireguardInfo info = nw.GetWireguardInfo();
  EXPECT_TRUE(info.Enabled);
  EXPECT_EQ(info.PublicKey, kPublicKey);
  EXPECT_EQ(info.OnlineCount, 0);

  nw.WireGuard->Enabled = false;
  // With WireGuard switched off both keys are still present, holding the text error, so a reader
  // finds an entry in either case.
  EXPECT_EQ(nw.GetWgDump(),
            (std::map<std::string, std::string>{{"port", "error"}, {"public_key", "error"}}));
  EXPECT_EQ(nw.GetTcClass(), "error");
}

// The root line is kept with the two lines after it. The fq_codel line has a parent instead of
// root, so it and its counters are left out.
TEST_F(NetworksTest, TcClassKeepsTheRootLineAndTheTwoAfterIt) {
  host_.Install("tc", [](const std::vector<std::string>& args, const std::string&) {
    EXPECT_EQ(args, (std::vector<std::string>{"-s", "qdisc", "show", "dev", "wg1"}));
    return std::string(
        "qdisc htb 1: root refcnt 2 r2q 10 default 0\n"
        " Sent 100 bytes 2 pkt\n"
        " backlog 0b 0p requeues 0\n"
        "qdisc fq_codel 10: parent 1:10 limit 10240p\n"
        " Sent 5 bytes 1 pkt\n");
  });
  Network nw = MakeNetwork("n", "10.0.0.0/24");
  nw.WireGuard = NetworkWireGuard{true, "wg1", Port::FromText("1"), "", "", "", 0, 0};

  EXPECT_EQ(nw.GetTcClass(),
            "qdisc htb 1: root refcnt 2 r2q 10 default 0\n"
            " Sent 100 bytes 2 pkt\n"
            " backlog 0b 0p requeues 0\n");
}

TEST(LinesWithFollowers, SeparatesGroupsThatAreNotAdjacent) {
  // With one follower per match, y and z are skipped and a line of two dashes marks the gap. The
  // last match has nothing after it and is printed alone.
  EXPECT_EQ(LinesWithFollowers("root a\nx\ny\nz\nroot b\n", "root", 1), "root a\nx\n--\nroot b\n");
  // The second match falls among the followers of the first, so no separator is printed, and the
  // count begins again at root b: x is kept and y is not.
  EXPECT_EQ(LinesWithFollowers("root a\nroot b\nx\ny\n", "root", 1), "root a\nroot b\nx\n");
  EXPECT_EQ(LinesWithFollowers("nothing\n", "root", 2), "");
}

// A network without the sections reads as disabled, so the info calls must cope with unset
// optionals. Enabled says what the settings ask for and Running what the host shows, so the two
// can differ.
TEST_F(NetworksTest, ProtocolReadOutsOfSwitchedOffOrIdleServices) {
  Network nw = MakeNetwork("n", "10.0.0.0/24");
  EXPECT_FALSE(nw.GetOpenvpnInfo().Enabled);
  EXPECT_FALSE(nw.GetIkev2Info().Enabled);

  nw.OpenVPN = Switched<NetworkOpenVPN>(true);
  nw.OpenVPN->Port = 1194;
  nw.OpenVPN->Proto = "udp";
  nw.IKEv2 = Switched<NetworkIKEv2>(true);
  OpenvpnInfo openvpn = nw.GetOpenvpnInfo();
  EXPECT_TRUE(openvpn.Enabled);
  EXPECT_FALSE(openvpn.Running);
  // The interface name is made from ovpn and the port, here 1194.
  EXPECT_EQ(openvpn.Interface, "ovpn1194");
  EXPECT_EQ(openvpn.Port, 1194);
  EXPECT_EQ(openvpn.Proto, "udp");
  Ikev2Info ikev2 = nw.GetIkev2Info();
  EXPECT_TRUE(ikev2.Enabled);
  EXPECT_FALSE(ikev2.Running) << "no pgrep on this fake host";
}

TEST_F(NetworksTest, UpstreamLookupsFallBackWithoutAnEntry) {
  Network nw = MakeNetwork("n", "10.0.0.0/24");
  // An upstream that matches no egress choice gives empty texts and no WireGuard upstream, not an
  // error.
  nw.Upstream = "nowhere";
  // The fake host has no `ip`: no egress choices and no primary address.
  EXPECT_EQ(nw.GetUpstreamIP(), "");
  EXPECT_EQ(nw.GetPublicIP(), "");
  EXPECT_EQ(nw.GetUpstreamInterface(), "");
  EXPECT_FALSE(nw.IsWgUpstream());
}

TEST_F(NetworksTest, PortCensusCountsTheStoredNetworks) {
  Network nw = MakeNetwork("n", "10.0.0.0/24");
  nw.OpenVPN = Switched<NetworkOpenVPN>(true);
  nw.OpenVPN->Port = 1194;
  Store(nw);

  // Built after Store(), because the census reads the networks from the store.
  PortCensus census = BuildPortCensus(SNetworks);

  EXPECT_EQ(IsPortInUse(8098, "tcp", "", census).owner, "Panel web port");
  EXPECT_EQ(IsPortInUse(1194, "udp", "", census).owner, "OpenVPN (network: n)");
  // The third argument is the network that asks, and its own ports do not count against it. With
  // an empty name, as above, every holder counts.
  EXPECT_FALSE(IsPortInUse(1194, "udp", "n", census).in_use);
}

// The console's listeners as the settings file has them, and what a
// network whose record cannot be read holds as far as its placeholder
// tells it: its forwards and its IPv6 prefix.
TEST_F(NetworksTest, PortCensusCountsTheConsoleInCertificateModeAndUnreadableNetworks) {
  // In this mode the console counts as holding 443 and 80 beside WebPort.
  Config.LetsEncrypSSL = "yes";
  WriteText(Data("networks/lost/lost"), R"({"name":"lost","addr)");
  SNetworks.Read();
  NetworkSettings held;
  held.Address = Cidr::FromText("10.9.0.0/24");
  held.IPv6 = true;
  held.AddressIPv6 = Cidr::FromText("fd00:9::/64");
  held.PortForwards["500_udp"] = PortForwarding{"udp", 500, "gone", 500};
  SNetworks.HoldFromHost({}, {{"lost", held}});

  const PortCensus census = BuildPortCensus(SNetworks);
  // The census keeps what it saw when it was built, so the value can go back now. The fixture's
  // SetUp does not set it, and an ASSERT further down could end the test before a later reset.
  Config.LetsEncrypSSL = "no";
  EXPECT_EQ(IsPortInUse(443, "tcp", "", census).owner, "Panel web port");
  EXPECT_EQ(IsPortInUse(80, "tcp", "", census).owner, "Panel web port");
  EXPECT_EQ(IsPortInUse(8098, "tcp", "", census).owner, "Panel web port");
  EXPECT_FALSE(IsPortInUse(443, "tcp", "", BuildPortCensus(SNetworks)).in_use) << "plain mode serves WebPort alone";
  ASSERT_TRUE(IKEv2PortsHeld(census).has_value());
  // IKEv2 needs UDP port 500, which the held network forwards, so the forward is named as the
  // holder although the network's record is unreadable.
  EXPECT_EQ(IKEv2PortsHeld(census)->owner.owner, "Port forward (network: lost)");
  // The key 500_udp is the same in both networks, but the one asking is other, so the forward of
  // lost still counts as a clash.
  EXPECT_EQ(ForwardPortOwner(500, "udp", "other", "500_udp", census).owner, "Port forward (network: lost)");

  Network same = MakeNetwork("same", "10.10.0.0/24");
  same.IPv6 = true;
  same.AddressIPv6 = Cidr::FromText("fd00:9::/64");
  EXPECT_TRUE(same.ExistAddressIPv6(SNetworks));
  // The same network with a prefix nobody holds is accepted, so the clash before came from the
  // held prefix.
  same.AddressIPv6 = Cidr::FromText("fd00:a::/64");
  EXPECT_FALSE(same.ExistAddressIPv6(SNetworks));
}

}  // namespace
}  // namespace corvatel
