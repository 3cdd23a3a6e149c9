/*
 * Feeds prepared dpkg-query answers and small meminfo and loadavg texts to the host readers and
 * checks what they report. The package tests use a runner that is told which programs exist and
 * only records calls, so no real package database is asked; the memory and load readers take a
 * path, which here leads into a temporary folder. The environment tests follow a fixed table of 21
 * packages: totals and row positions depend on it and have to change with it.
 */
#include "corvatel/host/host_facts.h"

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using testing::RecordingRunner;
using testing::TempDir;

// Only the full status "install ok installed" counts. If no version follows it, the word
// "installed" is reported in its place. A removed package still has a version in dpkg's answer,
// and that must not be passed on.
TEST(HostFactsTest, PackageStatusReadings) {
  struct Case {
    const char* label;
    ProcessResult answer;
    InstalledPackage expected;
  };
  const Case cases[] = {
      {"installed with version", RecordingRunner::Succeeded("install ok installed 1:2.0.1-3+deb12u1\n"),
       {"1:2.0.1-3+deb12u1", true}},
      {"installed without version", RecordingRunner::Succeeded("install ok installed "), {"installed", true}},
      {"removed, configuration left", RecordingRunner::Succeeded("deinstall ok config-files 1.0"), {"", false}},
      {"unknown to dpkg", RecordingRunner::Failed(1, "dpkg-query: no packages found matching x"), {"", false}},
  };
  for (const Case& test : cases) {
    RecordingRunner runner({"dpkg-query"});
    runner.SetAnswer([&](const testing::RecordedRun&) { return test.answer; });
    InstalledPackage found = checkPackageInstalled("openvpn", runner);
    EXPECT_EQ(found.installed, test.expected.installed) << test.label;
    EXPECT_EQ(found.version, test.expected.version) << test.label;
    ASSERT_EQ(runner.Runs().size(), 1u);
    // The format is one argument and passes through no shell, so ${Status} and ${Version} reach
    // dpkg-query as they stand.
    EXPECT_EQ(runner.Runs()[0].Command(),
              (std::vector<std::string>{"dpkg-query", "-W", "-f=${Status} ${Version}", "openvpn"}));
  }
}

TEST(HostFactsTest, MissingDpkgQueryReportsNothingInstalled) {
  RecordingRunner runner({});
  EnvironmentCheck check = GetEnvironmentCheck(runner);
  // Without the tool no query is even tried, and every package counts as missing.
  EXPECT_TRUE(runner.Runs().empty());
  EXPECT_EQ(check.TotalCount, 21);
  EXPECT_EQ(check.InstalledCount, 0);
  EXPECT_EQ(check.MissingCount, 21);
  EXPECT_FALSE(check.AllInstalled);
}

EnvironmentCheck CheckWithMissing(const std::set<std::string>& missing) {
  RecordingRunner runner({"dpkg-query"});
  runner.SetAnswer([&](const testing::RecordedRun& run) {
    // The package name is the last argument of the query, which is how this answer tells the
    // packages apart.
    return missing.contains(run.args.back()) ? RecordingRunner::Failed(1, "")
                                             : RecordingRunner::Succeeded("install ok installed 1.0");
  });
  return GetEnvironmentCheck(runner);
}

// AllInstalled and the install command look at required packages only, while the counts take in
// all 21. With telegraf, bind9 and netplan.io missing, 3 are missing and 18 installed, yet the
// command leaves out the optional netplan.io.
TEST(HostFactsTest, EnvironmentCheckCountsAndInstallCommand) {
  struct Case {
    const char* label;
    std::set<std::string> missing;
    bool all_installed;
    int64_t missing_count;
    std::string install_all;
  };
  const Case cases[] = {
      {"everything installed", {}, true, 0, ""},
      {"only the optional ones missing", {"ifupdown2", "netplan.io"}, true, 2, ""},
      {"required ones missing, in table order", {"telegraf", "bind9", "netplan.io"}, false, 3,
       "apt-get install -y bind9 telegraf"},
  };
  for (const Case& test : cases) {
    EnvironmentCheck check = CheckWithMissing(test.missing);
    EXPECT_EQ(check.AllInstalled, test.all_installed) << test.label;
    EXPECT_EQ(check.MissingCount, test.missing_count) << test.label;
    EXPECT_EQ(check.InstalledCount, 21 - test.missing_count) << test.label;
    EXPECT_EQ(check.InstallAllCmd, test.install_all) << test.label;
  }
}

