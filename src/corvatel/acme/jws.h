// The signed requests of the ACME protocol: JSON Web Signatures (flattened
// JSON form, ES256) over a P-256 account key, the key's JSON Web Key and its
// thumbprint, and the key authorization that answers a challenge.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace corvatel::acme {

// Base64 in the URL alphabet, without padding.
std::string Base64Url(std::string_view bytes);

// The public half of a P-256 key as a JWK {"crv","kty","x","y"}.
Result<nlohmann::json> PublicJwk(EVP_PKEY* key);

// The JWK thumbprint: the Base64Url SHA-256 of the JWK's members written in
// lexicographic order without blanks.
std::string JwkThumbprint(const nlohmann::json& jwk);

// token "." thumbprint: the text an HTTP challenge is answered with.
std::string KeyAuthorization(std::string_view token, const nlohmann::json& jwk);

// Signs `payload` (already JSON text, or "" for a POST-as-GET) for `url`.
// The header names the account by `kid` when it is not empty, else carries
// the public key itself (only the account's own creation does that).
Result<std::string> SignJws(EVP_PKEY* key, const nlohmann::json& jwk, std::string_view kid, std::string_view nonce,
                            std::string_view url, std::string_view payload);

}  // namespace corvatel::acme
