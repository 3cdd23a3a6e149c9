/*
 * Creates the mutex on first use, which C++ makes thread-safe.
 */
#include "corvatel/host/host_state_lock.h"

namespace corvatel {

std::recursive_mutex& HostStateMutex() {
  static std::recursive_mutex mu;
  return mu;
}

}  // namespace corvatel
