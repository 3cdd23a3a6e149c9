// scripts/install-deps.sh, which `make run` and `make test` call first: what
// each mode puts on the host. `make run` sets up the host the panel
// manages, so its lists hold nothing of the test bench; `make test` adds the
// bench and leaves none of its servers to start at boot.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "corvatel/host/host_facts.h"

namespace corvatel {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = CORVATEL_SOURCE_DIR;
const fs::path kScript = kSourceDir / "scripts" / "install-deps.sh";

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         std::optional<std::vector<std::string>> environment = std::nullopt) {
  ProcessOptions options;
  options.combine_output = true;
  options.environment = std::move(environment);
  options.timeout = std::chrono::minutes(3);
  auto result = SystemProcessRunner().Run(program, args, options);
  EXPECT_TRUE(result.ok());
  return result.ok() ? *result : ProcessResult{};
}

// What `install-deps.sh --list MODE` says the mode does, step by step.
struct Plan {
  std::set<std::string> debian_packages;
  std::set<std::string> boot_disabled;
};

Plan ListedPlan(const std::string& mode) {
  ProcessResult listed = RunProgram(kScript, {"--list", mode});
  EXPECT_TRUE(listed.Success()) << listed.output;
  Plan plan;
  for (const std::string& line : SplitString(listed.output, '\n')) {
    if (line.starts_with("deb ")) plan.debian_packages.insert(line.substr(4));
    if (line.starts_with("boot-disable ")) plan.boot_disabled.insert(line.substr(13));
  }
  return plan;
}

// The test bench: servers the tests stand up, the browser and readers they
// drive, the sandbox's stand-ins, load generators, the test and fuzz
// builds' compilers and libraries, the TLS checker.
const char* const kTestBench[] = {
    "vsftpd",
    "pebble",
    "python3",
    "chromium-headless-shell",
    "zbar-tools",
    "wireguard-go",
    "wrk",
    "nghttp2-client",
    "testssl.sh",
    "clang",
    "googletest",
    "libgtest-dev",
    "libgmock-dev",
    "libbenchmark-dev",
    "libcharon-extra-plugins",
};

TEST(InstallDeps, TheRunInstallsNoTestBenchAndTheTestAddsIt) {
  const Plan run = ListedPlan("run");
  const Plan test = ListedPlan("test");
  for (const char* package : kTestBench) {
    EXPECT_FALSE(run.debian_packages.contains(package)) << package;
    EXPECT_TRUE(test.debian_packages.contains(package)) << package;
  }
  EXPECT_TRUE(std::includes(test.debian_packages.begin(), test.debian_packages.end(), run.debian_packages.begin(),
                            run.debian_packages.end()))
      << "the test builds and runs the panel too";
  EXPECT_THAT(run.boot_disabled, ::testing::IsEmpty());
  EXPECT_THAT(test.boot_disabled, ::testing::ElementsAre("vsftpd"));

  EXPECT_NE(RunProgram(kScript, {"--list", "production"}).exit_status, 0) << "an unknown mode installs nothing";
}

// A host set up by `make run` shows the environment page's required
// packages present, but for those no install can give: the WireGuard
// kernel module comes with a kernel package, Debian carries no telegraf,
// and bash and grep are on every Debian host already.
TEST(InstallDeps, TheRunInstallsWhatTheEnvironmentPageRequires) {
  const std::set<std::string, std::less<>> not_installed = {"wireguard", "telegraf", "bash", "grep"};
  const Plan run = ListedPlan("run");
  for (const packageDef& row : requiredPackages) {
    if (!row.required || not_installed.contains(row.name)) continue;
    EXPECT_TRUE(run.debian_packages.contains(std::string(row.name))) << row.name;
  }
}

// Whether `service` would start at boot, by its links as init and systemd
// read them.
bool StartsAtBoot(const std::string& service) {
  for (const auto& entry : fs::directory_iterator("/etc")) {
    const std::string name = entry.path().filename();
    if (!(name.starts_with("rc") && name.ends_with(".d"))) continue;
    for (const auto& link : fs::directory_iterator(entry.path())) {
      const std::string link_name = link.path().filename();
      if (link_name.starts_with("S") && link_name.ends_with(service)) return true;
    }
  }
  return fs::exists(fs::symlink_status("/etc/systemd/system/multi-user.target.wants/" + service + ".service"));
}

// The script run for real on a copy of the repository's package files (in
// the sandbox; npm takes the packages from its cache, offline): the run's
// node_modules holds the browser libraries the build compiles in and none
// of the development packages; the test's adds them. The Debian packages
// are all installed already, so apt is never reached; vsftpd, enabled at
// boot as its package does, is disabled by the test's install.
TEST(InstallDeps, TheRunLeavesTheDevelopmentPackagesOutAndTheTestLeavesNoServerAtBoot) {
  const fs::path clone = "/tmp/clone";
  fs::remove_all(clone);
  fs::create_directories(clone / "scripts");
  fs::copy_file(kScript, clone / "scripts" / "install-deps.sh");
  fs::copy_file(kSourceDir / "package.json", clone / "package.json");
  fs::copy_file(kSourceDir / "package-lock.json", clone / "package-lock.json");
  const nlohmann::json manifest = nlohmann::json::parse(ReadWholeFile(clone / "package.json").value());
  std::vector<std::string> environment = {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/root",
                                          "npm_config_offline=true"};

  for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"/usr/sbin/update-rc.d", {"vsftpd", "enable"}}, {"/usr/bin/systemctl", {"enable", "vsftpd.service"}}}) {
    ProcessResult enabled = RunProgram(program, args, environment);
    ASSERT_TRUE(enabled.Success()) << program << ": " << enabled.output;
  }
  ASSERT_TRUE(StartsAtBoot("vsftpd"));

  struct Step {
    const char* mode;
    bool dev_packages;
    bool vsftpd_at_boot;
  };
  for (const Step& step : {Step{"run", false, true}, Step{"test", true, false}}) {
    SCOPED_TRACE(step.mode);
    ProcessResult installed = RunProgram(clone / "scripts" / "install-deps.sh", {step.mode}, environment);
    ASSERT_TRUE(installed.Success()) << installed.output;
    for (const auto& [name, version] : manifest.at("dependencies").items()) {
      EXPECT_TRUE(fs::exists(clone / "node_modules" / name / "package.json")) << name;
    }
    for (const auto& [name, version] : manifest.at("devDependencies").items()) {
      EXPECT_EQ(fs::exists(clone / "node_modules" / name), step.dev_packages) << name;
    }
    EXPECT_EQ(StartsAtBoot("vsftpd"), step.vsftpd_at_boot);
  }
  ProcessResult systemd_view = RunProgram("/usr/bin/systemctl", {"is-enabled", "vsftpd.service"}, environment);
  EXPECT_EQ(TrimSpace(systemd_view.output), "disabled");
}

}  // namespace
}  // namespace corvatel
