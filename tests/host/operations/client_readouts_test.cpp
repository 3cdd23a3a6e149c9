// The read-outs of a client against the real tools of the sandbox host: the
// peer line of `wg` on a wireguard-go link, the mark rules in the listings
// of iptables and ip6tables as this host's versions print them, the classes
// of `tc`, and the QR code read back by zbarimg.
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "config/config.h"
#include "corvatel/operations/client_operations.h"
#include "corvatel/networks/clients.h"
#include "corvatel/startup/loader.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/networks/networks.h"
#include "corvatel/system/status.h"
#include "corvatel/shaping/traffic_control.h"
#include "host/links.h"
#include "host/office_client.h"
#include "support/said.h"
#include "support/scoped_settings.h"
#include "support/qr_reading.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::AddUplink;
using testing::ReadQrImage;
using testing::Shell;

class ClientReadoutsHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.UseSandboxPanel(dir_.path());
    // A public-looking address on the default route's link: the network's
    // upstream and the address its clients are sent to.
    AddUplink("cvr0", "203.0.113.9/24", "203.0.113.1");
    loadAndCommit();  // a fresh data folder: WireGuard on, no networks
    ASSERT_EQ(PanelStatus.Status(), kStatusOK);

    Network office;
    office.Name = NetworkName::FromText("office");
    office.Address = Cidr::FromText("10.8.0.0/24");
    office.Upstream = "203.0.113.9";
    office.IPv6 = true;
    office.AddressIPv6 = Cidr::FromText("fd00:8::1/64");
    office.WireGuard.emplace();
    office.WireGuard->Enabled = true;
    ASSERT_EQ(Said(NetworkAdd(office)), "success");
    laptop_ = Added("laptop", "10.8.0.2");
    Added("laptop2", "10.8.0.3");
  }

  void TearDown() override {
    WaitForNetworkTasks();
    testing::ClearVpnKernelState();
    Shell("ip link del cvr0");
    std::filesystem::remove_all(dir_.path() / "data");
    SNetworks.Read();
    TC.GetIpInterfaces();
  }

  static Client Added(const std::string& name, const std::string& ip) {
    Client client = testing::OfficeClient(name, ip);
    client.BDownload = Bandwidth::FromText("20");
    client.BUpload = Bandwidth::FromText("10");
    EXPECT_EQ(Said(ClientAdd(client)), "success") << name;
    return client;
  }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
  Client laptop_;
};

// laptop2's rules and classes sit next to laptop's and are never shown for
// it.
TEST_F(ClientReadoutsHostTest, PeerLineMarkRulesAndClassesOfTheLiveClient) {
  std::map<std::string, std::string> dump = laptop_.GetWgDump();
  EXPECT_EQ(dump["endpoint"], "(none)");
  EXPECT_EQ(dump["allowed_ips"], "10.8.0.2/32," + laptop_.IPv6.Text() + "/128");
  EXPECT_EQ(dump["latest_handshake"], "0");
  EXPECT_EQ(dump["transfer_rx"], "0");
  EXPECT_EQ(dump["transfer_tx"], "0");
  EXPECT_NE(dump["keepalive"], "error");

  const std::string m = laptop_.Mangle.Text();
  auto hex = [](int64_t offset, const std::string& mark) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(offset + std::stoll(mark)));
    return std::string(text);
  };
  EXPECT_EQ(laptop_.GetFirewallMangle(),
            "0.0.0.0/0 -> 10.8.0.2 MARK " + hex(kDownloadIPv4MarkOffset, m) + " Pkt:0 Bytes:0\n" +
                "10.8.0.2 -> 0.0.0.0/0 MARK " + hex(kUploadIPv4MarkOffset, m) + " Pkt:0 Bytes:0\n" +
                "\n" +
                "::/0 -> " + laptop_.IPv6.Text() + " MARK " + hex(kDownloadIPv6MarkOffset, m) +
                " Pkt:0 Bytes:0\n" +
                laptop_.IPv6.Text() + " -> ::/0 MARK " + hex(kUploadIPv6MarkOffset, m) + " Pkt:0 Bytes:0\n");

  const std::string classes = laptop_.GetTcClass();
  EXPECT_THAT(classes, StartsWith("cvr0 --> class htb 1:" + m + " "));
  EXPECT_THAT(classes, HasSubstr("\nwg51820 --> class htb 1:800" + m + " "));
  EXPECT_THAT(classes, HasSubstr(" Sent 0 bytes 0 pkt"));
  // Two IPv4 and two IPv6 classes, each a block of three lines and an
  // empty one.
  EXPECT_EQ(SplitString(classes, '\n').size(), 4u * 4u + 1u);
}

TEST_F(ClientReadoutsHostTest, QRCodeReadsBackAsTheConfigurationText) {
  const std::string text = laptop_.GetConfigText();
  ASSERT_THAT(text, HasSubstr("\tEndpoint = 203.0.113.9:51820\n"));
  const std::string qr = laptop_.GetConfigQR();
  std::string png(qr.size(), '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                               reinterpret_cast<const unsigned char*>(qr.data()),
                               static_cast<int>(qr.size()));
  ASSERT_GT(length, 0);
  // EVP_DecodeBlock counts the padding's zero bytes too; a PNG ignores
  // bytes after its end chunk.
  png.resize(length);
  const std::filesystem::path file = dir_.path() / "config.png";
  std::ofstream(file, std::ios::binary) << png;
  EXPECT_EQ(ReadQrImage(file.string()), text);
}

}  // namespace
}  // namespace corvatel
