// The read-outs of a client against fake host programs: the configuration
// text in its variants, the IKEv2 profile, the peer line of a `wg` dump,
// the client's mark rules of a netfilter listing and its traffic classes of
// a tc listing. Real tools and the QR code's decoding:
// tests/host/operations/client_readouts_test.cpp.
#include "corvatel/networks/clients.h"

#include <openssl/evp.h>

#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/pem.h"
#include "base/qr_png.h"
#include "base/strings.h"
#include "corvatel/networks/networks.h"
#include "corvatel/shaping/traffic_control.h"
#include "corvatel/wireguard/wireguard_settings.h"
#include "support/pem_fixtures.h"
#include "support/recording_runner.h"
#include "support/sample_network.h"
#include "unit/networks/networks_fixture.h"

namespace corvatel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::kPrivateKey;
using testing::kPublicKey;
using testing::NetworksTest;
using testing::RecordingRunner;
namespace pem = testing::pem;

// Has the 44 characters of a WireGuard key in base64: one letter, 42 more and the closing '='.
const std::string kServerKey = "S" + std::string(42, 'B') + "=";

Network Office() {
  Network nw = testing::WireGuardNetwork("office", "wg51820");
  nw.DNS1 = HostAddress::FromText("10.8.0.1");
  nw.WireGuard->ListenPort = Port::FromText("51820");
  nw.WireGuard->PublicKey = kServerKey;
  return nw;
}

Network OfficeWithIPv6() {
  Network nw = Office();
  nw.IPv6 = true;
  nw.AddressIPv6 = Cidr::FromText("fd00:8::1/64");
  nw.DNS2 = HostAddress::FromText("10.8.0.2");
  nw.DNS1IPv6 = HostAddress::FromText("fd00:8::53");
  return nw;
}

// Has an IPv6 address even for the IPv4 office, whose text must leave it out. Mark 5 is the number
// the later tests look for: 0x8005 and 0x5 in the firewall, 1:5, 1:8005 and 1:4005 as traffic
// classes.
Client Laptop() {
  Client client;
  client.Name = ClientName::FromText("laptop");
  client.Username = "u_laptop";
  client.NetworkName = NetworkName::FromText("office");
  client.IPv4 = HostAddress::FromText("10.8.0.5");
  client.IPv6 = HostAddress::FromText("fd00:8::5");
  client.Mangle = TrafficMark::FromText("5");
  client.Status = ClientStatus::Enabled();
  client.WireGuard = ClientWireGuard{kPrivateKey, kPublicKey};
  return client;
}

WireGuardSettings Settings(int64_t mtu, int64_t keepAlive, std::string allowedIPs = "") {
  WireGuardSettings settings;
  settings.MTU = mtu;
  settings.KeepAlive = keepAlive;
  settings.AllowedIPs = std::move(allowedIPs);
  return settings;
}

TEST(WireGuardConfigTextTest, IndentedTextOfAnIPv4Network) {
  // The false asks for indented lines. The line between the sections holds a lone tab, and the
  // text ends without a line break.
  EXPECT_EQ(WireGuardConfigText(Laptop(), Office(), Settings(1420, 25), "vpn.example.org", false),
            "[Interface]\n"
            "\tAddress = 10.8.0.5/24\n"
            "\tDNS = 10.8.0.1\n"
            "\tMTU = 1420\n"
            "\tPrivateKey = " + kPrivateKey + "\n"
            "\t\n"
            "[Peer]\n"
            "\tPersistentKeepalive = 25\n"
            "\tEndpoint = vpn.example.org:51820\n"
            "\tPublicKey = " + kServerKey + "\n"
            "\tAllowedIPs = 0.0.0.0/0");
}

TEST(WireGuardConfigTextTest, WithoutTabsOnlyTheLineBetweenTheSectionsHoldsOne) {
  const std::string text =
      WireGuardConfigText(Laptop(), Office(), Settings(1420, 25), "203.0.113.7", true);
  EXPECT_EQ(text,
            "[Interface]\n"
            "Address = 10.8.0.5/24\n"
            "DNS = 10.8.0.1\n"
            "MTU = 1420\n"
            "PrivateKey = " + kPrivateKey + "\n"
            "\t\n"
            "[Peer]\n"
            "PersistentKeepalive = 25\n"
            "Endpoint = 203.0.113.7:51820\n"
            "PublicKey = " + kServerKey + "\n"
            "AllowedIPs = 0.0.0.0/0");
}

