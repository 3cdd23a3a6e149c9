#include "base/pem.h"

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/pem_fixtures.h"

namespace corvatel {
namespace {

using ::testing::HasSubstr;
namespace pem = testing::pem;

using Reader = std::function<Result<std::string>(std::string_view)>;

// Every reader takes exactly one object of its kind; what surrounds or
// follows it, a second block, another kind and an encrypted key are errors
// that say why.
TEST(ParsedPemTest, ExactlyOneObjectOfItsKind) {
  const Reader cert = ParsedCertificatePem;
  const Reader key = ParsedPrivateKeyPem;
  const Reader crl = ParsedCrlPem;
  const Reader staticKey = ParsedStaticKey;
  const Reader dh = [](std::string_view text) { return ParsedDhParametersPem(text, 2048); };
  const Reader request = ParsedCertificateRequestPem;
  const std::string ca = pem::kCa1Cert;
  struct Case {
    const char* label;
    Reader read;
    std::string text;
    const char* error;  // empty: read
  };
  const Case cases[] = {
      {"a certificate", cert, ca, ""},
      {"blank lines and CRLF around it", cert, "\r\n\n" + ca + "\n\n", ""},
      {"profile directives before it", cert, "</ca>\nscript-security 2\nup \"/bin/sh -c id\"\n<ca>\n" + ca,
       "holds text before its PEM block"},
      {"JSON after it", cert, ca + "\",\n\"addr\": \"attacker.example", "holds text after its PEM block"},
      {"a second certificate", cert, ca + pem::kCa2Cert, "holds more than one PEM block"},
      {"a key for a certificate", cert, pem::kCa1Key, "is a \"PRIVATE KEY\" PEM block, not a certificate"},
      {"armour around garbage", cert, "-----BEGIN CERTIFICATE-----\nMIIBabc\n-----END CERTIFICATE-----\n",
       "cannot be read as a certificate"},
      {"no PEM at all", cert, "garbage", "holds no PEM block"},
      {"an issued certificate after its text form", cert, pem::kEasyRsaIssuedCert, ""},
      {"a text form with a line more", cert,
       std::string(pem::kEasyRsaIssuedCert).insert(std::string(pem::kEasyRsaIssuedCert).find("-----BEGIN"), "up x\n"),
       "holds text before its PEM block"},
      {"the text form of another certificate", cert,
       std::string(pem::kEasyRsaIssuedCert).substr(0, std::string(pem::kEasyRsaIssuedCert).find("-----BEGIN")) + ca,
       "holds text before its PEM block"},
      {"an empty text", cert, "", "holds no PEM block"},
      {"a mismatched END line", cert,
       std::string(pem::kCa1Cert).replace(ca.find("END CERTIFICATE"), 15, "END X509 CRL"),
       "does not end with the END line of its PEM block"},
      {"a far too long text", cert, ca + std::string(300 * 1024, '\n'), "is too long"},
      {"a PKCS#8 key", key, pem::kCa1Key, ""},
      {"a traditional RSA key", key, pem::kCa1RsaKey, ""},
      {"an encrypted traditional key", key, pem::kCa1EncryptedKey, "is an encrypted key"},
      {"an encrypted PKCS#8 key", key,
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIC3TBXBgkqhkiG9w0BBQ0wSjAp\n-----END ENCRYPTED PRIVATE KEY-----\n",
       "is an encrypted key"},
      {"a certificate for a key", key, ca, "is a \"CERTIFICATE\" PEM block, not a private key"},
      {"a key with a directive after it", key, std::string(pem::kCa1Key) + "</key>\nup /bin/true\n",
       "holds text after its PEM block"},
      {"a revocation list", crl, pem::kCa1Crl, ""},
      {"a revocation list and a certificate", crl, std::string(pem::kCa1Crl) + ca, "holds more than one PEM block"},
      {"garbage for a revocation list", crl, "not a CRL\n", "holds no PEM block"},
      {"a static key", staticKey, pem::kStaticKey, ""},
      {"a static key with a directive after it", staticKey, std::string(pem::kStaticKey) + "</tls-auth>\nup x\n",
       "holds text after its key"},
      {"a directive before a static key", staticKey, "</tls-auth>\n" + std::string(pem::kStaticKey),
       "is not an OpenVPN static key"},
      {"a static key one line short", staticKey,
       std::string(pem::kStaticKey).erase(std::string(pem::kStaticKey).find("-----BEGIN") + 38, 33),
       "is not an OpenVPN static key"},
      {"a certificate for a static key", staticKey, ca, "is not an OpenVPN static key"},
      {"DH parameters", dh, pem::kDh2048, ""},
      {"a DH group too small", dh, pem::kDh512, "holds a 512-bit group, less than 2048 bits"},
      {"a certificate for DH parameters", dh, ca, "is a \"CERTIFICATE\" PEM block, not DH parameters"},
      {"text for DH parameters", dh, "not a dh", "holds no PEM block"},
      {"DH parameters with a directive after them", dh, std::string(pem::kDh2048) + "</dh>\nup x\n",
       "holds text after its PEM block"},
      {"armour around garbage for DH parameters", dh,
       "-----BEGIN DH PARAMETERS-----\nMIIBabc\n-----END DH PARAMETERS-----\n", "cannot be read as DH parameters"},
      {"a certificate request", request, pem::kLeafRequest, ""},
      {"a key for a certificate request", request, pem::kCa1Key,
       "is a \"PRIVATE KEY\" PEM block, not a certificate request"},
  };
  for (const Case& c : cases) {
    const Result<std::string> read = c.read(c.text);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(read) << c.label << ": " << read.error().message;
      EXPECT_EQ(c.read(*read).value(), *read) << c.label << ": written back, it reads as itself";
    } else {
      ASSERT_FALSE(read) << c.label;
      EXPECT_EQ(read.error().message, c.error) << c.label;
    }
  }
}

// What is written back is what was read, not the text that came in.
TEST(ParsedPemTest, WrittenBackFromWhatWasRead) {
  EXPECT_EQ(ParsedCertificatePem("\n\n" + std::string(pem::kCa1Cert) + "\n").value(), pem::kCa1Cert);
  const std::string issued = pem::kEasyRsaIssuedCert;
  EXPECT_EQ(ParsedCertificatePem(issued).value(), issued.substr(issued.find("-----BEGIN")));
  EXPECT_THAT(ParsedPrivateKeyPem(pem::kCa1RsaKey).value(), HasSubstr("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(ParsedStaticKey(pem::kStaticKey).value(), pem::kStaticKey);
}

TEST(ParsedPemTest, KeysSignaturesAndSerials) {
  EXPECT_TRUE(CheckKeyOfCertificate(pem::kCa1Cert, pem::kCa1Key));
  EXPECT_TRUE(CheckKeyOfCertificate(pem::kCa1Cert, pem::kCa1RsaKey));
  EXPECT_EQ(CheckKeyOfCertificate(pem::kCa1Cert, pem::kCa2Key).error().message, "is not the key of its certificate");
  EXPECT_TRUE(CheckCertificateSignedBy(pem::kLeafCert, pem::kCa1Cert));
  EXPECT_EQ(CheckCertificateSignedBy(pem::kLeafCert, pem::kCa2Cert).error().message, "is not signed by the CA");
  EXPECT_TRUE(CheckCrlSignedBy(pem::kCa1Crl, pem::kCa1Cert));
  EXPECT_EQ(CheckCrlSignedBy(pem::kCa2Crl, pem::kCa1Cert).error().message, "is not signed by the CA");
  EXPECT_EQ(CertificateSerialHex(pem::kLeafCert).value(), "1A2B");
  EXPECT_TRUE(CheckCertificateSignedBy(pem::kEasyRsaIssuedCert, pem::kEasyRsaCaCert));
}

}  // namespace
}  // namespace corvatel
