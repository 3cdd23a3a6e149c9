/*
 * Decides whether outside text has the form of a name, address or route, with RE2 patterns for the
 * regular shapes and plain byte scans for the rest. Names, domains and e-mail addresses get a
 * separate size check, counted in bytes, since their patterns do not bound the total. Stricter
 * checks build on looser ones: IsHostName narrows isDomainName, and IsVpnDomain first decides
 * which kind of address the text is meant to be.
 */
#include "base/validators.h"

#include <algorithm>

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

// Four dot-separated groups of one to three digits, not range-checked: the
// part IsCidr and validIPCIDR share. They differ only in the prefix length
// they take after it.
std::string LooseDottedQuadThen(std::string_view length_pattern) {
  // `length_pattern` is inserted as regular expression source, so it must bring its own group and
  // "?" to be optional; the closing "$" is added here.
  return R"(^([0-9]{1,3}\.){3}[0-9]{1,3})" + std::string(length_pattern) + "$";
}

}  // namespace

bool IsLetter(std::string_view text) {
  static const RE2 pattern("^[a-zA-Z-_]+$");
  return text.size() <= kMaxNameLength && MatchesWhole(pattern, text);
}

bool IsLetterNum(std::string_view text) {
  static const RE2 pattern("^[a-zA-Z0-9-_]+$");
  return text.size() <= kMaxNameLength && MatchesWhole(pattern, text);
}

std::string WrongNameMessage(std::string_view text) {
  if (text.size() > kMaxNameLength) {
    return "Wrong name (at most " + std::to_string(kMaxNameLength) + " characters)";
  }
  return "Wrong name (only letters, numbers and '_', '-')";
}

bool IsCidr(std::string_view text) {
  // The final "$" makes the alternatives cover the whole prefix length: "/3" and "/32" pass, while
  // "/33" and "/08" match none of them.
  static const RE2 pattern(LooseDottedQuadThen(R"((/([0-9]|[1-2][0-9]|3[0-2]))?)"));
  return MatchesWhole(pattern, text);
}

bool IsLogPrefix(std::string_view text) {
  static const RE2 pattern(R"(^[a-zA-Z0-9_\- ]{0,29}$)");
  return MatchesWhole(pattern, text);
}

bool isDomainName(std::string_view text) {
  static const RE2 pattern(
      R"(^[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(\.[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)+$)");
  return text.size() <= 253 && MatchesWhole(pattern, text);
}

bool IsHostName(std::string_view text) {
  if (!isDomainName(text)) return false;
  // isDomainName has demanded at least one dot, so rfind finds one here.
  const std::string_view last = text.substr(text.rfind('.') + 1);
  return !IsDigits(last) && !AsciiLower(last).starts_with("rpz-");
}

bool IsEmailAddress(std::string_view text) {
  static const RE2 pattern(
      R"(^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]{1,64}@[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)"
      R"((\.[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$)");
  return text.size() <= 254 && MatchesWhole(pattern, text);
}

bool IsWebAddress(std::string_view text) {
  constexpr size_t kMaxWebAddress = 2048;
  if (text.size() > kMaxWebAddress) return false;
  std::string_view rest = text;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    // The comparison needs the unsigned byte: where char is signed, a UTF-8 byte such as 0xC3
    // would be negative and count as below 0x20.
    return byte <= 0x20 || byte == 0x7f || byte == '"' || byte == '\\';
  });
}

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

bool IsCountryCode(std::string_view text) {
  // std::isalpha is undefined for negative values other than EOF, hence the casts; the size test
  // comes first so that both indexes exist.
  return text.empty() || (text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) &&
                          std::isalpha(static_cast<unsigned char>(text[1])));
}

bool validIPCIDR(std::string_view text) {
  static const RE2 pattern(LooseDottedQuadThen(R"((/[0-9]{1,2})?)"));
  return MatchesWhole(pattern, text);
}

bool validIfaceName(std::string_view text) {
  static const RE2 pattern("^[a-zA-Z][a-zA-Z0-9._:-]{0,14}$");
  return MatchesWhole(pattern, text);
}

std::optional<std::string> FindRouteAdd(std::string_view line) {
  // "." does not match a line feed, so the captured route stops at the end of its line; blanks at
  // its end are kept.
  static const RE2 routeAddRe(R"(ip\s+route\s+add\s+(.+))");
  std::string route;
  if (!RE2::PartialMatch(line, routeAddRe, &route)) return std::nullopt;
  return route;
}

bool DigitsInRange(std::string_view text, int64_t low, int64_t high) {
  return IsDigits(text) && DecimalInRange(text, low, high);
}

bool IsVpnDomain(std::string_view text) {
  // Digits and dots are settled before isDomainName is asked, because that takes all-digit labels
  // and would accept "1.5" as a domain.
  const bool dotted = !text.empty() && text.find_first_not_of("0123456789.") == std::string_view::npos;
  if (dotted) return IsIPv4Address(text);
  return isDomainName(text) || IpAddress::Parse(text).has_value();
}

}  // namespace corvatel
