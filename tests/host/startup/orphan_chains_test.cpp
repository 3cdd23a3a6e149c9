// A start removes the chains a network delete cut short left behind (the
// panel's naming, no stored network) and nothing else: chains of other
// names stay, also those that only look like the panel's.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvatel/integrity/integrity.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/shaping/traffic_control.h"
#include "corvatel/startup/loader.h"
#include "corvatel/system/status.h"
#include "host/links.h"
#include "support/said.h"
#include "support/scoped_settings.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Shell;

class OrphanChainsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.UseSandboxPanel(dir_.path());
    testing::AddUplink("cvr0", "203.0.113.7/24", "203.0.113.1");
    loadAndCommit();
    ASSERT_EQ(PanelStatus.Status(), kStatusOK);
  }

  void TearDown() override {
    WaitForNetworkTasks();
    // Every start ends with an audit on a thread of its own, which logs
    // under the settings this test puts back.
    Integrity.Wait();
    testing::ClearVpnKernelState();
    Shell("ip link del cvr0");
    std::filesystem::remove_all(dir_.path() / "data");
    SNetworks.Read();
    TC.GetIpInterfaces();
  }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
};

TEST_F(OrphanChainsTest, AStartRemovesChainsNoNetworkOwnsAndKeepsForeignOnes) {
  Network office;
  office.Name = NetworkName::FromText("office");
  office.Address = Cidr::FromText("10.8.0.0/24");
  office.Upstream = "203.0.113.7";
  ASSERT_EQ(Said(NetworkAdd(office)), "success");
  // What a delete of "lab" cut short after its record went would leave,
  // hooked as the panel hooks its chains; and chains of other owners.
  Shell(
      "iptables -N ZV_lab && iptables -A FORWARD -j ZV_lab && iptables -A ZV_lab -j ACCEPT"
      " && iptables -t nat -N ZVN_lab && iptables -t nat -A POSTROUTING -j ZVN_lab"
      " && iptables -t nat -N ZVD_lab && iptables -t mangle -N ZVM_lab && iptables -t mangle -N ZVM12_lab"
      " && iptables -t mangle -A ZVM_lab -j ZVM12_lab && iptables -t mangle -A FORWARD -j ZVM_lab"
      " && ip6tables -t mangle -N ZVM_lab"
      " && iptables -N ZVX_other && iptables -N ZV_not.a.network && iptables -t nat -N ZV_wrongtable"
      " && iptables -t mangle -N ZVM99_x && iptables -t mangle -N ZVM01_x");

  loadAndCommit();

  const std::string saved = Shell("iptables-save; ip6tables-save");
  EXPECT_THAT(saved, Not(HasSubstr("_lab")));
  for (const char* kept : {":ZVX_other", ":ZV_not.a.network", ":ZV_wrongtable", ":ZVM99_x", ":ZVM01_x", ":ZV_office",
                           ":ZVN_office", ":ZVM_office"}) {
    EXPECT_THAT(saved, HasSubstr(kept));
  }
  EXPECT_THAT(saved, HasSubstr("-A FORWARD -j ZV_office"));
}

}  // namespace
}  // namespace corvatel
