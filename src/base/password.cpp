#include "base/password.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <string_view>
#include <utility>

namespace corvatel {

namespace {

constexpr std::string_view kSymbols = "!@#$%&*";
constexpr std::string_view kDigits = "23456789";
constexpr std::string_view kCapitals = "ABCDEFGHJKLMNPQRSTUVWXYZ";
// "d" occurs twice, so the mixed draw picks it twice as often; the joined
// alphabet is 57 characters with it. Keep the text as it is.
constexpr std::string_view kSmallLetters = "abcdedfghjkmnpqrst";

void SecureRandomBytes(std::uint8_t* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
}

// Uniform in [0, n) for 0 < n <= 256: bytes at or above the largest multiple
// of n are drawn again, since taking them modulo n would favour the low
// values.
std::size_t UniformIndex(std::size_t n, const RandomByteSource& source) {
  const unsigned limit = 256 - 256 % n;
  for (;;) {
    std::uint8_t byte;
    source(&byte, 1);
    if (byte < limit) return byte % n;
  }
}

void DrawFrom(std::string_view alphabet, int count,
              const RandomByteSource& source, std::string& out) {
  for (int i = 0; i < count; ++i) {
    out += alphabet[UniformIndex(alphabet.size(), source)];
  }
}

void Shuffle(std::string& text, const RandomByteSource& source) {
  for (std::size_t i = text.size(); i > 1; --i) {
    std::swap(text[i - 1], text[UniformIndex(i, source)]);
  }
}

}  // namespace

std::string GeneratePassword() { return GeneratePassword(SecureRandomBytes); }

std::string GeneratePassword(const RandomByteSource& source) {
  const std::string all = std::string(kSmallLetters) + std::string(kCapitals) +
                          std::string(kSymbols) + std::string(kDigits);
  std::string password;
  DrawFrom(kSymbols, 2, source, password);
  DrawFrom(kDigits, 3, source, password);
  DrawFrom(kCapitals, 3, source, password);
  DrawFrom(all, 2, source, password);
  Shuffle(password, source);
  return password;
}

}  // namespace corvatel
