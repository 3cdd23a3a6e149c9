// The in-place patch of rsyslog.conf under libFuzzer. The input is the
// host's rsyslog.conf. The oracle: a patched file is patched no further
// (read, patch, read, patch gives the same bytes), and the patch changes one
// line only, the one holding the imuxsock module, leaving every other line
// as the administrator wrote it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "corvatel/logging/logging_files.h"

namespace {

void Broke(const char* why) {
  std::fprintf(stderr, "rsyslog.conf patch broke: %s\n", why);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view conf(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> patched = corvatel::PatchedRateLimit(conf);
  if (!patched) return 0;
  if (corvatel::PatchedRateLimit(*patched)) Broke("a patched file is patched again");
  const std::vector<std::string> before = corvatel::SplitString(conf, '\n');
  const std::vector<std::string> after = corvatel::SplitString(*patched, '\n');
  if (before.size() != after.size()) Broke("the number of lines changed");
  size_t changed = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    ++changed;
    if (before[i].find("module(load=\"imuxsock\")") == std::string::npos) Broke("a line without the module changed");
  }
  if (changed != 1) Broke("not exactly one line changed");
  return 0;
}
