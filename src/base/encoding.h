// Bytes written as text: standard Base64, lower-case hexadecimal and
// percent-escapes, and secret keys drawn as hexadecimal text.
//
// Safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvatel {

// Standard Base64 (RFC 4648 alphabet) with "=" padding and no line breaks.
std::string Base64Encode(std::string_view bytes);

// Two lower-case hexadecimal digits per byte.
std::string LowerHex(std::string_view bytes);

// The same for a raw buffer (a digest or random bytes).
std::string LowerHex(const unsigned char* bytes, size_t size);

// `text` with every "%XX" replaced by its byte (and "+" by a blank when
// `plus_as_space`, as in a query); nothing when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space = false);

// `size` bytes from the secure random source as lower-case hexadecimal
// (2 * size digits). Throws std::runtime_error when the source fails: a key
// must never be made from less than it.
std::string RandomLowerHex(size_t size);

// The MD5 digest of `text` as 32 lower-case hexadecimal digits. Only for
// what older files and short stable name suffixes need: never a secret's
// protection.
std::string GetMD5Hash(const std::string& text);

}  // namespace corvatel
