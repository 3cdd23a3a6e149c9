// Small text helpers shared by every area.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvatel {

// Drops ASCII white space (blank, tab, CR, LF, VT, FF) from both ends.
std::string_view TrimSpace(std::string_view s);

// Splits at every `sep`; an empty input gives one empty entry, as does every
// pair of adjacent separators.
std::vector<std::string> SplitString(std::string_view s, char sep);

// Words joined by single blanks, as command lines are written in the log.
std::string JoinWords(const std::vector<std::string>& words);

// The whitespace-separated fields of a line, as awk numbers them from 1.
std::vector<std::string_view> Fields(std::string_view line);

bool Contains(std::string_view haystack, std::string_view needle);

// At least one character, and every one an ASCII digit.
bool IsDigits(std::string_view text);

// "A" to "Z" become "a" to "z"; every other byte, UTF-8 included, stays as it
// is, whatever the process locale says.
char AsciiLower(char c);
std::string AsciiLower(std::string_view text);

// Equal once ASCII letters are folded to one case; other bytes must match.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace corvatel
