/*
 * Checks the text made for strongSwan's connection and secrets files. Small helpers build
 * settings, networks and clients in memory, each test changes the few fields it is about, and the
 * result is compared with literal text. Where order and completeness matter, the whole text or its
 * split lines are compared; elsewhere a substring is enough. ServerAddressIdentities returns a
 * list of the same shape as the second argument of NetworkConnectionsText, but the two are tested
 * apart.
 */
#include "corvatel/ikev2/ipsec_files.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "corvatel/ikev2/ikev2_conf.h"

namespace corvatel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

Ikev2AdvancedSettings Defaults() {
  Ikev2AdvancedSettings settings;
  settings.SetDefault();
  return settings;
}

// User name and password are stored as given, not parsed, which lets tests put line breaks, quotes
// and backslashes into them.
Client IkeClient(const std::string& name, const std::string& user, const std::string& ipv4,
                 const std::string& status = "enable", const std::string& password = "pw") {
  Client client;
  client.Name = ClientName::FromText(name);
  client.Username = user;
  client.IPv4 = HostAddress::FromText(ipv4);
  client.Status = ClientStatus::FromText(status);
  client.Password = password;
  return client;
}

// 10.8.0.0/24 without its IKEv2 gateway set, IKEv2 holding only dpddelay 30.
Network IkeNetwork() {
  Network nw;
  nw.Name = NetworkName::FromText("office");
  nw.Address = Cidr::FromText("10.8.0.0/24");
  nw.DNS1 = HostAddress::FromText("10.8.0.1");
  // The IKEv2 part has to be created before the two lines below can reach into it.
  nw.IKEv2.emplace();
  nw.IKEv2->Enabled = true;
  nw.IKEv2->Dpddelay = 30;
  return nw;
}

// SplitString keeps the empty piece after a final "\n", so a text whose lines are all ended gives
// one element more than it has lines.
std::vector<std::string> Lines(const std::string& text) { return SplitString(text, '\n'); }

TEST(IpsecConfigText, DefaultsGiveTheFortyLinesInOrder) {
  std::vector<std::string> lines = Lines(IpsecConfigText(Defaults(), "vpn.example.com"));
  // ASSERT ends the test on a wrong count, because the indexes below reach 40 and would read past
  // a shorter vector.
  ASSERT_EQ(lines.size(), 41u);  // 40 lines, each ended by "\n"
  EXPECT_EQ(lines[0], "config setup");
  EXPECT_EQ(lines[1],
            "    charondebug=\"dmn 0, mgr 0, ike 0, chd 0, job 0, cfg 0, knl 0, net 0, asn 0, enc 0, lib 0, "
            "esp 0, tls 0, tnc 0, imc 0, imv 0, pts 0\"");
  EXPECT_EQ(lines[2], "    uniqueids=no");
  EXPECT_EQ(lines[3], "    strictcrlpolicy=no");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "conn %default");
  EXPECT_EQ(lines[6], "\tauthby=pubkey");
  // The delay is written as a bare number while the timeouts after it carry an "s"; the client
  // sections further down keep the same difference.
  EXPECT_EQ(lines[10], "\tdpddelay=300");
  EXPECT_EQ(lines[11], "\tdpdtimeout=150s");
  EXPECT_EQ(lines[12], "\tinactivity=86400s");
  EXPECT_EQ(lines[19], "\tkeyexchange=ikev2");
  EXPECT_EQ(lines[27], "\trekeyfuzz=100%");
  EXPECT_EQ(lines[28], "\ttype=tunnel");
  // The second argument of IpsecConfigText ends up here as the server's identity.
  EXPECT_EQ(lines[30], "\tleftid=vpn.example.com");
  EXPECT_EQ(lines[37], "\trightsendcert=never");
  EXPECT_EQ(lines[38], "\t");
  EXPECT_EQ(lines[39], "include /etc/ipsec.d/corvatel/ipsec.*.conf");
  EXPECT_EQ(lines[40], "");
}

