/*
 * Builds the signed request bodies of ACME from an EC key held by OpenSSL. PublicJwk reads the
 * key's two coordinates, JwkThumbprint hashes that JWK, and KeyAuthorization joins the hash to a
 * token. SignJws encodes header and payload, has SignEs256 sign the joined text, and wraps the
 * three parts as JSON. Nothing is kept between calls, and OpenSSL failures come back as Error
 * values.
 */
#include "corvatel/acme/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>

#include <memory>

#include "base/encoding.h"

namespace corvatel::acme {

namespace {

// A P-256 coordinate and half of an ES256 signature are 32 bytes each.
constexpr int kCoordinateBytes = 32;

std::string Sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

Result<std::string> Coordinate(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which is then ours to free.
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) return Error{"not an EC key"};
  std::string bytes(kCoordinateBytes, '\0');
  // Pads on the left with zeros, so a coordinate that needs only 31 bytes still fills 32. One that
  // does not fit, as a 48-byte P-384 coordinate, gives -1.
  int written = BN_bn2binpad(number, reinterpret_cast<unsigned char*>(bytes.data()), kCoordinateBytes);
  BN_free(number);
  if (written != kCoordinateBytes) return Error{"not a P-256 key"};
  return bytes;
}

// JWS wants r and s side by side; OpenSSL signs in DER.
Result<std::string> RawSignature(const std::string& der) {
  // d2i_ECDSA_SIG advances the pointer it is given, hence a separate cursor.
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())), ECDSA_SIG_free);
  if (!signature) return Error{"unreadable signature"};
  std::string raw(2 * kCoordinateBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // DER drops leading zeros, so r and s vary in length; padding each to 32 bytes puts s at offset
  // 32 every time. The get0 calls lend numbers that signature still owns.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), out, kCoordinateBytes) != kCoordinateBytes ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), out + kCoordinateBytes, kCoordinateBytes) != kCoordinateBytes) {
    return Error{"signature too long"};
  }
  return raw;
}

Result<std::string> SignEs256(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t size = 0;
  // EVP hashes the input itself, so callers pass the plain text. This first EVP_DigestSign, with
  // no output buffer, only asks for the largest possible size.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return Error{"cannot sign"};
  }
  std::string der(size, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Error{"cannot sign"};
  }
  // The second call sets size to the bytes really written: for P-256 perhaps 70 of the 72
  // reserved.
  der.resize(size);
  return RawSignature(der);
}

}  // namespace

std::string Base64Url(std::string_view bytes) {
  // The URL-safe alphabet of the standard encoding, without padding.
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  // For example, the bytes 0xFB 0xFF encode as "+/8=", lose the padding above and leave as "-_8".
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<nlohmann::json> PublicJwk(EVP_PKEY* key) {
  auto x = Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return x.error();
  auto y = Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return y.error();
  // The thumbprint covers every member of this object, so adding one here would change each key
  // authorization.
  return nlohmann::json{{"crv", "P-256"}, {"kty", "EC"}, {"x", Base64Url(*x)}, {"y", Base64Url(*y)}};
}

// nlohmann::json keeps object members sorted by name and dump() writes no
// blanks, which is exactly the thumbprint's canonical form.
std::string JwkThumbprint(const nlohmann::json& jwk) { return Base64Url(Sha256(jwk.dump())); }

std::string KeyAuthorization(std::string_view token, const nlohmann::json& jwk) {
  return std::string(token) + "." + JwkThumbprint(jwk);
}

Result<std::string> SignJws(EVP_PKEY* key, const nlohmann::json& jwk, std::string_view kid, std::string_view nonce,
                            std::string_view url, std::string_view payload) {
  nlohmann::json header{{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  if (kid.empty()) {
    header["jwk"] = jwk;
  } else {
    header["kid"] = kid;
  }
  const std::string protected_part = Base64Url(header.dump());
  const std::string payload_part = Base64Url(payload);
  // The signature covers the encoded text, not the JSON behind it, so the same two strings must go
  // into the result unchanged.
  auto signature = SignEs256(key, protected_part + "." + payload_part);
  if (!signature) return signature.error();
  return nlohmann::json{{"protected", protected_part}, {"payload", payload_part}, {"signature", Base64Url(*signature)}}
      .dump();
}

}  // namespace corvatel::acme
