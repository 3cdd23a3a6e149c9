// The interfaces file's reader and writer under libFuzzer. The input is the
// host's files (the main file, then after each NUL byte a sourced one) and,
// in its last byte, the change an editing operation makes before writing.
// The oracle: the first write keeps every line the change did not touch,
// what it wrote reads back as it was written, and a second write gives the
// same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "../unit/host_networking/interfaces_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t last = data[size - 1];
  const std::string_view files(reinterpret_cast<const char*>(data), size - 1);
  const auto change = static_cast<corvatel::testing::RoundTripChange>(
      last % static_cast<uint8_t>(corvatel::testing::RoundTripChange::kCount));
  const size_t which = last / static_cast<uint8_t>(corvatel::testing::RoundTripChange::kCount);
  const std::string broken = corvatel::testing::InterfacesRoundTrip(files).Check(change, which);
  if (!broken.empty()) {
    std::fprintf(stderr, "interfaces round trip broke: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
