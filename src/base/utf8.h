// Reading UTF-8 text one code point at a time, as a name that reaches a hash
// or a limit is counted in characters rather than bytes.
//
// Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvatel {

// The next code point of `text` from `pos`, advancing `pos`. A byte that does
// not start a well-formed sequence (truncated, overlong, a surrogate or past
// U+10FFFF) counts as U+FFFD and is skipped alone, so the following bytes are
// read again as fresh starts. Precondition: pos < text.size().
uint32_t NextCodePoint(std::string_view text, size_t& pos);

// How many characters `text` holds, read as NextCodePoint reads them: the
// length that a limit "of N characters" speaks of, where "ü" is one
// character and two bytes.
size_t CharacterCount(std::string_view text);

}  // namespace corvatel
