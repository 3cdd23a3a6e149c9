// Bytes written as text: standard Base64 and lower-case hexadecimal.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvatel {

// Standard Base64 (RFC 4648 alphabet) with "=" padding and no line breaks.
std::string Base64Encode(std::string_view bytes);

// Two lower-case hexadecimal digits per byte.
std::string LowerHex(std::string_view bytes);

}  // namespace corvatel
