// Names the panel derives from record names (the network's chains) meet
// other records' names: each row adds two records whose derived names
// would be one, through the real binary, and reads the kernel back with
// iptables-save.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "http/api_caller.h"
#include "http/damaged_records.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kPublicAddress[] = "203.0.113.7";

class DerivedNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    AddGroup("networks", {"network:read", "network:write", "network:delete", "client:read", "client:write",
                          "system_config:read", "firewall:read", "firewall:write"});
    AddUser({.username = "keeper", .groups = {"networks"}});
    keeper_ = AddToken("keeper");
    AddPublicUplink(kPublicAddress);
    StartPanel(panel_, keeper_);
  }

  void TearDown() override {
    panel_.reset();
    ClearVpnHostState();
  }

  std::string keeper_;
  std::optional<RunningPanel> panel_;
};

const std::string kNorth = "office_network_branch_north";

TEST_F(DerivedNamesTest, NetworkWhoseChainsAnotherNetworkOwnsIsRefusedNamingIt) {
  struct Row {
    std::string label;
    std::string second;
  } rows[] = {
      // Its whole name is the cut and hashed N, D and M of the first.
      {"N, D and M", "office_network_bran_eda4"},
      // "ZV_" keeps one byte more of a long name.
      {"F", "office_network_branc_eda4"},
      // "ZVM12_" keeps 17 bytes: one of the 64 mark block chains.
      {"a mark block chain", "office_network_br_" + GetMD5Hash(kNorth).substr(0, 4)},
  };
  ApiAnswer first = Post("/network", keeper_, {{"name", kNorth}});
  ASSERT_EQ(first.status, 200) << first.raw;
  ASSERT_EQ(Post("/client", keeper_, {{"name", "alice"}, {"network_name", kNorth}}).status, 200);
  const std::vector<std::string> nat = ChainRules("nat", "ZVN_office_network_bran_eda4");
  const std::vector<std::string> mangle = ChainRules("mangle", "ZVM0_office_network_bra_eda4");
  ASSERT_THAT(JoinWords(nat), HasSubstr("auto_nat_" + kNorth));
  ASSERT_THAT(JoinWords(mangle), HasSubstr("auto_mangle_dst_alice"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ApiAnswer second = Post("/network", keeper_, {{"name", row.second}});
    EXPECT_EQ(second.status, 400) << second.raw;
    EXPECT_EQ(second.message(), "The name gives the firewall chains of network " + kNorth) << second.raw;
    EXPECT_EQ(second.fields(), Json({{"name", second.message()}})) << second.raw;
    EXPECT_EQ(Get("/network/" + row.second, keeper_).status, 404);
    ReapplyFirewall(keeper_);
    EXPECT_EQ(ChainRules("nat", "ZVN_office_network_bran_eda4"), nat);
    EXPECT_EQ(ChainRules("mangle", "ZVM0_office_network_bra_eda4"), mangle);
  }
}

// Names that are the panel's own files beside the records' (a client's
// "statistics" folder, the OpenVPN scripts' "auth" and "connections"
// logs) and the panel's own rule prefix are refused as record names.
TEST_F(DerivedNamesTest, NamesOfThePanelsOwnFilesAndRulesAreRefused) {
  ASSERT_EQ(Post("/network", keeper_, {{"name", "office"}}).status, 200);
  const std::string files = "The name is used by the panel's own files";
  const std::string prefix = "Rule names beginning with auto_ are the panel's own";
  const Json rule = {{"name", "auto_keep"}, {"chain", "INPUT"}, {"action", "ACCEPT"}, {"protocol", "TCP"},
                     {"s_ip", "0.0.0.0/0"}, {"d_ip", ""}, {"s_port", "0"}, {"d_port", "22"}};
  struct Row {
    std::string label;
    std::string add;
    Json body;
    std::string message;
    std::string after;  // a read that finds nothing of the refused record
  } rows[] = {
      {"client statistics", "/client", {{"name", "statistics"}, {"network_name", "office"}}, files,
       "/client/statistics"},
      {"network auth", "/network", {{"name", "auth"}}, files, "/network/auth"},
      {"network connections", "/network", {{"name", "connections"}}, files, "/network/connections"},
      {"global rule", "/firewall/rules/pre", rule, prefix, ""},
      {"network rule", "/network/office/firewall/filter",
       {{"name", "auto_keep"}, {"action", "accept"}, {"protocol", "tcp"}, {"d_port", "22"}}, prefix, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ApiAnswer refused = Post(row.add, keeper_, row.body);
    EXPECT_EQ(refused.status, 400) << refused.raw;
    EXPECT_EQ(refused.message(), row.message) << refused.raw;
    EXPECT_EQ(refused.fields(), Json({{"name", row.message}})) << refused.raw;
    if (!row.after.empty()) {
      EXPECT_EQ(Get(row.after, keeper_).status, 404);
    }
  }
  EXPECT_THAT(Get("/firewall/rules/pre", keeper_).raw, ::testing::Not(HasSubstr("auto_keep")));
  EXPECT_THAT(Get("/network/office/firewall/filter", keeper_).raw, ::testing::Not(HasSubstr("auto_keep")));
  EXPECT_EQ(Shell("ls /etc/openvpn/corvatel/logs 2>/dev/null | grep -c '^auth'"), "0\n");
}

}  // namespace
}  // namespace corvatel::testing
