// Calendar dates in the host's local time, as the day-keyed files and
// records of the panel name them.
#pragma once

#include <ctime>
#include <string>

namespace corvatel {

// "YYYY-MM-DD" of `seconds` since 1970 in the host's local time; "" when the
// time has no local calendar date.
std::string LocalDate(std::time_t seconds);

}  // namespace corvatel
