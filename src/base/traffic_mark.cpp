/*
 * Tests a mark's spelling as well as its number: "07" prints back as "7", so it is not allocated.
 */
#include "base/traffic_mark.h"

#include <string>

#include "base/strings.h"

namespace corvatel {

bool TrafficMark::IsClientMark() const { return InRange() && IsDigits(Text()); }

bool TrafficMark::IsAllocated() const { return IsClientMark() && std::to_string(*Number()) == Text(); }

}  // namespace corvatel
