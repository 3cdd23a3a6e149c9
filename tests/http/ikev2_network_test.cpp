// The IKEv2 side of a network over the real binary: the strongSwan files of
// a network with two clients, written as clients and routes change, and
// charon started with the network's connections (this kernel has no ESP:
// that the daemon loads the connections is the check, no tunnel carries
// traffic).
#include <chrono>
#include <functional>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "http/ikev2_panel.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kOfficeFile[] = "/etc/ipsec.d/corvatel/ipsec.office.conf";

class Ikev2NetworkTest : public Ikev2PanelTest {
 protected:
  // POSTs `body` and waits until `done` holds. A network or client sets up
  // chains and services before it answers, which on a busy host can outlast
  // the client's 30-second wait: a missing answer is then no failure, the
  // state on the host decides.
  void Change(const std::string& target, const Json& body, const std::function<bool()>& done) {
    ApiAnswer answer = Post(target, keeper_, body);
    if (answer.status != 0) {
      ASSERT_EQ(answer.status, 200) << target << " " << answer.raw;
    }
    for (int i = 0; i < 240 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(done()) << target;
  }

  static std::function<bool()> OfficeFileHolds(const std::string& text) {
    return [text] { return Contains(FileText(kOfficeFile), text); };
  }
};

TEST_F(Ikev2NetworkTest, NetworkWithTwoClientsGetsItsFilesAndCharonLoadsItsConnections) {
  ExpectRefusal(Post("/network", keeper_, {{"name", "office"}, {"address", "10.8.0.0/24"}, {"ikev2", {{"enabled", true}}}}),
                "IKEv2 module is not enabled");
  GenerateCa();
  GenerateServer();
  Change("/network",
         {{"name", "office"},
          {"address", "10.8.0.0/24"},
          {"dns_1", "10.8.0.1"},
          {"dns_2", ""},
          {"ikev2", {{"enabled", true}, {"dpddelay", 30}}}},
         [] { return FileExists(kOfficeFile); });
  EXPECT_EQ(FileText(kOfficeFile), "");

  Change("/client",
         {{"network_name", "office"}, {"name", "c1"}, {"username", "u1"}, {"password", R"(p"w\1)"}, {"ipv4", "10.8.0.5"}},
         OfficeFileHolds("conn ikev2-c1\n"));
  Change("/client",
         {{"network_name", "office"}, {"name", "c2"}, {"username", "u2"}, {"password", "secret2"}, {"ipv4", "10.8.0.6"},
          {"status", "disable"}},
         OfficeFileHolds("conn ikev2-c2\n"));
  // Each client answers also to the server's address as its identity.
  const std::string c1 =
      "conn ikev2-c1\n\tauto=add\n\teap_identity=u1\n\tdpddelay=30\n\tleftsourceip=10.8.0.253\n"
      "\trightsourceip=10.8.0.5\n\trightdns=10.8.0.1\n\n"
      "conn ikev2-c1.ipv4\n\talso=ikev2-c1\n\tleftid=" +
      std::string(kPublicAddress) + "\n\n";
  const std::string c2 =
      "conn ikev2-c2\n\tauto=add\n\teap_identity=u2\n\tdpddelay=30\n\tleftsourceip=10.8.0.253\n"
      "\trightsourceip=10.8.0.6\n\trightdns=10.8.0.1\n\n"
      "conn ikev2-c2.ipv4\n\talso=ikev2-c2\n\tleftid=" +
      std::string(kPublicAddress) + "\n\n";
  EXPECT_EQ(FileText(kOfficeFile), c1 + c2);
  // The disabled client keeps its connection but cannot log in.
  EXPECT_EQ(FileText("/etc/ipsec.secrets"), ": RSA \"server-key.pem\"\nu1 : EAP \"p\\\"w\\\\1\"\n");
  EXPECT_EQ(Trimmed(Shell("stat -c %a /etc/ipsec.secrets")), "600");
  const std::vector<std::string> main_lines = SplitString(FileText("/etc/ipsec.conf"), '\n');
  ASSERT_EQ(main_lines.size(), 41u);
  EXPECT_EQ(main_lines[30], "\tleftid=vpn.example.com");

  // The route change rewrites the connection file at once.
  Change("/network/office/route", {{"destination", "192.168.50.0/24"}},
         OfficeFileHolds("\tleftsubnet=10.8.0.0/24,192.168.50.0/24\n"));

  std::string statusall;
  for (int i = 0; i < 100 && !Contains(statusall, "ikev2-c2.ipv4"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    statusall = Shell("ipsec statusall 2>&1");
  }
  EXPECT_THAT(statusall, HasSubstr("ikev2-c1:"));
  EXPECT_THAT(statusall, HasSubstr("ikev2-c2:"));
  EXPECT_THAT(statusall, HasSubstr("ikev2-c1.ipv4:"));
  EXPECT_THAT(statusall, HasSubstr("ikev2-c2.ipv4:"));
  EXPECT_THAT(statusall, HasSubstr("EAP_MSCHAPV2"));
  EXPECT_THAT(Get("/ikev2/info", watcher_).data()["pid_charon"].get<std::string>(), Not(""));

  ApiAnswer clients = Get("/ikev2/clients", watcher_);
  ASSERT_EQ(clients.status, 200);
  ASSERT_EQ(clients.data().size(), 2u);
  EXPECT_EQ(clients.data()[0]["name"], "c1");
  EXPECT_EQ(clients.data()[1]["status"], "disable");
  EXPECT_EQ(Get("/ikev2/online", watcher_).data(), Json::array());
  ApiAnswer drop = Delete("/ikev2/online/c1", keeper_);
  EXPECT_EQ(drop.status, 200);
  EXPECT_EQ(drop.data(), "success");

  // The profile names the server and carries the CA certificate.
  ApiAnswer profile = Get("/client/c1/ikev2/profile", keeper_);
  ASSERT_EQ(profile.status, 200) << profile.raw;
  const std::string text = profile.data().get<std::string>();
  EXPECT_THAT(text, HasSubstr("\"id\": \"vpn.example.com\""));
  const std::string cert = FileText("/etc/ipsec.d/cacerts/ca-cert.pem");
  EXPECT_THAT(text, HasSubstr(SplitString(cert, '\n')[1]));

  // Switching IKEv2 off the network removes its file and stops charon.
  ASSERT_EQ(Put("/network/office", keeper_, {{"ikev2", {{"enabled", false}}}}).status, 200);
  for (int i = 0; i < 240 && !Shell("pgrep -x charon").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(Shell("pgrep -x charon"), "");
  EXPECT_FALSE(FileExists(kOfficeFile));
  EXPECT_EQ(FileText("/etc/ipsec.secrets"), ": RSA \"server-key.pem\"\n");
  EXPECT_EQ(Get("/ikev2/clients", watcher_).data(), Json(nullptr));
}

// The IKEv2 gateways of the networks, on the host's loopback device under
// the panel's label, follow the networks: added with one, moved with its
// address, taken away with its IKEv2, its deletion or the service, and at
// the start a labelled address no network names any more goes.
TEST_F(Ikev2NetworkTest, GatewayAddressesOnTheHostFollowTheNetworks) {
  const auto gateways = [] {
    return Trimmed(Shell("ip -4 -o addr show dev lo label lo:corvatel | awk '{print $4}' | sort | tr '\\n' ' '"));
  };
  const auto holds = [&](const std::string& expected) { return [&, expected] { return gateways() == expected; }; };
  GenerateCa();
  GenerateServer();
  Change("/network", {{"name", "office"}, {"address", "10.8.0.0/24"}, {"ikev2", {{"enabled", true}}}},
         holds("10.8.0.253/32"));
  Change("/network",
         {{"name", "lab"}, {"address", "10.9.0.0/24"}, {"address_ikev2", "10.9.0.9"}, {"ikev2", {{"enabled", true}}}},
         holds("10.8.0.253/32 10.9.0.9/32"));

  ASSERT_EQ(Put("/network/lab", keeper_, {{"address_ikev2", "10.9.0.7"}}).status, 200);
  WaitForStatusOK(keeper_);
  EXPECT_EQ(gateways(), "10.8.0.253/32 10.9.0.7/32");
  ASSERT_EQ(Put("/network/lab", keeper_, {{"ikev2", {{"enabled", false}}}}).status, 200);
  WaitForStatusOK(keeper_);
  EXPECT_EQ(gateways(), "10.8.0.253/32");
  ASSERT_EQ(Put("/ikev2", keeper_, {{"enabled", false}}).status, 200);
  EXPECT_EQ(gateways(), "");
  ASSERT_EQ(Put("/ikev2", keeper_, {{"enabled", true}}).status, 200);
  EXPECT_EQ(gateways(), "10.8.0.253/32");
  ASSERT_EQ(Delete("/network/office", keeper_).status, 200);
  WaitForStatusOK(keeper_);
  EXPECT_EQ(gateways(), "");

  // A gateway left behind by a network deleted while the panel was down,
  // and an address of the host's own, at the next start.
  panel_.reset();
  Shell("ip addr add 10.7.0.253/32 dev lo label lo:corvatel; ip addr add 10.6.0.1/32 dev lo");
  StartPanel(panel_, keeper_);
  EXPECT_EQ(gateways(), "");
  EXPECT_THAT(Shell("ip -4 -o addr show dev lo"), HasSubstr("10.6.0.1/32"));
  Shell("ip addr del 10.6.0.1/32 dev lo");
}

}  // namespace
}  // namespace corvatel::testing