TEST(NetworkConnectionsText, OneClientWithTheNetworksValues) {
  Network nw = IkeNetwork();
  nw.Clients["c1"] = IkeClient("c1", "u1", "10.8.0.5");
  EXPECT_EQ(NetworkConnectionsText(nw, {}),
            "conn ikev2-c1\n\tauto=add\n\teap_identity=u1\n\tdpddelay=30\n\tleftsourceip=10.8.0.253\n"
            "\trightsourceip=10.8.0.5\n\trightdns=10.8.0.1\n\n");
}

TEST(NetworkConnectionsText, DnsIPv6AndRoutes) {
  Network nw = IkeNetwork();
  // With the first server empty, rightdns must hold the second one alone, without a leading comma.
  nw.DNS1 = HostAddress();
  nw.DNS2 = HostAddress::FromText("1.1.1.1");
  nw.IPv6 = true;
  // The host part matters: leftsourceip takes the address as written, fd00:8::1, while leftsubnet
  // takes the masked network, fd00:8::/64.
  nw.AddressIPv6 = Cidr::FromText("fd00:8::1/64");
  // Routes are listed in leftsubnet in this order, after the network's own IPv4 range and before
  // its IPv6 range.
  nw.Routes = {{"192.168.50.0/24", ""}, {"172.20.0.0/16", ""}};
  Client with_v6 = IkeClient("a", "ua", "10.8.0.5");
  with_v6.IPv6 = HostAddress::FromText("fd00:8::5");
  nw.Clients["a"] = with_v6;
  nw.Clients["b"] = IkeClient("b", "ub", "10.8.0.6");
  const std::string text = NetworkConnectionsText(nw, {});
  EXPECT_THAT(text, HasSubstr("conn ikev2-a\n"));
  EXPECT_THAT(text, HasSubstr("\tleftsourceip=10.8.0.253,fd00:8::1\n\trightsourceip=10.8.0.5,fd00:8::5\n"
                              "\trightdns=1.1.1.1\n"
                              "\tleftsubnet=10.8.0.0/24,192.168.50.0/24,172.20.0.0/16,fd00:8::/64\n\n"));
  // Without an address of its own the client gets its IPv4 address alone.
  EXPECT_THAT(text, HasSubstr("\trightsourceip=10.8.0.6\n"));
}

TEST(NetworkConnectionsText, ProposalsLifetimesAndNoClients) {
  Network nw = IkeNetwork();
  nw.IKEv2->Esp = "aes256-sha256";
  nw.IKEv2->Ike = "aes256-sha256-modp2048";
  nw.IKEv2->Ikelifetime = 3600;
  nw.IKEv2->Lifetime = 600;
  nw.IKEv2->Dpdtimeout = 90;
  // The network's values are written inside the client sections, so a network without clients
  // gives no text, whatever is set on it.
  EXPECT_EQ(NetworkConnectionsText(nw, {}), "");
  nw.Clients["c1"] = IkeClient("c1", "u1", "10.8.0.5");
  // Proposals and lifetimes go between eap_identity and dpddelay, and the lifetimes get an "s".
  EXPECT_THAT(NetworkConnectionsText(nw, {}),
              HasSubstr("\teap_identity=u1\n\tesp=aes256-sha256\n\tike=aes256-sha256-modp2048\n"
                        "\tikelifetime=3600s\n\tlifetime=600s\n\tdpddelay=30\n\tdpdtimeout=90s\n"));
}

TEST(NetworkConnectionsText, AValueThatWouldBreakItsLineLeavesTheClientOut) {
  Network nw = IkeNetwork();
  // Written out as it stands, this name would end the eap_identity line and add a leftauth setting
  // to the section. The client is dropped whole, neither escaped nor cut short, and the next one
  // is still written.
  nw.Clients["c1"] = IkeClient("c1", "u1\n\tleftauth=psk", "10.8.0.5");
  nw.Clients["c2"] = IkeClient("c2", "u2", "10.8.0.6");
  const std::string text = NetworkConnectionsText(nw, {});
  EXPECT_THAT(text, Not(HasSubstr("ikev2-c1")));
  EXPECT_THAT(text, Not(HasSubstr("leftauth")));
  EXPECT_THAT(text, HasSubstr("conn ikev2-c2\n"));
}

