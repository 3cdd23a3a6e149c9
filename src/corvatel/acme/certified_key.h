// A private key with the certificate chain that proves it, as OpenSSL
// objects ready for a TLS handshake, and the PEM texts they are read from.
//
// A CertifiedKey is immutable once made and is shared (std::shared_ptr) by
// the handshakes that use it, so that a renewal can replace the current one
// while earlier handshakes still hold theirs.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvatel::acme {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;

struct CertifiedKey {
  KeyPtr key;
  // The leaf first, then the intermediates, as the server sends them.
  std::vector<CertificatePtr> chain;
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;

  const X509* leaf() const { return chain.front().get(); }
  // Whether the leaf names `host` among its DNS names.
  bool Covers(std::string_view host) const;
};

// Reads a key and a chain from PEM texts; an error when either is unreadable,
// the chain is empty or the leaf does not belong to the key.
Result<std::shared_ptr<const CertifiedKey>> ReadCertifiedKey(std::string_view key_pem, std::string_view chain_pem);

// A fresh ECDSA P-256 key.
Result<KeyPtr> GenerateKey();

// PEM texts of a private key (PKCS#8) and of a key read back from one.
Result<std::string> KeyPem(EVP_PKEY* key);
Result<KeyPtr> ReadKeyPem(std::string_view pem);

}  // namespace corvatel::acme
