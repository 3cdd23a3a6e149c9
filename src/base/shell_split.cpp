/*
 * Splits a line in one pass, with a flag that each double quote flips.
 */
#include "base/shell_split.h"

namespace corvatel {

std::vector<std::string> shellSplit(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (char c : s) {
    if (c == '"') {
      // A quote does not end a word: a"b c"d gives the single word ab cd.
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace corvatel
