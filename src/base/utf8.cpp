/*
 * Decodes UTF-8 by hand, one code point a call, and counts characters by repeating that until the
 * text ends. Every call moves `pos` by at least one byte, so malformed input cannot stall the
 * count.
 */
#include "base/utf8.h"

namespace corvatel {

uint32_t NextCodePoint(std::string_view text, size_t& pos) {
  constexpr uint32_t kReplacement = 0xFFFD;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t lead = byte(pos);
  int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || pos + length > text.size()) {
    ++pos;
    return lead < 0x80 ? lead : kReplacement;
  }
  if (length == 1) {
    ++pos;
    return lead;
  }
  // Drops the length bits of the lead byte: for three bytes 0x7F >> 3 is 0x0F, so 0xE2 leaves 0x2.
  uint32_t code = lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    uint8_t next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    code = (code << 6) | (next & 0x3F);
  }
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // The bytes C0 80 decode to 0, below the 0x80 that two bytes must reach, and are refused as
  // overlong.
  bool valid = code >= kSmallest[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
  if (!valid) {
    ++pos;
    return kReplacement;
  }
  pos += length;
  return code;
}

size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) NextCodePoint(text, pos);
  return count;
}

}  // namespace corvatel
