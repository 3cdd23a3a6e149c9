// The one process-wide lock every change of netfilter, ipset, routing-rule
// and tc state is made under: two rebuilds running side by side would
// otherwise lose or double rules.
#pragma once

#include <mutex>

namespace corvatel {

// Recursive, so that a rebuild can hold it across the batches and single
// commands it applies.
std::recursive_mutex& HostStateMutex();

}  // namespace corvatel