TEST(HostFactsTest, PackageRowsFollowTheTable) {
  EnvironmentCheck check = CheckWithMissing({"telegraf"});
  ASSERT_EQ(check.Packages.size(), 21u);
  // Rows are picked by position, counting from 0, so 20 is the last one. A package inserted higher
  // up in the table shifts these numbers.
  const PackageInfo& telegraf = check.Packages[12];
  EXPECT_EQ(telegraf.Name, "telegraf");
  EXPECT_EQ(telegraf.Category, "Monitoring");
  EXPECT_FALSE(telegraf.Installed);
  EXPECT_EQ(telegraf.Version, "");
  EXPECT_EQ(telegraf.InstallCmd, "apt-get install -y telegraf");
  const PackageInfo& netplan = check.Packages[20];
  EXPECT_EQ(netplan.Name, "netplan.io");
  EXPECT_FALSE(netplan.Required);
  EXPECT_EQ(netplan.Version, "1.0");
  EXPECT_EQ(EncodeRecord(check.Packages[0]),
            R"({"name":"wireguard","description":"WireGuard kernel module","category":"VPN Protocols",)"
            R"("version":"1.0","installed":true,"required":true,"install_cmd":"apt-get install -y wireguard"})");
}

std::filesystem::path WriteFile(const TempDir& dir, const std::string& name, const std::string& text) {
  // The stream is a temporary that closes at the end of this statement, so the text is in the file
  // before the path is handed back. A second call with the same name overwrites the first text.
  std::ofstream(dir / name) << text;
  return dir / name;
}

// Used memory is the total minus MemFree; the MemAvailable line has no say in it. Results are
// whole MiB, rounded down: 2098175 kB in total and 1049600 kB free leave 1048575 kB used, which is
// just under 1024 MiB and shows as 1023, or 49 percent. Without a readable total all four fields
// stay empty, even the free one.
TEST(HostFactsTest, MemoryFromMeminfo) {
  TempDir dir;
  struct Case {
    const char* label;
    std::string meminfo;
    std::vector<std::string> expected;  // total, used, free, percent
  };
  const Case cases[] = {
      {"2 GiB, 1 GiB free", "MemTotal:        2097152 kB\nMemFree:         1048576 kB\nMemAvailable: 1 kB\n",
       {"2048", "1024", "1024", "50"}},
      {"parts of a MiB cut off", "MemTotal: 2098175 kB\nMemFree: 1049600 kB\n", {"2048", "1023", "1025", "49"}},
      {"no MemTotal", "MemFree: 1024 kB\n", {"", "", "", ""}},
      {"MemTotal unreadable", "MemTotal: lots\nMemFree: 1024 kB\n", {"", "", "", ""}},
  };
  for (const Case& test : cases) {
    // A new object for each row, so that empty fields cannot be mistaken for values left by the
    // row before.
    SysInfo info;
    info.memory(WriteFile(dir, "meminfo", test.meminfo));
    EXPECT_EQ((std::vector<std::string>{info.MemoryTotal, info.MemoryUsed, info.MemoryFree, info.MemoryUsedPercent}),
              test.expected)
        << test.label;
  }
  SysInfo missing;
  missing.memory(dir / "absent");
  EXPECT_EQ(missing.MemoryTotal, "");
}

TEST(HostFactsTest, LoadsFromLoadavg) {
  TempDir dir;
  SysInfo info;
  // The three loads are kept as the text in the file, and a tab separates them as well as a space
  // does.
  info.cpu(WriteFile(dir, "loadavg", "0.52 0.58\t 0.59 1/467 12345\n"));
  EXPECT_EQ(info.CPUUsedLoad1, "0.52");
  EXPECT_EQ(info.CPUUsedLoad5, "0.58");
  EXPECT_EQ(info.CPUUsedLoad15, "0.59");

  SysInfo short_file;
  short_file.cpu(WriteFile(dir, "short", "0.10\n"));
  EXPECT_EQ(short_file.CPUUsedLoad1, "0.10");
  // A file that ends early fills the fields it has and leaves the others empty.
  EXPECT_EQ(short_file.CPUUsedLoad5, "");
}

}  // namespace
}  // namespace corvatel