// A device that asks for the server by one of its addresses finds a
// connection of its client answering to that address.
TEST(NetworkConnectionsText, OneConnectionPerServerAddress) {
  Network nw = IkeNetwork();
  nw.Clients["c1"] = IkeClient("c1", "u1", "10.8.0.5");
  nw.Clients["c2"] = IkeClient("c2", "u2", "10.8.0.6");
  // One address of each family: the family picks the suffix, .ipv4 or .ipv6. Each extra section
  // takes its settings from the client's main one through also= and replaces just leftid.
  const std::string text = NetworkConnectionsText(nw, {"203.0.113.30", "2001:db8::30"});
  EXPECT_THAT(text, HasSubstr("conn ikev2-c1\n\tauto=add\n\teap_identity=u1\n\tdpddelay=30\n"
                              "\tleftsourceip=10.8.0.253\n\trightsourceip=10.8.0.5\n\trightdns=10.8.0.1\n\n"
                              "conn ikev2-c1.ipv4\n\talso=ikev2-c1\n\tleftid=203.0.113.30\n\n"
                              "conn ikev2-c1.ipv6\n\talso=ikev2-c1\n\tleftid=2001:db8::30\n\n"
                              "conn ikev2-c2\n"));
  EXPECT_THAT(text, HasSubstr("conn ikev2-c2.ipv4\n\talso=ikev2-c2\n\tleftid=203.0.113.30\n\n"));

  // A client left out for a value that would break its line takes its
  // address connections with it: they would name a missing section.
  nw.Clients["c1"].Username = "u1\n\tleftauth=psk";
  EXPECT_THAT(NetworkConnectionsText(nw, {"203.0.113.30"}), Not(HasSubstr("ikev2-c1")));
}

// Each row gives a server record and the addresses expected from it, IPv4 before IPv6.
TEST(ServerAddressIdentities, TheAddressesBesidesTheDomain) {
  struct Case {
    const char* domain;
    const char* ipv4;
    const char* ipv6;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"vpn.example.com", "203.0.113.30", "", {"203.0.113.30"}},
      {"vpn.example.com", "203.0.113.30", "2001:db8::30", {"203.0.113.30", "2001:db8::30"}},
      // A server named by its address already answers to it.
      {"203.0.113.30", "203.0.113.30", "", {}},
      {"2001:db8::30", "203.0.113.30", "2001:db8::30", {"203.0.113.30"}},
      // Neither an empty nor a hand-edited value becomes an identity.
      {"vpn.example.com", "", "", {}},
      {"vpn.example.com", "%any", "not-an-address", {}},
  };
  for (const Case& c : cases) {
    Ikev2Conf record;
    record.ServerDomain = c.domain;
    record.ServerIP = c.ipv4;
    record.ServerIPv6 = c.ipv6;
    // The rows share one test, so the message prints the inputs to show which one failed.
    EXPECT_EQ(ServerAddressIdentities(record), c.addresses) << c.domain << " " << c.ipv4 << " " << c.ipv6;
  }
}

TEST(IpsecSecretsText, EnabledClientsOfIKEv2NetworksWithEscapedPasswords) {
  Network nw = IkeNetwork();
  // A quote and a backslash each get a backslash in front, so a"b\c is written as a\"b\\c.
  nw.Clients["c1"] = IkeClient("c1", "u1", "10.8.0.5", "enable", R"(a"b\c)");
  nw.Clients["c2"] = IkeClient("c2", "u2", "10.8.0.6", "disable");
  // A line break in a password leaves the client out, just as one in a user name does in the
  // connections.
  nw.Clients["c3"] = IkeClient("c3", "u3", "10.8.0.7", "enable", "line\nbreak");
  Network off = IkeNetwork();
  off.Name = NetworkName::FromText("off");
  // The client d1 is itself enabled, so its absence below is due to its network.
  off.IKEv2->Enabled = false;
  off.Clients["d1"] = IkeClient("d1", "d1", "10.9.0.5");
  // ElementsAre allows no further lines, which proves u2, u3 and d1 absent. The key line is there
  // once for both networks, and the last "" is what follows the final line break.
  EXPECT_THAT(Lines(IpsecSecretsText({nw, off})),
              ElementsAre(": RSA \"server-key.pem\"", R"(u1 : EAP "a\"b\\c")", ""));
}

}  // namespace
}  // namespace corvatel
