// Splits one command line into program arguments the way the panel's rule
// and route commands are written: words separated by blanks, double quotes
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
