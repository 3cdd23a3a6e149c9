/*
 * Turns the text of a downloaded list into domains. Feed cuts chunks into lines and carries an
 * unfinished line over in pending_; Line has AdBlockCandidate pick the domain text out of it, then
 * stores it as a domain or counts it as dropped, as IsHostName decides. Finish comes last: it
 * reads a final line without a line feed and moves the result out, so one parser serves one list.
 */
#include "corvatel/dns/adblock_parse.h"

#include <array>

#include "base/strings.h"
#include "corvatel/dns/dns_conf.h"

namespace corvatel {

namespace {

// Dropped lines kept for the log of one download; the rest are counted.
constexpr size_t kDroppedKept = 10;
constexpr size_t kPrintableMax = 200;

constexpr std::array<std::string_view, 6> kLocalNames = {
    "localhost", "localhost.localdomain", "local", "broadcasthost", "ip6-localhost", "ip6-loopback",
};

// The marked forms are tried before the plain one, which "||ads.example.com^" would match too and
// keep its marks. A rule with options after the "^" does reach the plain form and is later dropped
// as no host name.
std::optional<std::string_view> RawCandidate(std::string_view line) {
  if (line.starts_with("0.0.0.0 ") || line.starts_with("127.0.0.1 ")) {
    std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 2) return std::nullopt;
    return fields[1];
  }
  if (line.starts_with("||") && line.ends_with("^") && line.size() >= 3) return line.substr(2, line.size() - 3);
  if (line.starts_with("*.")) return line.substr(2);
  if (line.find(' ') == std::string_view::npos && line.find('/') == std::string_view::npos &&
      line.find('.') != std::string_view::npos) {
    return line;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> AdBlockCandidate(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty() || line.starts_with("#") || line.starts_with("!")) return std::nullopt;
  std::optional<std::string_view> raw = RawCandidate(line);
  if (!raw || raw->empty()) return std::nullopt;
  std::string candidate = AsciiLower(TrimSpace(*raw));
  // Cuts a trailing comment: "*.example.com # note" gives "example.com". The search starts at 1,
  // so a candidate that begins with "#" is not cut down to nothing.
  if (size_t hash = candidate.find('#', 1); hash != std::string::npos) {
    candidate = std::string(TrimSpace(std::string_view(candidate).substr(0, hash)));
  }
  for (std::string_view local : kLocalNames) {
    if (candidate == local) return std::nullopt;
  }
  if (candidate.find('.') == std::string::npos) return std::nullopt;
  return candidate;
}

Result<void> AdBlockListParser::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t end = chunk.find('\n');
    if (end == std::string_view::npos) {
      pending_.append(chunk);
      break;
    }
    pending_.append(chunk.substr(0, end));
    chunk.remove_prefix(end + 1);
    if (pending_.size() > kAdBlockMaxLine) return Error{"line too long"};
    Line(pending_);
    pending_.clear();
  }
  // Checked on the unfinished line too, or a body without line feeds would pile up in pending_
  // without limit.
  if (pending_.size() > kAdBlockMaxLine) return Error{"line too long"};
  return Ok();
}

Result<ParsedAdBlockList> AdBlockListParser::Finish() {
  if (!pending_.empty()) Line(pending_);
  pending_.clear();
  return std::move(parsed_);
}

void AdBlockListParser::Line(std::string_view line) {
  std::optional<std::string> candidate = AdBlockCandidate(line);
  if (!candidate) return;
  if (IsHostName(*candidate)) {
    parsed_.domains.push_back(std::move(*candidate));
    return;
  }
  if (parsed_.dropped.size() < kDroppedKept) parsed_.dropped.emplace_back(TrimSpace(line));
  ++parsed_.droppedCount;
}

Result<ParsedAdBlockList> ParseAdBlockList(std::string_view body) {
  AdBlockListParser parser;
  if (auto fed = parser.Feed(body); !fed) return fed.error();
  return parser.Finish();
}

std::string PrintableLine(std::string_view line) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // The limit counts bytes read, and an escaped byte takes four characters, so the text can reach
  // 803. A backslash is escaped as well, which keeps a literal "\x41" in the list distinct from an
  // escaped byte.
  for (unsigned char c : line.substr(0, kPrintableMax)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      text += static_cast<char>(c);
    } else {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 0xf];
    }
  }
  if (line.size() > kPrintableMax) text += "...";
  return text;
}

}  // namespace corvatel
