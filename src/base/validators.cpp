#include "base/validators.h"

#include <re2/re2.h>

#include "base/address.h"
#include "base/strings.h"

namespace corvatel {

// Patterns are function-local statics: compiled on first use, so that a
// validator called from another file's static initialiser never meets an
// unbuilt pattern.

namespace {

// The patterns carry their own ^ and $; in RE2 "$" matches only at the very
// end of the text, so a trailing line feed does not slip through.
bool MatchesWhole(const RE2& pattern, std::string_view text) {
  return RE2::PartialMatch(text, pattern);
}

}  // namespace

bool IsLetter(std::string_view text) {
  static const RE2 pattern("^[a-zA-Z-_]+$");
  return MatchesWhole(pattern, text);
}

bool IsLetterNum(std::string_view text) {
  static const RE2 pattern("^[a-zA-Z0-9-_]+$");
  return MatchesWhole(pattern, text);
}

bool IsCidr(std::string_view text) {
  static const RE2 pattern(
      R"(^([0-9]{1,3}\.){3}[0-9]{1,3}(\/([0-9]|[1-2][0-9]|3[0-2]))?$)");
  return MatchesWhole(pattern, text);
}

bool IsLogPrefix(std::string_view text) {
  static const RE2 pattern(R"(^[a-zA-Z0-9_\- ]{0,29}$)");
  return MatchesWhole(pattern, text);
}

bool isDomainName(std::string_view text) {
  static const RE2 pattern(
      R"(^[a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?(\.[a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?)+$)");
  return MatchesWhole(pattern, text);
}

bool validIPCIDR(std::string_view text) {
  static const RE2 pattern(R"(^(\d{1,3}\.){3}\d{1,3}(/\d{1,2})?$)");
  return MatchesWhole(pattern, text);
}

bool validIfaceName(std::string_view text) {
  static const RE2 pattern("^[a-zA-Z][a-zA-Z0-9._:-]{0,14}$");
  return MatchesWhole(pattern, text);
}

std::optional<std::string> FindRouteAdd(std::string_view line) {
  static const RE2 routeAddRe(R"(ip\s+route\s+add\s+(.+))");
  std::string route;
  if (!RE2::PartialMatch(line, routeAddRe, &route)) return std::nullopt;
  return route;
}

bool DigitsInRange(std::string_view text, int64_t low, int64_t high) {
  if (!IsDigits(text)) return false;
  auto value = ParseDecimal(text);
  return value && *value >= low && *value <= high;
}

}  // namespace corvatel
