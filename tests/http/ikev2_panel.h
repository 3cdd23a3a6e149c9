// The panel as the IKEv2 HTTP tests start it, and the certificate steps
// they share. The cast: "keeper" may do everything with IKEv2, networks and
// clients; "watcher" may only read the IKEv2 service. Keys are 2048-bit
// here (CORVATEL_IKEV2_RSA_BITS), the service's own default being 4096.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "http/api_caller.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing {

inline constexpr char kPublicAddress[] = "203.0.113.21";

inline std::string Trimmed(const std::string& text) { return std::string(TrimSpace(text)); }

// The connections charon has loaded, as `ipsec statusall` lists them.
inline std::string LoadedIkev2Connections() {
  return Shell("ipsec statusall 2>/dev/null | grep '^ *ikev2-' | sort");
}

inline std::string FileText(const std::string& path) {
  auto text = ReadWholeFile(path);
  return text ? *text : "";
}

class Ikev2PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CORVATEL_IKEV2_RSA_BITS", "2048", 1);
    PrepareHost({});
    AddPublicUplink(kPublicAddress);
    AddGroup("ikev2", {"ikev2:read", "ikev2:write", "ikev2:delete", "network:read", "network:write", "network:delete",
                       "client:read", "client:write", "client:delete", "system_config:read"});
    AddGroup("readers", {"ikev2:read"});
    AddUser({.username = "keeper", .groups = {"ikev2"}});
    AddUser({.username = "watcher", .groups = {"readers"}});
    keeper_ = AddToken("keeper");
    watcher_ = AddToken("watcher");
    StartPanel(panel_, keeper_);
  }

  void TearDown() override {
    panel_.reset();
    Shell("ipsec stop >/dev/null 2>&1");
    ClearVpnHostState();
  }

  void GenerateCa() {
    ApiAnswer ca = Put("/ikev2/generate_ca_rsa", keeper_,
                       {{"ca_common_name", "Test CA"}, {"ca_organization", "Corvatel Tests"}, {"ca_country_name", "DE"}});
    ASSERT_EQ(ca.status, 200) << ca.raw;
  }

  void GenerateServer() {
    ApiAnswer server = Put("/ikev2/generate_server_rsa", keeper_,
                           {{"server_domain", "vpn.example.com"},
                            {"server_ip", kPublicAddress},
                            {"server_common_name", "vpn.example.com"},
                            {"server_organization", "Corvatel Tests"}});
    ASSERT_EQ(server.status, 200) << server.raw;
  }

  // The service on with its CA and server certificate, and charon serving
  // the network "office" with its client c1.
  void ServeOffice() {
    ASSERT_NO_FATAL_FAILURE(GenerateCa());
    ASSERT_NO_FATAL_FAILURE(GenerateServer());
    ApiAnswer network =
        Post("/network", keeper_, {{"name", "office"}, {"address", "10.8.0.0/24"}, {"ikev2", {{"enabled", true}}}});
    ASSERT_EQ(network.status, 200) << network.raw;
    WaitForStatusOK(keeper_);
    ApiAnswer client = Post("/client", keeper_,
                            {{"network_name", "office"}, {"name", "c1"}, {"username", "u1"}, {"password", "secret11"},
                             {"ipv4", "10.8.0.5"}});
    ASSERT_EQ(client.status, 200) << client.raw;
    ASSERT_TRUE(OfficeConnectionLoaded()) << LoadedIkev2Connections();
  }

  // Whether charon lists c1's connection within 30 s.
  static bool OfficeConnectionLoaded() {
    for (int i = 0; i < 300; ++i) {
      if (Contains(LoadedIkev2Connections(), "ikev2-c1:")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static void ExpectRefusal(const ApiAnswer& answer, const std::string& message) {
    EXPECT_EQ(answer.status, 400) << answer.raw;
    EXPECT_EQ(answer.message(), message);
  }

  std::string keeper_;
  std::string watcher_;
  std::optional<RunningPanel> panel_;
};

}  // namespace corvatel::testing
