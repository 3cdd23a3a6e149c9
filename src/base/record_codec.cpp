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

}  // namespace

std::string DumpJson(const Json& value) {
  // Invalid UTF-8 in a stored text becomes U+FFFD instead of failing the write.
  return EscapeHtmlSensitive(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string DumpJsonIndented(const Json& value) {
  return EscapeHtmlSensitive(value.dump(2, ' ', false, Json::error_handler_t::replace));
}

Result<Json> ParseJson(std::string_view text) {
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Error{"json: invalid document"};
  return parsed;
}

}  // namespace corvatel
