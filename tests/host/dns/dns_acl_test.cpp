// The DNS server's access list follows the networks: network changes call
// DnsRefreshACL, which rewrites named's options and reloads the running
// named while DNS is on, and does nothing at all while it is off. Real named
// in the sandbox.
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "config/config.h"
#include "corvatel/dns/dns_conf.h"
#include "corvatel/operations/network_operations.h"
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

// The address that SetUp puts on cvo0, here without its prefix length. Networks name it as their
// upstream, and the access list is expected to hold it after each network's range.
constexpr char kUpstreamIP[] = "203.0.113.7";

class DnsAclHostTest : public ::testing::Test {
 protected:
  // The folders are set before loadAndCommit, so the load works in this test's own directory. A
  // status other than OK is a fatal failure here, and gtest then skips the test body.
  void SetUp() override {
    settings_.SetDataDir(dir_.path() / "data");
    settings_.SetLogDir(dir_.path());
    Config.LogLevel = "INFO";
    {
      // DNS is a global that outlives a test, so it goes back to its defaults under its mutex. The
      // block releases the lock before the load starts.
      std::lock_guard lock(DnsMutex());
      DNS = DnsConf{};
    }
    testing::AddUplink("cvo0", "203.0.113.7/24", "203.0.113.1");
    loadAndCommit();
    ASSERT_EQ(PanelStatus.Status(), kStatusOK);
  }

  // Pending network tasks are waited for first, so none of them works on a host that is being
  // taken down. The store is read again after the data folder is gone, so it cannot pick this
  // test's networks up from there.
  void TearDown() override {
    WaitForNetworkTasks();
    DnsSettingsChange off;
    off.Enabled = false;
    DnsEditSettings(off);
    testing::ClearVpnKernelState();
    testing::Shell("ip link del cvo0");
    std::filesystem::remove_all(dir_.path() / "data");
    SNetworks.Read();
  }

  // Builds the record only; NetworkAdd is what stores and applies it. WireGuard has to be emplaced
  // before its Enabled field is set.
  static Network Office(const std::string& name, const std::string& address) {
    Network nw;
    nw.Name = NetworkName::FromText(name);
    nw.Address = Cidr::FromText(address);
    nw.Upstream = kUpstreamIP;
    nw.WireGuard.emplace();
    nw.WireGuard->Enabled = true;
    return nw;
  }

  // Reads the file anew on each call, so it shows the latest rewrite. A missing file gives "",
  // which fails a HasSubstr check but passes a Not(HasSubstr) one.
  static std::string Options() {
    auto text = ReadWholeFile("/etc/bind/named.conf.options");
    return text ? *text : "";
  }

  // pgrep prints nothing when no process has exactly this name, so "" means that named is stopped.
  static std::string NamedPid() { return testing::Shell("pgrep -x named"); }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
};

TEST_F(DnsAclHostTest, NetworkChangesRefreshTheAclOnlyWhileDnsIsOn) {
  // The first start writes the options from the defaults, switch off.
  EXPECT_THAT(Options(), HasSubstr("acl \"corvatel\" {\n\t127.0.0.1;\n};\n"));
  EXPECT_THAT(Options(), HasSubstr("\t\t8.8.8.8;\n\t\t1.1.1.1;\n"));
  EXPECT_EQ(NamedPid(), "");

  Network office = Office("office", "10.8.0.0/24");
  ASSERT_EQ(Said(NetworkAdd(office)), "success");
  EXPECT_THAT(Options(), Not(HasSubstr("10.8.0.0/24"))) << "DNS is off: nothing is refreshed";

  DnsSettingsChange on;
  on.Enabled = true;
  on.Forwarders1 = "127.0.0.2";
  ASSERT_TRUE(DnsEditSettings(on).outcome.IsDone());
  // Office was added while DNS was off and still appears: switching on builds the list from the
  // stored networks, not from the changes made since.
  EXPECT_THAT(Options(), HasSubstr("acl \"corvatel\" {\n\t127.0.0.1;\n\t10.8.0.0/24;\n\t203.0.113.7;\n};\n"));
  // Kept to tell a reload from a restart, which would give named a new process id.
  const std::string pid = NamedPid();
  ASSERT_NE(pid, "") << "the commit starts named";

  Network lab = Office("lab", "10.9.0.0/24");
  ASSERT_EQ(Said(NetworkAdd(lab)), "success");
  // The store walks its networks by name: lab, then office.
  EXPECT_THAT(Options(), HasSubstr("acl \"corvatel\" {\n\t127.0.0.1;\n\t10.9.0.0/24;\n\t203.0.113.7;\n\t10.8.0.0/24;\n};\n"));
  EXPECT_EQ(NamedPid(), pid) << "a running named is reloaded, not restarted";
  EXPECT_THAT(testing::Shell("rndc status 2>&1"), HasSubstr("server is up and running"));

  ASSERT_EQ(Said(NetworkDelete("lab")), "success");
  EXPECT_THAT(Options(), Not(HasSubstr("10.9.0.0/24")));

  DnsSettingsChange off;
  off.Enabled = false;
  ASSERT_TRUE(DnsEditSettings(off).outcome.IsDone());
  EXPECT_EQ(NamedPid(), "") << "switched off, named stops";
}

}  // namespace
}  // namespace corvatel
