#include "web/http/request_head.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/strings.h"

namespace corvatel::web {

namespace {

constexpr int kBadRequest = 400;
constexpr int kNotImplemented = 501;

// What the framing of a request depends on, gathered from its field lines.
struct FramingFields {
  std::vector<std::string_view> lengths;   // each Content-Length value
  std::vector<std::string_view> encodings;  // each Transfer-Encoding value
  size_t hosts = 0;
};

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Blanks and tabs around a field value or a list item.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether the request line speaks HTTP/1.1 (true) or HTTP/1.0 (false);
// none when it is not "method target version".
std::optional<bool> SpeaksHttp11(std::string_view line) {
  for (char c : line) {
    if (IsControl(c)) return std::nullopt;
  }
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string_view::npos || last == first + 1 || line.find(' ', first + 1) != last) return std::nullopt;
  if (!IsToken(line.substr(0, first))) return std::nullopt;
  const std::string_view version = line.substr(last + 1);
  if (version == "HTTP/1.1") return true;
  if (version == "HTTP/1.0") return false;
  return std::nullopt;
}

// False when the line is no "name: value" with a token for a name and no
// control character but tabs in the value.
bool ReadFieldLine(std::string_view line, FramingFields& fields) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = line.substr(colon + 1);
  for (char c : value) {
    if (IsControl(c) && c != '\t') return false;
  }
  if (EqualFoldAscii(name, "Content-Length")) fields.lengths.push_back(TrimBlanks(value));
  if (EqualFoldAscii(name, "Transfer-Encoding")) fields.encodings.push_back(TrimBlanks(value));
  if (EqualFoldAscii(name, "Host")) ++fields.hosts;
  return true;
}

// Every Content-Length value is a number, and the same one.
bool OneLength(const std::vector<std::string_view>& lengths) {
  std::optional<uint64_t> length;
  for (std::string_view text : lengths) {
    if (!IsDigits(text)) return false;
    uint64_t value = 0;
    for (char c : text) {
      const auto digit = static_cast<uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
    }
    if (length && *length != value) return false;
    length = value;
  }
  return true;
}

// The transfer codings of every Transfer-Encoding field, in order: the
// library decodes "chunked" alone, and takes the field for it only when it
// says exactly that.
std::optional<int> CodingsRefusal(const std::vector<std::string_view>& encodings) {
  std::vector<std::string> codings;
  for (std::string_view field : encodings) {
    for (const std::string& item : SplitString(field, ',')) {
      const std::string_view coding = TrimBlanks(item);
      if (coding.empty()) return kBadRequest;
      codings.emplace_back(coding);
    }
  }
  if (!EqualFoldAscii(codings.back(), "chunked")) return kBadRequest;
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (EqualFoldAscii(codings[i], "chunked")) return kBadRequest;
  }
  if (codings.size() > 1) return kNotImplemented;
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<uint64_t> ChunkSize(std::string_view line) {
  // Fifteen digits stay below the library's own limit on a size.
  constexpr size_t kMaxDigits = 15;
  if (!line.ends_with("\r\n")) return std::nullopt;
  line.remove_suffix(2);
  uint64_t size = 0;
  size_t digits = 0;
  for (; digits < line.size() && HexDigit(line[digits]) >= 0; ++digits) {
    if (digits == kMaxDigits) return std::nullopt;
    size = size * 16 + static_cast<uint64_t>(HexDigit(line[digits]));
  }
  if (digits == 0) return std::nullopt;
  std::string_view extension = line.substr(digits);
  if (extension.empty()) return size;
  extension = TrimBlanks(extension);
  if (!extension.starts_with(';')) return std::nullopt;
  for (char c : extension) {
    if (IsControl(c) && c != '\t') return std::nullopt;
  }
  return size;
}

bool DeclaresChunkedBody(std::string_view head) {
  for (size_t start = head.find('\n'); start != std::string_view::npos; start = head.find('\n', start)) {
    ++start;
    const std::string_view rest = head.substr(start);
    const size_t colon = rest.find(':');
    const size_t end = rest.find('\n');
    if (colon != std::string_view::npos && colon < end && EqualFoldAscii(rest.substr(0, colon), "Transfer-Encoding")) {
      return true;
    }
  }
  return false;
}

std::optional<int> HeadRefusal(std::string_view head) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < head.size();) {
    const size_t end = head.find('\n', start);
    if (end == std::string_view::npos || end == start || head[end - 1] != '\r') return kBadRequest;
    lines.push_back(head.substr(start, end - 1 - start));
    start = end + 1;
  }
  if (lines.size() < 2 || !lines.back().empty()) return kBadRequest;
  lines.pop_back();

  const std::optional<bool> http11 = SpeaksHttp11(lines.front());
  if (!http11) return kBadRequest;
  FramingFields fields;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (!ReadFieldLine(lines[i], fields)) return kBadRequest;
  }
  if (fields.hosts > 1 || (*http11 && fields.hosts == 0)) return kBadRequest;
  if (!OneLength(fields.lengths)) return kBadRequest;
  if (fields.encodings.empty()) return std::nullopt;
  if (!*http11 || !fields.lengths.empty()) return kBadRequest;
  return CodingsRefusal(fields.encodings);
}

}  // namespace corvatel::web
