// WireGuard key pairs: made and checked by the host's `wg` program, which
// reads private keys on standard input only, so no key ever appears in an
// argument vector or a log line.
#pragma once

#include <string>
#include <string_view>

namespace corvatel {

struct WGKeyPair {
  std::string private_key;
  std::string public_key;
};

// A fresh key pair from `wg genkey` and `wg pubkey`; both empty when `wg` is
// not installed.
WGKeyPair WGGenKeys();

// Whether `public_key` is the key `wg` derives from `private_key` (byte for
// byte; a key `wg` refuses derives ""). False when `wg` is not installed.
bool WGValidKeys(std::string_view private_key, std::string_view public_key);

// 44 characters, the last one "=", decoding as standard Base64 with padding
// to exactly 32 bytes. Like the common decoders, the two spare bits of the
// last symbol are not required to be zero.
bool WGValidKeyFormat(std::string_view key);

// The public key of `private_key`; "" when `wg` is not installed or refuses
// the key.
std::string WGDerivePublicKey(std::string_view private_key);

// Runs `wg` (the full path `wg_path`) with "pubkey", the key on standard
// input; "" when the run fails.
std::string wgDerivePublicKeyFromPrivate(const std::string& wg_path,
                                         std::string_view private_key);

}  // namespace corvatel
