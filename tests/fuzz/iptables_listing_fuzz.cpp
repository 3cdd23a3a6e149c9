// The mangle chain listings of `iptables -nxvL` and `ip6tables -nxvL` on any
// text: the mark rule reader and the traffic collector's byte counts.
//
// Properties: a rule's fields are non-empty views into its own line, and
// the byte counts collected for a client never go below zero, however
// large the listed counts (the kernel's are 64-bit unsigned).
#include <string>
#include <vector>

#include "base/strings.h"
#include "corvatel/firewall/mangle_listing.h"
#include "corvatel/traffic/traffic_collector.h"
#include "fuzz_support.h"

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvatel;
  const std::string_view listing = fuzz::AsText(data, size);
  for (const std::string& line : SplitString(listing, '\n')) {
    std::optional<MangleMarkRule> rule = ParseMangleMarkRule(line);
    if (!rule) continue;
    const std::string_view whole = line;
    for (std::string_view field : {rule->Packets, rule->Bytes, rule->Source, rule->Destination, rule->Comment,
                                   rule->Mark}) {
      FUZZ_CHECK(!field.empty() && Inside(field, whole));
    }
  }

  const ClientMarkComments comments({"alice", "bob", "client_1"});
  TrafficByClient traffic;
  parseMangleVerboseOutput(listing, IpFamily::kIPv4, comments, traffic);
  parseMangleVerboseOutput(listing, IpFamily::kIPv6, comments, traffic);
  for (const auto& [client, sum] : traffic) FUZZ_CHECK(sum.Download >= 0 && sum.Upload >= 0);
  return 0;
}
