// Generated passwords of VPN clients.
//
// Every draw comes from OpenSSL's secure random source; nothing here holds
// state, so calls from any thread are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace corvatel {

// Fills the buffer with random bytes.
using RandomByteSource = std::function<void(std::uint8_t* out, std::size_t n)>;

// Ten characters in random order: 2 symbols, 3 digits, 3 capitals and 2
// drawn from the small letters, capitals, symbols and digits together.
// Throws std::runtime_error if the secure random source fails, rather than
// hand out a guessable password.
std::string GeneratePassword();

// The same from `source`, so that the drawing can be checked with known bytes.
std::string GeneratePassword(const RandomByteSource& source);

}  // namespace corvatel
