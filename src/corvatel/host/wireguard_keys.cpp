#include "corvatel/host/wireguard_keys.h"

#include "base/strings.h"
#include "corvatel/host/host.h"

namespace corvatel {

namespace {

constexpr size_t kKeyLength = 44;

// Queries read what `wg` prints on standard output; a warning on standard
// error is no key.
ProcessOptions WgStdoutOnly() {
  ProcessOptions options;
  options.combine_output = false;
  return options;
}

bool IsBase64Symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/';
}

}  // namespace

std::string wgDerivePublicKeyFromPrivate(const std::string& wg_path,
                                         std::string_view private_key) {
  ProcessOptions options = WgStdoutOnly();
  options.stdin_data = std::string(private_key) + "\n";
  auto run = Host().runner().Run(wg_path, {"pubkey"}, options);
  if (!run || !run->Success()) return "";
  return std::string(TrimSpace(run->output));
}

WGKeyPair WGGenKeys() {
  auto wg = Host().Find("wg");
  if (!wg) return {};
  WGKeyPair keys;
  auto run = Host().runner().Run(*wg, {"genkey"}, WgStdoutOnly());
  if (run) keys.private_key = std::string(TrimSpace(run->output));
  keys.public_key = wgDerivePublicKeyFromPrivate(*wg, keys.private_key);
  return keys;
}

bool WGValidKeys(std::string_view private_key, std::string_view public_key) {
  auto wg = Host().Find("wg");
  if (!wg) return false;
  return wgDerivePublicKeyFromPrivate(*wg, private_key) == public_key;
}

bool WGValidKeyFormat(std::string_view key) {
  if (key.size() != kKeyLength || key.back() != '=') return false;
  // 43 symbols carry 258 bits: the 32 bytes of the key and two spare bits. A
  // second "=" would leave 42 symbols, which carry only 31 bytes.
  for (char c : key.substr(0, kKeyLength - 1)) {
    if (!IsBase64Symbol(c)) return false;
  }
  return true;
}

std::string WGDerivePublicKey(std::string_view private_key) {
  auto wg = Host().Find("wg");
  if (!wg) return "";
  return wgDerivePublicKeyFromPrivate(*wg, private_key);
}

}  // namespace corvatel
