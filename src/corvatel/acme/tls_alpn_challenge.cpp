/*
 * Makes a throwaway key and self-signed certificate for one host name and hands them out as a
 * shared, read-only CertifiedKey. MakeTlsAlpnCertificate fills in the X.509 fields, calls
 * AddAcmeIdentifier for the digest extension, and signs last. OpenSSL objects sit in owning
 * pointers or are freed before the next return, so a failed step leaves nothing behind.
 */
#include "corvatel/acme/tls_alpn_challenge.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <chrono>

namespace corvatel::acme {

namespace {

using namespace std::chrono_literals;

constexpr const char* kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";

// The free function is part of the type, so the deleter holds no data and a pointer cannot be
// paired with the wrong one at run time.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* object) const { Free(object); }
};
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Freer<ASN1_OBJECT, ASN1_OBJECT_free>>;
using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, Freer<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;

// The extension's value: the DER of an OCTET STRING holding the digest.
bool AddAcmeIdentifier(X509* certificate, const std::string& key_authorization) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_Digest(key_authorization.data(), key_authorization.size(), digest, &digest_length, EVP_sha256(), nullptr) !=
      1) {
    return false;
  }
  // Two layers are needed, because X.509 wraps each extension value in an OCTET STRING of its own.
  // The 32-byte digest becomes 34 bytes of DER (04 20, then the digest), and those are the content
  // of the outer string.
  OctetsPtr inner(ASN1_OCTET_STRING_new());
  if (!inner || ASN1_OCTET_STRING_set(inner.get(), digest, static_cast<int>(digest_length)) != 1) return false;
  unsigned char* der = nullptr;
  const int der_length = i2d_ASN1_OCTET_STRING(inner.get(), &der);
  if (der_length <= 0) return false;
  OctetsPtr value(ASN1_OCTET_STRING_new());
  // The outcome is kept rather than returned at once, so that der, which i2d allocated and the set
  // call copied, is freed on both paths.
  const bool set = value && ASN1_OCTET_STRING_set(value.get(), der, der_length) == 1;
  OPENSSL_free(der);
  ObjectPtr oid(OBJ_txt2obj(kAcmeIdentifierOid, 1));
  if (!set || !oid) return false;
  // The 1 marks the extension critical. X509_add_ext then stores a copy, so this one is still ours
  // to free.
  ExtensionPtr extension(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

}  // namespace

Result<std::shared_ptr<const CertifiedKey>> MakeTlsAlpnCertificate(const std::string& domain,
                                                                   const std::string& key_authorization) {
  auto key = GenerateKey();
  if (!key) return key.error();
  CertificatePtr certificate(X509_new());
  if (!certificate) return Error{"cannot make the challenge certificate"};
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial needs no extra zero byte in DER: a first byte of 0x9C
  // becomes 0x1C.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const auto now = std::chrono::system_clock::now();
  X509_NAME* name = X509_get_subject_name(certificate.get());
  const std::string names = "DNS:" + domain;
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
  ExtensionPtr alt_names(X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, names.c_str()));
  // The chain stops at the first failure, and its order matters: the subject is filled before it
  // is copied as issuer, and the signature comes last because it covers all the fields before it.
  // Version 2 is how X.509 writes v3, which extensions require.
  const bool made =
      number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get())) != nullptr &&
      X509_set_version(certificate.get(), 2) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(domain.c_str()), -1,
                                 -1, 0) == 1 &&
      X509_set_issuer_name(certificate.get(), name) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7 * 24 * 3600) != nullptr &&
      X509_set_pubkey(certificate.get(), key->get()) == 1 && alt_names &&
      X509_add_ext(certificate.get(), alt_names.get(), -1) == 1 &&
      AddAcmeIdentifier(certificate.get(), key_authorization) &&
      X509_sign(certificate.get(), key->get(), EVP_sha256()) > 0;
  // Freed before the result is tested, so a failure releases it too; BN_free accepts null.
  BN_free(number);
  if (!made) return Error{"cannot make the challenge certificate"};
  auto answer = std::make_shared<CertifiedKey>();
  answer->key = std::move(*key);
  answer->chain.push_back(std::move(certificate));
  // These repeat the validity written into the certificate, an hour back and seven days ahead;
  // change both places together.
  answer->not_before = now - 1h;
  answer->not_after = now + 7 * 24h;
  return std::shared_ptr<const CertifiedKey>(std::move(answer));
}

}  // namespace corvatel::acme
