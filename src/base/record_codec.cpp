#include "base/record_codec.h"

namespace corvatel {

namespace {

// Record text ends up inside console pages; writing these three as escapes
// keeps a stored value from ever closing a script or starting a tag. They can
// only occur inside JSON strings, so a plain replacement is exact.
std::string EscapeHtmlSensitive(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// Whether `text` nests objects and lists at most `limit` deep; brackets in
// strings do not count. One pass, before the parser sees the text; whether
// it is JSON at all is the parser's to say.
bool NestsAtMost(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string DumpJson(const Json& value) {
  // Invalid UTF-8 in a stored text becomes U+FFFD instead of failing the write.
  return EscapeHtmlSensitive(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string DumpJsonIndented(const Json& value) {
  return EscapeHtmlSensitive(value.dump(2, ' ', false, Json::error_handler_t::replace));
}

Result<Json> ParseJson(std::string_view text) {
  if (!NestsAtMost(text, kMaxJsonDepth)) return Error{kJsonTooDeep};
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Error{"json: invalid document"};
  return parsed;
}

}  // namespace corvatel
