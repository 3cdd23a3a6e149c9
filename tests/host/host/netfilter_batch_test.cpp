// Batches against the real iptables, ipset and tc of the sandbox.
#include "corvatel/host/netfilter_batch.h"

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "support/said.h"
#include "support/scoped_settings.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testing::Shell;

// Applies batches of rules and set entries to the sandbox's kernel and reads the outcome back with
// iptables-save, ip6tables-save and ipset list. The panel's log is the second witness: it must
// stay empty when a batch is accepted and name the refused line otherwise. TearDown clears the
// IPv4 filter and nat tables alone, so a test that adds IPv6 rules or sets has to remove them
// itself.
class NetfilterBatchTest : public ::testing::Test {
 protected:
  void SetUp() override { settings_.SetLogDir(log_.path()); }
  void TearDown() override {
    // Flushing comes before -X because iptables refuses to delete a chain that still holds rules
    // or is still jumped to.
    Shell("iptables -t nat -F; iptables -t nat -X; iptables -F; iptables -X");
  }
  // A log that cannot be read, such as one not yet written, counts as empty.
  std::string Log() {
    auto text = ReadWholeFile(log_ / "corvatel.log");
    return text ? *text : "";
  }
  testing::TempDir log_;
  testing::ScopedSettings settings_;
};

TEST_F(NetfilterBatchTest, RefillReplacesChainContentsInOrder) {
  RuleBatch first;
  first.ResetChain("nat", "ZVN_office");
  first.Add({"-t", "nat", "-A", "ZVN_office", "-s", "10.8.0.0/24", "-j", "MASQUERADE"});
  // No -t is given, so this rule lands in the filter table: one batch covers two tables.
  first.Add({"-A", "INPUT", "-p", "tcp", "--dport", "8098", "-j", "ACCEPT", "-m", "comment",
             "--comment", "system_CORVATEL"});
  EXPECT_EQ(Said(first.Apply()), "success");

  RuleBatch refill;
  refill.ResetChain("nat", "ZVN_office");
  refill.Add({"-t", "nat", "-A", "ZVN_office", "-s", "10.9.0.0/24", "-j", "MASQUERADE"});
  refill.Add({"-t", "nat", "-A", "ZVN_office", "-s", "10.9.1.0/24", "-j", "MASQUERADE"});
  EXPECT_EQ(Said(refill.Apply()), "success");

  std::string nat = Shell("iptables-save -t nat");
  EXPECT_THAT(nat, Not(HasSubstr("10.8.0.0/24")));
  auto a = nat.find("-A ZVN_office -s 10.9.0.0/24");
  auto b = nat.find("-A ZVN_office -s 10.9.1.0/24");
  ASSERT_NE(a, std::string::npos);
  // npos is the largest value, so a missing second rule would pass the EXPECT_LT below.
  ASSERT_NE(b, std::string::npos);
  // iptables-save prints a chain's rules in their order, so text offsets show it.
  EXPECT_LT(a, b);
  // The refill did not name INPUT, and its rule is still there.
  EXPECT_THAT(Shell("iptables-save -t filter"), HasSubstr(R"(--comment system_CORVATEL)"));
  EXPECT_EQ(Log(), "");
}

TEST_F(NetfilterBatchTest, RefusedLineIsLoggedAndTheOthersStillApply) {
  RuleBatch batch;
  batch.Add({"-A", "INPUT", "-s", "10.1.0.0/16", "-j", "ACCEPT"});
  // Placed between two good lines, to show that those before and after it both apply.
  batch.Add({"-A", "NO_SUCH_CHAIN", "-j", "ACCEPT"});
  batch.Add({"-A", "INPUT", "-s", "10.2.0.0/16", "-j", "DROP"});
  // The refused line is the answer; the others are in all the same.
  EXPECT_EQ(Said(batch.Apply()),
            "iptables -t filter -A NO_SUCH_CHAIN -j ACCEPT refused: iptables: No chain/target/match by that name.");
  std::string filter = Shell("iptables-save -t filter");
  EXPECT_THAT(filter, HasSubstr("-A INPUT -s 10.1.0.0/16 -j ACCEPT"));
  EXPECT_THAT(filter, HasSubstr("-A INPUT -s 10.2.0.0/16 -j DROP"));
  std::string log = Log();
  // iptables-restore commits a table as a whole or not at all; the log holds its refusal as well
  // as that of the single line.
  EXPECT_THAT(log, HasSubstr("ERROR: iptables-restore refused: "));
  EXPECT_THAT(log, HasSubstr("ERROR: iptables -t filter -A NO_SUCH_CHAIN -j ACCEPT refused: "));
}

TEST_F(NetfilterBatchTest, Ip6AndIpsetBatches) {
  RuleBatch v6(IpFamily::kIPv6);
  v6.Add({"-A", "FORWARD", "-s", "fd00::/64", "-j", "ACCEPT"});
  EXPECT_EQ(Said(v6.Apply()), "success");
  EXPECT_THAT(Shell("ip6tables-save"), HasSubstr("-A FORWARD -s fd00::/64 -j ACCEPT"));
  Shell("ip6tables -F FORWARD");

  IpsetBatch sets;
  // The set must exist before the add below; -exist keeps a set or entry already present from
  // being an error.
  sets.Add({"create", "zov_batch_test", "hash:net", "-exist"});
  sets.Add({"add", "zov_batch_test", "10.0.0.0/8", "-exist"});
  EXPECT_EQ(Said(sets.Apply()), "success");
  EXPECT_THAT(Shell("ipset list zov_batch_test"), HasSubstr("10.0.0.0/8"));
  Shell("ipset destroy zov_batch_test");

  EXPECT_EQ(Log(), "");
}

}  // namespace
}  // namespace corvatel