TEST(WireGuardConfigTextTest, IPv6NetworkWithRoutesAllowsItsPrefixesAndTheRoutes) {
  Network nw = OfficeWithIPv6();
  nw.Routes = {{"192.168.10.0/24", "lab"}, {"172.16.0.0/12", "branch"}};
  const std::string text = WireGuardConfigText(Laptop(), nw, Settings(1420, 25, "10.0.0.0/8"),
                                               "vpn.example.org", false);
  EXPECT_THAT(text, HasSubstr("\tAddress = 10.8.0.5/24,fd00:8::5/64\n"));
  EXPECT_THAT(text, HasSubstr("\tDNS = 10.8.0.1,10.8.0.2,fd00:8::53\n"));
  EXPECT_THAT(text, ::testing::EndsWith(
                        "\tAllowedIPs = 10.8.0.0/24, fd00:8::/64, 192.168.10.0/24, 172.16.0.0/12"));
}

TEST(WireGuardConfigTextTest, ValuesTheNetworkLeavesUnsetComeFromTheSettings) {
  struct Case {
    const char* label;
    bool ipv6;
    // Zero means unset, for the network and for the settings alike. The network's value goes
    // first, then the settings'; with both at zero the line is left out of the text.
    int64_t networkMTU, settingsMTU, networkKeepAlive, settingsKeepAlive;
    const char* networkAllowed;
    const char* settingsAllowed;
    std::vector<std::string> expected;  // lines that must be there
    std::vector<std::string> absent;    // line starts that must not
  };
  const Case cases[] = {
      {"zero everywhere", false, 0, 0, 0, 0, "", "", {"\tAllowedIPs = 0.0.0.0/0"},
       {"\tMTU", "\tPersistentKeepalive"}},
      {"network wins", false, 1380, 1420, 15, 25, "10.0.0.0/8", "192.168.0.0/16",
       {"\tMTU = 1380", "\tPersistentKeepalive = 15", "\tAllowedIPs = 10.0.0.0/8"}, {}},
      {"settings fill in", false, 0, 1420, 0, 25, "", "192.168.0.0/16",
       {"\tMTU = 1420", "\tPersistentKeepalive = 25", "\tAllowedIPs = 192.168.0.0/16"}, {}},
      {"everything on IPv6", true, 0, 1420, 0, 25, "", "", {"\tAllowedIPs = 0.0.0.0/0, ::/0"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Network nw = c.ipv6 ? OfficeWithIPv6() : Office();
    nw.WireGuard->MTU = c.networkMTU;
    nw.WireGuard->KeepAlive = c.networkKeepAlive;
    nw.WireGuard->AllowedIPs = c.networkAllowed;
    const std::string text = WireGuardConfigText(
        Laptop(), nw, Settings(c.settingsMTU, c.settingsKeepAlive, c.settingsAllowed), "h", false);
    // Split so that whole lines are compared: "MTU = 1380" cannot pass as part of a longer value.
    std::vector<std::string> lines = SplitString(text, '\n');
    for (const std::string& line : c.expected) EXPECT_THAT(lines, ::testing::Contains(line));
    for (const std::string& start : c.absent) EXPECT_THAT(text, Not(HasSubstr(start)));
  }
}

// The profile is JSON whatever its values hold, and carries the CA as it
// was read: a value cannot end its string, and text pasted around the
// certificate's PEM block fails the profile instead of reaching the device.
TEST(IKEv2ProfileTextTest, ProfileIsJsonWithTheParsedCertificate) {
  const Result<std::string> cert = CertificateDerBase64(pem::kCa1Cert);
  ASSERT_TRUE(cert);
  // Pasted in as it is, this would close the string and add an "addr" member. Written as JSON it
  // stays one value, both as the name and as the remote id.
  const std::string hostile = "vpn.example.org\",\n\"addr\": \"attacker.example";
  const Result<std::string> text = IKEv2ProfileText("0f0e-id", hostile, "203.0.113.7", pem::kCa1Cert, "u_laptop");
  ASSERT_TRUE(text) << text.error().message;
  const Json profile = Json::parse(*text);
  const Json expected = {
      {"uuid", "0f0e-id"},
      {"name", hostile},
      {"type", "ikev2-eap"},
      {"remote", {{"addr", "203.0.113.7"}, {"id", hostile}, {"cert", *cert}}},
      {"local", {{"eap_id", "u_laptop"}}},
  };
  EXPECT_EQ(profile, expected) << *text;

  // Text after the block, a second certificate after the first, and a block whose body is not a
  // certificate. Each makes the whole profile fail; the extra part is not just dropped.
  const std::string certs[] = {
      std::string(pem::kCa1Cert) + "\",\n\"addr\": \"attacker.example",
      std::string(pem::kCa1Cert) + pem::kCa2Cert,
      "-----BEGIN CERTIFICATE-----\nMIIBabc\nDEFghi==\n-----END CERTIFICATE-----\n",
  };
  for (const std::string& caCert : certs) {
    EXPECT_FALSE(IKEv2ProfileText("0f0e-id", "vpn.example.org", "203.0.113.7", caCert, "u_laptop")) << caCert;
  }
  // An empty CA is no failure: the profile is made with an empty cert.
  const Result<std::string> none = IKEv2ProfileText("0f0e-id", "vpn.example.org", "203.0.113.7", "", "u_laptop");
  ASSERT_TRUE(none);
  EXPECT_EQ(Json::parse(*none)["remote"]["cert"], "");
}

// 2331 bytes is what the largest symbol holds at level M in byte mode.
TEST(QrCodePngTest, TextBeyondTheLargestSymbolHasNoImage) {
  EXPECT_TRUE(QrCodePng(std::string(2331, 'x'), 500));
  EXPECT_FALSE(QrCodePng(std::string(2332, 'x'), 500));
  EXPECT_FALSE(QrCodePng("", 500));
}

class ClientReadoutsTest : public NetworksTest {
 protected:
  // A runner on which only `installed` are found, used by Host() from now
  // on; it lives as long as the test, past TearDown's last host call.
  RecordingRunner& HostWith(std::set<std::string> installed) {
    // A second call replaces the host's runner but keeps the earlier one, so references to it stay
    // valid.
    RecordingRunner& runner = runners_.emplace_back(std::move(installed));
    SetHostRunner(&runner);
    return runner;
  }

  // Answers per program; a program not named exits 0 with no output.
  static RecordingRunner::Answer ByProgram(std::map<std::string, ProcessResult> answers) {
    // The map is captured by copy, because the answer is called after this function has returned.
    return [answers](const testing::RecordedRun& run) {
      auto it = answers.find(run.program);
      return it == answers.end() ? RecordingRunner::Succeeded("") : it->second;
    };
  }

 private:
  // A list, since a growing vector would move the runners while the host still points at one.
  std::list<RecordingRunner> runners_;
};

TEST_F(ClientReadoutsTest, ConfigTextIsEmptyWithoutNetworkWireGuardOrKeys) {
  Network off = Office();
  // The network exists but its WireGuard is off, so there is no configuration, no QR code and no
  // peer to ask for.
  off.WireGuard->Enabled = false;
  Store(off);
  Client ofOff = Laptop();
  EXPECT_EQ(ofOff.GetConfigText(), "");
  EXPECT_EQ(ofOff.GetConfigQR(), "");
  for (const auto& [key, value] : ofOff.GetWgDump()) EXPECT_EQ(value, "error") << key;

  Store(Office());
  Client keyless = Laptop();
  keyless.WireGuard.reset();
  EXPECT_EQ(keyless.GetConfigText(), "");

  Client orphan = Laptop();
  // No network of this name is stored, which puts an error in the log besides giving the empty
  // text.
  orphan.NetworkName = NetworkName::FromText("gone");
  EXPECT_EQ(orphan.GetConfigText(), "");
  EXPECT_THAT(LogText(), HasSubstr("ERROR: Unable to find network: gone (config generation)"));
}

TEST_F(ClientReadoutsTest, ConfigTextOfAStoredClientUsesTheNetworksDomain) {
  Network nw = Office();
  nw.VPNDomain = "office.example.org";
  Store(nw);
  EXPECT_THAT(Laptop().GetConfigText(), HasSubstr("\tEndpoint = office.example.org:51820\n"));

  const std::string qr = Laptop().GetConfigQR();
  // Base64 turns 4 characters into 3 bytes, so a buffer as long as the text has room to spare.
  std::string png(qr.size(), '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                                      reinterpret_cast<const unsigned char*>(qr.data()),
                                      static_cast<int>(qr.size()));
  // EVP_DecodeBlock gives -1 on text that is not base64, which fails here. The 24 bytes are the
  // signature's 8, the 8 of the first chunk's length and type, and 8 for width and height, each of
  // them 0x01f4, or 500.
  ASSERT_GT(decoded, 24);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // IHDR: width and height, big-endian, from byte 16.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x01\xf4\0\0\x01\xf4", 8));
}

TEST_F(ClientReadoutsTest, WgDumpTakesThePeerLineOfTheClientsPublicKey) {
  Store(Office());
  RecordingRunner& runner = HostWith({"wg"});
  // The first line is the interface itself: private key, public key, port and mark. A foreign peer
  // stands before the client's, so the client's line has to be found by its public key and not by
  // position.
  const std::string dump =
      kPrivateKey + "\t" + kServerKey + "\t51820\toff\n" +
      "Qother" + std::string(38, 'C') + "=\t(none)\t198.51.100.9:4000\t10.8.0.9/32\t1700000000\t"
      "10\t20\t25\n" +
      kPublicKey + "\t(none)\t(none)\t10.8.0.5/32\t0\t0\t0\toff\n";
  runner.SetAnswer(ByProgram({{"wg", RecordingRunner::Succeeded(dump)}}));

  // Of a peer's eight columns, the public key and the preshared key are not handed on. The others
  // stay as `wg` prints them, so a peer without a handshake has "0" and one without an endpoint
  // "(none)".
  EXPECT_EQ(Laptop().GetWgDump(), (std::map<std::string, std::string>{
                                      {"endpoint", "(none)"},
                                      {"allowed_ips", "10.8.0.5/32"},
                                      {"latest_handshake", "0"},
                                      {"transfer_rx", "0"},
                                      {"transfer_tx", "0"},
                                      {"keepalive", "off"},
                                  }));
  ASSERT_EQ(runner.Runs().size(), 1u);
  EXPECT_THAT(runner.Runs()[0].args, ElementsAre("show", "wg51820", "dump"));

  Client stranger = Laptop();
  // A key found in no line of a successful dump gives the same "error" values as a network with
  // WireGuard off.
  stranger.WireGuard->PublicKey = "Z" + std::string(42, 'Z') + "=";
  for (const auto& [key, value] : stranger.GetWgDump()) EXPECT_EQ(value, "error") << key;
}

// `iptables -nxvL` prints an options column; ip6tables prints it or not,
// depending on its version.
const char kMangleListing[] =
    "Chain ZVM_office (1 references)\n"
    "    pkts      bytes target     prot opt in     out     source               destination\n"
    "      12     3400 MARK       0    --  *      *       0.0.0.0/0            10.8.0.5             "
    "/* auto_mangle_dst_laptop */ MARK set 0x8005\n"
    "       7      900 MARK       0    --  *      *       10.8.0.5             0.0.0.0/0            "
    "/* auto_mangle_src_laptop */ MARK set 0x5\n"
    "       1       60 MARK       0    --  *      *       0.0.0.0/0            10.8.0.6             "
    "/* auto_mangle_dst_laptop2 */ MARK set 0x8006\n"
    "       0        0 ACCEPT     0    --  *      *       0.0.0.0/0            0.0.0.0/0            "
    "/* laptop */\n";
// Here the options column is missing, so the source is the seventh column and not the eighth. In
// both listings 0x8000 stands for traffic to the client and 0x4000 for IPv6: mark 5 becomes 0x8005
// towards laptop, and 0xc005 when that traffic is IPv6.
const char kMangleListingIPv6[] =
    "Chain ZVM_office (1 references)\n"
    "    pkts      bytes target     prot opt in     out     source               destination\n"
    "       3      240 MARK       all      *      *       ::/0                 fd00:8::5            "
    "/* auto_mangle_dst_ipv6_laptop */ MARK set 0xc005\n"
    "       2      160 MARK       all      *      *       fd00:8::6            ::/0                 "
    "/* auto_mangle_src_ipv6_laptop2 */ MARK set 0x4006\n";

TEST_F(ClientReadoutsTest, MangleRulesOfTheClientOnlyNotOfANameThatStartsAlike) {
  RecordingRunner& runner = HostWith({"iptables"});
  runner.SetAnswer(ByProgram({{"iptables", RecordingRunner::Succeeded(kMangleListing)}}));

  // The tag auto_mangle_dst_laptop is also the start of auto_mangle_dst_laptop2, and the last
  // rule's comment holds the bare name, so a tag must match as a whole.
  EXPECT_EQ(filterMangleOutput("/fake/bin/iptables", "ZVM_office",
                               {"auto_mangle_dst_laptop", "auto_mangle_src_laptop"}),
            "0.0.0.0/0 -> 10.8.0.5 MARK 0x8005 Pkt:12 Bytes:3400\n"
            "10.8.0.5 -> 0.0.0.0/0 MARK 0x5 Pkt:7 Bytes:900\n");
  EXPECT_EQ(filterMangleOutput("/fake/bin/iptables", "ZVM_office", {"auto_mangle_dst_laptop2"}),
            "0.0.0.0/0 -> 10.8.0.6 MARK 0x8006 Pkt:1 Bytes:60\n");
  EXPECT_THAT(runner.Runs()[0].args, ElementsAre("-nxvL", "ZVM_office", "-t", "mangle"));

  runner.SetAnswer([](const testing::RecordedRun&) {
    // A listing that fails gives an empty text here, while a missing program makes
    // GetFirewallMangle answer "error".
    return RecordingRunner::Failed(1, "iptables: No chain/target/match by that name.\n");
  });
  EXPECT_EQ(filterMangleOutput("/fake/bin/iptables", "ZVM_office", {"auto_mangle_dst_laptop"}), "");
}

TEST_F(ClientReadoutsTest, MangleRulesOfAnIPv6NetworkFollowTheIPv4Ones) {
  Store(OfficeWithIPv6());
  RecordingRunner& runner = HostWith({"iptables", "ip6tables"});
  runner.SetAnswer(ByProgram({{"iptables", RecordingRunner::Succeeded(kMangleListing)},
                              {"ip6tables", RecordingRunner::Succeeded(kMangleListingIPv6)}}));

  // An empty line parts the IPv4 rules from the IPv6 ones. The rules of laptop2 are left out of
  // both.
  EXPECT_EQ(Laptop().GetFirewallMangle(),
            "0.0.0.0/0 -> 10.8.0.5 MARK 0x8005 Pkt:12 Bytes:3400\n"
            "10.8.0.5 -> 0.0.0.0/0 MARK 0x5 Pkt:7 Bytes:900\n"
            "\n"
            "::/0 -> fd00:8::5 MARK 0xc005 Pkt:3 Bytes:240\n");
  // The rules of mark 5 stand in the chain of the first block of marks.
  for (const auto& run : runner.Runs()) {
    EXPECT_THAT(run.args, ElementsAre("-nxvL", "ZVM0_office", "-t", "mangle")) << run.program;
  }

  HostWith({});
  EXPECT_EQ(Laptop().GetFirewallMangle(), "error");
  EXPECT_THAT(LogText(), HasSubstr("ERROR: Package not found: iptables"));
}

// The six lines that stand for one class in a `tc -s class show` listing, the last of them empty.
std::string ClassLines(const std::string& id, const std::string& rate) {
  return "class htb " + id + " root prio 0 rate " + rate + " ceil " + rate +
         " burst 1600b cburst 1600b \n"
         " Sent 0 bytes 0 pkt (dropped 0, overlimits 0 requeues 0) \n"
         " backlog 0b 0p requeues 0\n"
         " lended: 0 borrowed: 0 giants: 0\n"
         " tokens: 20000 ctokens: 20000\n"
         "\n";
}

TEST_F(ClientReadoutsTest, TrafficClassesOfTheClientOnTheDevicesThatCarryThem) {
  Store(OfficeWithIPv6());
  RecordingRunner& runner = HostWith({"tc", "ip"});
  runner.SetAnswer([](const testing::RecordedRun& run) {
    // Only IPv4 has a default route, over eth0, and the IPv6 question gets an empty answer. So
    // eth0 is the outer device, on which the test expects classes 1:5 and 1:4005.
    if (run.program == "ip") {
      return RecordingRunner::Succeeded(run.args[0] == "-6" ? "" : "default via 192.0.2.1 dev eth0\n");
    }
    const std::string& dev = run.args.back();
    // 1:50 starts like 1:5, so an id must match as a whole. On the other device 1:8050 stands
    // first, so the place in the listing cannot decide either.
    if (dev == "eth0") {
      return RecordingRunner::Succeeded(ClassLines("1:5", "10Mbit") + ClassLines("1:50", "5Mbit") +
                                        ClassLines("1:4005", "10Mbit"));
    }
    return RecordingRunner::Succeeded(ClassLines("1:8050", "5Mbit") + ClassLines("1:8005", "20Mbit"));
  });
  // Comes after the answers are set, so that its host calls meet the fake default route, and
  // before the listing, which needs eth0.
  TC.GetIpInterfaces();

  const std::string listing = Laptop().GetTcClass();

  auto block = [](const std::string& dev, const std::string& id, const std::string& rate) {
    const std::string lines = ClassLines(id, rate);
    // Finds the third line break: the innermost call gives the first, and each further search
    // starts one past the last hit. Kept are the class, Sent and backlog lines, without the lended
    // and tokens lines, and one empty line is added.
    size_t third = lines.find('\n', lines.find('\n', lines.find('\n') + 1) + 1);
    return dev + " --> " + lines.substr(0, third + 1) + "\n";
  };
  // The order is fixed: 1:5 on eth0, 1:8005 on wg51820, then the IPv6 class 1:4005 on eth0 again.
  EXPECT_EQ(listing, block("eth0", "1:5", "10Mbit") + block("wg51820", "1:8005", "20Mbit") +
                         block("eth0", "1:4005", "10Mbit"));
  // Each device is asked once, however many classes it carries.
  std::vector<std::vector<std::string>> tcRuns;
  // The same runner also recorded the `ip` runs, which do not count here.
  for (const auto& run : runner.Runs()) {
    if (run.program == "tc") tcRuns.push_back(run.args);
  }
  EXPECT_THAT(tcRuns, ElementsAre(ElementsAre("-s", "class", "show", "dev", "eth0"),
                                  ElementsAre("-s", "class", "show", "dev", "wg51820")));

  // A host that has `ip` but no `tc`, so the error is due to `tc` alone.
  HostWith({"ip"});
  TC.GetIpInterfaces();
  EXPECT_EQ(Laptop().GetTcClass(), "error");
}

// The identifiers below are name-based UUIDs (version 5) over the panel's
// namespace and "<server domain>\n<client name>" (no server domain here), as
// Python's uuid.uuid5 computes them: the app replaces a connection imported
// again only under the same uuid.
TEST_F(ClientReadoutsTest, IKEv2ProfileIdentifierIsTheSameForEveryDownloadOfOneClient) {
  Network nw = Office();
  nw.VPNDomain = "office.example.org";
  Store(nw);
  // uuidgen is installed so that a call to it would be recorded; the empty list of runs at the end
  // shows that there was none.
  RecordingRunner& runner = HostWith({"uuidgen"});
  struct Case {
    const char* client;
    const char* uuid;
  };
  const Case cases[] = {
      {"laptop", "baa893c2-32ff-5046-99a1-31f3dc70ae9a"},
      {"phone", "dc2c7395-f351-52ab-9a01-bee744a03465"},
  };
  for (const Case& c : cases) {
    Client client = Laptop();
    // Only the name differs between the two clients, and that is enough to change the identifier.
    client.Name = ClientName::FromText(c.client);
    EXPECT_EQ(Json::parse(client.GetIKEv2Profile().value())["uuid"], c.uuid) << c.client;
    EXPECT_EQ(Json::parse(client.GetIKEv2Profile().value())["uuid"], c.uuid) << c.client << ", downloaded again";
  }
  const Json profile = Json::parse(Laptop().GetIKEv2Profile().value());
  EXPECT_EQ(profile["remote"]["addr"], "office.example.org");
  EXPECT_EQ(profile["local"]["eap_id"], "u_laptop");
  EXPECT_TRUE(runner.Runs().empty()) << "no host program makes the identifier";
}

}  // namespace
}  // namespace corvatel
