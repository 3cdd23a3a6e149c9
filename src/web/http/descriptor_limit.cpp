#include "web/http/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace corvatel::web {

namespace {

// Descriptors kept for the panel itself: its files, its own sockets and
// the pipes of host programs running at once, with a wide margin; on a
// large limit an eighth of it.
constexpr size_t kReserveFloor = 128;

}  // namespace

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

size_t ConnectionRoom() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX / 2;
  const size_t soft = static_cast<size_t>(limit.rlim_cur);
  const size_t reserve = std::max(kReserveFloor, soft / 8);
  return soft > reserve ? soft - reserve : 0;
}

}  // namespace corvatel::web
