// Entry of the host tests. They drive real iptables, ip, tc and the real
// binary against fixed paths (/etc/corvatel, /var/log/corvatel, ...), so they
// start only inside the throwaway host of tests/sandbox/run-in-sandbox.sh:
// started by hand on a workstation they would rewrite its firewall and /etc.
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvatel/operations/rebuilt_links.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace {

constexpr char kSandboxMark[] = "/run/corvatel-sandbox/host-netns";

std::string OwnNetworkNamespace() {
  char name[64];
  ssize_t length = ::readlink("/proc/self/ns/net", name, sizeof name);
  return length > 0 ? std::string(name, length) : "";
}

bool IsOverlay(const char* path) {
  struct statfs fs {};
  return ::statfs(path, &fs) == 0 && fs.f_type == OVERLAYFS_SUPER_MAGIC;
}

// Why this process is not inside the sandbox; empty when it is. The variable
// alone could be inherited or typed by hand, and the mark alone could be a
// stale file, so the namespace and the mounts are checked as the kernel sees
// them.
std::string WhyNotInSandbox() {
  const char* flag = std::getenv("CORVATEL_SANDBOX");
  if (flag == nullptr || std::string(flag) != "1") return "CORVATEL_SANDBOX is not 1";
  std::ifstream mark_file(kSandboxMark);
  std::string launcher_namespace;
  if (!std::getline(mark_file, launcher_namespace) || launcher_namespace.empty()) {
    return std::string("the sandbox mark ") + kSandboxMark + " is missing";
  }
  std::string own_namespace = OwnNetworkNamespace();
  if (own_namespace.empty()) return "cannot read /proc/self/ns/net";
  if (own_namespace == launcher_namespace) {
    return "the network namespace is the launcher's own (" + own_namespace + ")";
  }
  if (!IsOverlay("/etc")) return "/etc is not an overlay";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string why = WhyNotInSandbox();
  if (!why.empty()) {
    std::fprintf(stderr,
                 "host_tests: refusing to run outside the test sandbox: %s.\n"
                 "Run it as: %s/run-in-sandbox.sh %s\n",
                 why.c_str(), CORVATEL_SANDBOX_DIR, argv[0]);
    return 2;
  }
  // Wired as the panel's own start wires it.
  corvatel::SetRebuiltLinksMender(corvatel::MendRebuiltWireGuardLinks);
  ::testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Ends as the panel does, without destroying globals: a load-and-commit
  // starts an integrity audit that can still be running on them, and a
  // global torn down under it aborts the process after every test passed.
  std::fflush(nullptr);
  std::_Exit(result);
}
