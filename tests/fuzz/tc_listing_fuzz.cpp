// The `tc -s class show` listings on any text, in both forms tc prints
// (JSON with -j, and plain text), and tc's rate words.
//
// Properties: every class read carries the device asked about and a
// handle, and a rate read from the text form is never negative (it comes
// from a rate word, which has no sign; a negative one would be an
// overflow in the reader).
#include "corvatel/shaping/traffic_class_stats.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvatel;
  const std::string_view text = fuzz::AsText(data, size);
  for (const TcClassInfo& c : parseTcClassListing("wg0", text)) FUZZ_CHECK(c.Dev == "wg0");
  for (const TcClassInfo& c : parseTcClassText("wg0", text)) {
    FUZZ_CHECK(c.Dev == "wg0" && !c.Handle.empty());
    FUZZ_CHECK(c.Rate >= 0 && c.Ceil >= 0);
  }
  if (size < 64) FUZZ_CHECK(parseTcRateUnit(text) >= 0);
  return 0;
}
