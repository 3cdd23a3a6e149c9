/*
 * Checks the signing of ACME requests from the receiver's side: the signature is verified with a
 * public key rebuilt from the JWK inside the message, not with the key that signed it. The fixture
 * makes a fresh key and JWK for each test, and the signed JSON is taken apart by a decoder written
 * here, apart from the encoder under test. The thumbprint is likewise computed again from JWK text
 * put together by hand.
 */
#include "corvatel/acme/jws.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvatel/acme/certified_key.h"

namespace corvatel::acme {
namespace {

using nlohmann::json;

// Turns the two URL letters back into '+' and '/', pads to a multiple of four and lets OpenSSL
// decode. Callers must pass valid base64url text.
std::string FromBase64Url(const std::string& text) {
  std::string standard = text;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (standard.size() % 4 != 0) standard += '=';
  std::string out(standard.size(), '\0');
  int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
  // EVP_DecodeBlock counts padding as zero bytes, so one byte is cut for each '=' added. "Zg"
  // becomes "Zg==", decodes to 3 bytes and keeps 1; "Zm8" becomes "Zm8=" and keeps 2.
  out.resize(static_cast<size_t>(size) - (text.size() % 4 == 2 ? 2 : text.size() % 4 == 3 ? 1 : 0));
  return out;
}

// The public key a server rebuilds from the JWK alone.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> KeyFromJwk(const json& jwk) {
  // An uncompressed curve point is the byte 4 followed by x and y: 65 bytes for two coordinates of
  // 32.
  std::string point = "\x04" + FromBase64Url(jwk["x"]) + FromBase64Url(jwk["y"]);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  // The builder keeps a pointer to these bytes until OSSL_PARAM_BLD_to_param copies them, so point
  // has to live that long.
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(context);
  EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return {key, EVP_PKEY_free};
}

// Checks an ES256 signature (r and s side by side) the way a server does.
bool Verifies(EVP_PKEY* key, const std::string& input, const std::string& raw) {
  // The reads below take bytes 0 to 31 as r and 32 to 63 as s, so they need exactly this length.
  if (raw.size() != 64) return false;
  ECDSA_SIG* signature = ECDSA_SIG_new();
  // On success the signature owns both numbers, so ECDSA_SIG_free releases them as well.
  ECDSA_SIG_set0(signature, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  // EVP_DigestVerify wants an ECDSA signature in DER form. Starting from null makes i2d_ECDSA_SIG
  // allocate the buffer, hence the OPENSSL_free below.
  unsigned char* der = nullptr;
  int der_size = i2d_ECDSA_SIG(signature, &der);
  ECDSA_SIG_free(signature);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool good = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(context, der, static_cast<size_t>(der_size),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(context);
  OPENSSL_free(der);
  return good;
}

// Lengths 0 to 5 cover each remainder of a division by three. The bytes fb ff bf split into the
// values 62, 63, 62, 63 and so reach both URL letters, and the two zero bytes show that the input
// is not cut at a NUL.
TEST(Base64Url, UsesTheUrlAlphabetWithoutPadding) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},
      {std::string("\x00\x00", 2), "AAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Url(c.bytes), c.text) << c.text;
}

class JwsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = GenerateKey();
    // A fatal failure in SetUp keeps the test body from running, so the tests use key_ and jwk_
    // without a check.
    ASSERT_TRUE(key.ok());
    key_ = std::move(*key);
    auto jwk = PublicJwk(key_.get());
    ASSERT_TRUE(jwk.ok());
    jwk_ = *jwk;
  }

  KeyPtr key_;
  json jwk_;
};

TEST_F(JwsTest, TheJwkAloneVerifiesTheSignature) {
  auto jws = SignJws(key_.get(), jwk_, "", "nonce-1", "https://ca.example/new-acct", R"({"termsOfServiceAgreed":true})");
  ASSERT_TRUE(jws.ok());
  json body = json::parse(*jws);
  json header = json::parse(FromBase64Url(body["protected"]));
  // Compares the whole object, so an extra field such as kid would fail here too.
  EXPECT_EQ(header, (json{{"alg", "ES256"}, {"nonce", "nonce-1"}, {"url", "https://ca.example/new-acct"}, {"jwk", jwk_}}));
  EXPECT_EQ(FromBase64Url(body["payload"]), R"({"termsOfServiceAgreed":true})");

  auto public_key = KeyFromJwk(header["jwk"]);
  ASSERT_NE(public_key, nullptr);
  const std::string input = body["protected"].get<std::string>() + "." + body["payload"].get<std::string>();
  EXPECT_TRUE(Verifies(public_key.get(), input, FromBase64Url(body["signature"])));
  // One more character must break the signature; this also shows that the helper can say no.
  EXPECT_FALSE(Verifies(public_key.get(), input + "x", FromBase64Url(body["signature"])));
}

TEST_F(JwsTest, AnAccountRequestNamesTheKidAndAPostAsGetHasAnEmptyPayload) {
  auto jws = SignJws(key_.get(), jwk_, "https://ca.example/acct/7", "n2", "https://ca.example/order/1", "");
  ASSERT_TRUE(jws.ok());
  json body = json::parse(*jws);
  json header = json::parse(FromBase64Url(body["protected"]));
  EXPECT_EQ(header["kid"], "https://ca.example/acct/7");
  EXPECT_FALSE(header.contains("jwk"));
  EXPECT_EQ(body["payload"], "");
}

TEST_F(JwsTest, TheKeyAuthorizationCarriesTheThumbprintOfTheCanonicalJwk) {
  EXPECT_EQ(jwk_["crv"], "P-256");
  EXPECT_EQ(jwk_["kty"], "EC");
  EXPECT_EQ(FromBase64Url(jwk_["x"]).size(), 32u);
  EXPECT_EQ(FromBase64Url(jwk_["y"]).size(), 32u);
  // A JWK thumbprint hashes the required members in alphabetical order and without spaces, so this
  // text must match byte for byte.
  const std::string canonical = R"({"crv":"P-256","kty":"EC","x":")" + jwk_["x"].get<std::string>() + R"(","y":")" +
                                jwk_["y"].get<std::string>() + R"("})";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
  EXPECT_EQ(KeyAuthorization("tok-EN_1", jwk_),
            "tok-EN_1." + Base64Url(std::string(reinterpret_cast<char*>(digest), sizeof digest)));
}

}  // namespace
}  // namespace corvatel::acme
