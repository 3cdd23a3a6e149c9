#include "corvatel/networks/client_list_page.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

namespace corvatel {

namespace {

constexpr std::string_view kUnlimited = "\xE2\x88\x9E";   // "∞"
constexpr std::string_view kOpenQuote = "\xE2\x80\x9C";   // "“", as phones type it
constexpr std::string_view kCloseQuote = "\xE2\x80\x9D";  // "”"

constexpr std::array<std::pair<std::string_view, ClientListColumn>, kClientListColumns> kColumns = {{
    {"name", ClientListColumn::Name},
    {"username", ClientListColumn::Username},
    {"network_name", ClientListColumn::Network},
    {"ipv4", ClientListColumn::IPv4},
    {"wireguard", ClientListColumn::WireGuard},
    {"openvpn", ClientListColumn::OpenVPN},
    {"ikev2", ClientListColumn::IKEv2},
    {"status", ClientListColumn::Status},
    {"bandwidth", ClientListColumn::Bandwidth},
}};

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return lower;
}

std::string FlagText(bool on) { return on ? "true" : "false"; }

bool Unlimited(const std::string& mbit) { return mbit.empty() || mbit == "0"; }

std::string LimitText(const std::string& mbit) { return Unlimited(mbit) ? std::string(kUnlimited) : mbit + "M"; }

std::string BandwidthText(const ClientAPIView& client) {
  return LimitText(client.BDownload) + " / " + LimitText(client.BUpload);
}

std::string ColumnText(const ClientAPIView& client, ClientListColumn column) {
  switch (column) {
    case ClientListColumn::Name:
      return client.Name;
    case ClientListColumn::Username:
      return client.Username;
    case ClientListColumn::Network:
      return client.NetworkName;
    case ClientListColumn::IPv4:
      return client.IPv4;
    case ClientListColumn::WireGuard:
      return FlagText(client.Protocols.WireGuard);
    case ClientListColumn::OpenVPN:
      return FlagText(client.Protocols.OpenVPN);
    case ClientListColumn::IKEv2:
      return FlagText(client.Protocols.IKEv2);
    case ClientListColumn::Status:
      return client.Status;
    case ClientListColumn::Bandwidth:
      return BandwidthText(client);
  }
  return "";
}

// Every searchable text of the row, in column order, joined by two blanks
// (the actions column adds an empty text at the end), in lower case.
std::string SearchText(const ClientAPIView& client) {
  std::string text;
  for (const auto& [key, column] : kColumns) {
    text += ColumnText(client, column);
    text += "  ";
  }
  return Lower(text);
}

bool StartsAt(std::string_view text, size_t pos, std::string_view prefix) {
  return text.substr(pos).starts_with(prefix);
}

// The length the word had as an escaped pattern in the browser: one unit per
// character (two beyond the 16-bit range) and one more per pattern sign. A
// "!" word of one such unit excluded nothing there, and excludes nothing here.
size_t PatternLength(std::string_view word) {
  constexpr std::string_view kSigns = "/.*+?|()[]{}\\$^-";
  size_t length = 0;
  for (unsigned char ch : word) {
    if ((ch & 0xC0) == 0x80) continue;
    length += ch >= 0xF0 ? 2 : 1;
    if (kSigns.find(static_cast<char>(ch)) != std::string_view::npos) ++length;
  }
  return length;
}

struct SearchWords {
  std::vector<std::string> present;  // each must occur
  std::vector<std::string> absent;   // none may occur
};

// Where the quoted phrase starting at `pos` (after an optional "!") ends;
// 0 when none starts there: an opening quote, at least one character that
// is no closing quote, then a closing quote.
size_t QuotedEnd(std::string_view text, size_t pos) {
  size_t p = pos;
  if (text[p] == '!') ++p;
  size_t inner = 0;
  if (StartsAt(text, p, "\"")) {
    inner = p + 1;
  } else if (StartsAt(text, p, kOpenQuote)) {
    inner = p + kOpenQuote.size();
  } else {
    return 0;
  }
  size_t r = inner;
  while (r < text.size() && text[r] != '"' && !StartsAt(text, r, kCloseQuote)) ++r;
  if (r == inner || r >= text.size()) return 0;
  return r + (text[r] == '"' ? 1 : kCloseQuote.size());
}

void TakeWord(std::string_view word, SearchWords& words) {
  const bool negative = word.starts_with('!');
  if (negative) word.remove_prefix(1);
  if (word.starts_with('"')) {
    if (word.size() >= 2 && word.ends_with('"')) word = word.substr(1, word.size() - 2);
  } else if (word.starts_with(kOpenQuote)) {
    if (word.size() >= kOpenQuote.size() + kCloseQuote.size() && word.ends_with(kCloseQuote)) {
      word = word.substr(kOpenQuote.size(), word.size() - kOpenQuote.size() - kCloseQuote.size());
    }
  }
  if (negative) {
    if (PatternLength(word) > 1) words.absent.push_back(Lower(word));
    return;
  }
  std::string plain;
  for (char ch : word) {
    if (ch != '"') plain += ch;
  }
  if (!plain.empty()) words.present.push_back(Lower(plain));
}

SearchWords WordsOf(std::string_view text) {
  SearchWords words;
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    size_t end = QuotedEnd(text, pos);
    if (end == 0) end = std::min(text.find(' ', pos), text.size());
    TakeWord(text.substr(pos, end - pos), words);
    pos = end;
  }
  return words;
}

