// `ip` in the sandbox, the compiled fast path of fakebin/ip: the panel runs
// ip hundreds of times in a test, almost never in a form fakebin/ip fakes,
// and on a test host starting bash before the real ip cost more processor
// time than the ip itself. This program, first on the sandbox's PATH when
// the test build made it (CORVATEL_SANDBOX_FAST_PATHS), hands every call to
// the real ip at once, and the forms fakebin/ip looks at ("link add", "link
// del", "link delete") to fakebin/ip, which decides as it always has.
//
// Linked statically: a dynamic loader's work would be paid on every call.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kRealIp = "/usr/sbin/ip";
constexpr const char* kWrapper = CORVATEL_SANDBOX_DIR "/fakebin/ip";

bool Is(const char* word, const char* text) { return std::strcmp(word, text) == 0; }

// The same test as fakebin/ip's `case ${1-}/${2-} in link/add | link/del |
// link/delete`.
bool WrapperLooksAtIt(int argc, char** argv) {
  return argc >= 3 && Is(argv[1], "link") && (Is(argv[2], "add") || Is(argv[2], "del") || Is(argv[2], "delete"));
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = WrapperLooksAtIt(argc, argv) ? kWrapper : kRealIp;
  ::execv(program, argv);
  std::fprintf(stderr, "fast_ip: cannot run %s: %s\n", program, std::strerror(errno));
  return 127;
}
