// Splits one line of a rule listing the kernel's tools print (`ip6tables -S`)
// into the words it stands for: words separated by blanks, double quotes
// grouping (and dropped). There is no escape character; tabs, single quotes
// and backslashes are ordinary bytes; an unclosed quote runs to the end.
// Empty words are never produced, so `""` alone gives nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvatel {

std::vector<std::string> shellSplit(std::string_view s);

}  // namespace corvatel