bool Matches(const std::string& searchText, const SearchWords& words) {
  for (const std::string& word : words.present) {
    if (searchText.find(word) == std::string::npos) return false;
  }
  for (const std::string& word : words.absent) {
    if (searchText.find(word) != std::string::npos) return false;
  }
  return true;
}

// A bandwidth limit as the locale-aware ordering saw it: "∞" before any
// number, numbers by their value, anything else after them as text.
struct LimitKey {
  int kind = 0;  // 0 unlimited, 1 a number, 2 other text
  uint64_t value = 0;
  std::string text;

  auto operator<=>(const LimitKey&) const = default;
};

LimitKey LimitKeyOf(const std::string& mbit) {
  if (Unlimited(mbit)) return {};
  const bool digits =
      mbit.size() <= 18 && std::all_of(mbit.begin(), mbit.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (digits) return {.kind = 1, .value = std::stoull(mbit), .text = {}};
  return {.kind = 2, .value = 0, .text = Lower(mbit)};
}

// The number the browser read in a text of name characters (letters,
// digits, "-", "_"): a decimal whole number with an optional sign and
// exponent, or an unsigned hexadecimal, octal or binary one ("0x1f",
// "0o17", "0b101"); nullopt for any other text.
std::optional<double> NumberIn(std::string_view text) {
  const auto digitsOf = [](std::string_view digits, std::string_view allowed) {
    return !digits.empty() && digits.find_first_not_of(allowed) == std::string_view::npos;
  };
  if (text.size() > 2 && text[0] == '0') {
    const std::string_view digits = text.substr(2);
    const char base = static_cast<char>(text[1] | 0x20);
    const std::string_view allowed = base == 'x' ? "0123456789abcdefABCDEF" : base == 'o' ? "01234567" : "01";
    if ((base == 'x' || base == 'o' || base == 'b') && digitsOf(digits, allowed)) {
      return static_cast<double>(std::stoull(std::string(digits), nullptr, base == 'x' ? 16 : base == 'o' ? 8 : 2));
    }
  }
  std::string_view mantissa = text;
  std::string_view exponent;
  if (const size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = text.substr(0, e);
    exponent = text.substr(e + 1);
    if (exponent.starts_with('-')) exponent.remove_prefix(1);
    if (!digitsOf(exponent, "0123456789")) return std::nullopt;
  }
  if (mantissa.starts_with('-')) mantissa.remove_prefix(1);
  if (!digitsOf(mantissa, "0123456789")) return std::nullopt;
  const double value = std::strtod(std::string(text).c_str(), nullptr);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// "" and "-" counted as no value, before the number or anything else.
bool NoValue(const std::string& text) { return text.empty() || text == "-"; }

// How one row compares with another in one column: negative, 0, positive.
using ColumnCompare = std::function<int(size_t, size_t)>;

template <class Key>
ColumnCompare CompareKeys(std::vector<Key> keys) {
  return [keys = std::move(keys)](size_t a, size_t b) {
    if (keys[a] < keys[b]) return -1;
    return keys[b] < keys[a] ? 1 : 0;
  };
}

ColumnCompare ColumnCompareOf(const std::vector<ClientAPIView>& clients, ClientListColumn column,
                              bool numericBandwidth) {
  if (column == ClientListColumn::Bandwidth && numericBandwidth) {
    std::vector<std::pair<LimitKey, LimitKey>> keys;
    keys.reserve(clients.size());
    for (const ClientAPIView& client : clients)
      keys.emplace_back(LimitKeyOf(client.BDownload), LimitKeyOf(client.BUpload));
    return CompareKeys(std::move(keys));
  }
  std::vector<std::string> texts;
  texts.reserve(clients.size());
  for (const ClientAPIView& client : clients) texts.push_back(ColumnText(client, column));
  // A column whose every value is a number (or none), and which holds at
  // least one, was ordered by the numbers: clients named 20, 999, 1001.
  const bool numeric =
      std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return NoValue(t) || NumberIn(t); }) &&
      std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return !NoValue(t); });
  if (numeric) {
    std::vector<double> keys;
    keys.reserve(texts.size());
    for (const std::string& text : texts) {
      keys.push_back(NoValue(text) ? -std::numeric_limits<double>::infinity() : *NumberIn(text));
    }
    return CompareKeys(std::move(keys));
  }
  for (std::string& text : texts) text = Lower(text);
  return CompareKeys(std::move(texts));
}

}  // namespace

std::optional<ClientListColumn> ClientListColumnOf(std::string_view key) {
  for (const auto& [name, column] : kColumns) {
    if (name == key) return column;
  }
  return std::nullopt;
}

ClientListPage PageOfClients(const std::vector<ClientAPIView>& clients, const ClientListQuery& query) {
  ClientListPage page;
  page.total = clients.size();

  const SearchWords words = WordsOf(query.search);
  std::vector<size_t> kept;
  for (size_t i = 0; i < clients.size(); ++i) {
    if (Matches(SearchText(clients[i]), words)) kept.push_back(i);
  }
  page.filtered = kept.size();

  if (!query.order.empty()) {
    // The table chose how to order the bandwidth column from every row, not
    // only the rows its filter kept.
    const bool numericBandwidth = std::any_of(clients.begin(), clients.end(), [](const ClientAPIView& client) {
      return Unlimited(client.BDownload) || Unlimited(client.BUpload);
    });
    std::vector<std::pair<ColumnCompare, bool>> columns;
    for (const ClientListOrder& order : query.order) {
      columns.emplace_back(ColumnCompareOf(clients, order.column, numericBandwidth), order.descending);
    }
    const bool reversedTies = query.order.front().descending;
    std::sort(kept.begin(), kept.end(), [&](size_t a, size_t b) {
      for (const auto& [compare, descending] : columns) {
        const int result = compare(a, b);
        if (result != 0) return descending ? result > 0 : result < 0;
      }
      return reversedTies ? a > b : a < b;
    });
  }

  const size_t first = std::min(query.start, kept.size());
  const size_t last = first + std::min(query.length, kept.size() - first);
  for (size_t i = first; i < last; ++i) page.rows.push_back(clients[kept[i]]);
  return page;
}

}  // namespace corvatel
