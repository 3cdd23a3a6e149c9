/*
 * Turns PEM texts into OpenSSL objects and back. ReadCertifiedKey builds the key first, then the
 * chain, and hands the pair out as const only after the leaf has been matched to the key. Smart
 * pointers own the OpenSSL objects, so early returns free them.
 */
#include "corvatel/acme/certified_key.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace corvatel::acme {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's memory without copying it, so `text` must outlive it.
BioPtr ReadingBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Certificate times are UTC, hence timegm and not mktime, which would apply the local zone. A null
// or unparsable time gives the epoch.
std::chrono::system_clock::time_point TimePoint(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

}  // namespace

bool CertifiedKey::Covers(std::string_view host) const {
  // Wildcards do not count: a leaf for "*.example.com" does not cover "a.example.com".
  return !chain.empty() &&
         X509_check_host(const_cast<X509*>(leaf()), host.data(), host.size(), X509_CHECK_FLAG_NO_WILDCARDS,
                         nullptr) == 1;
}

Result<std::shared_ptr<const CertifiedKey>> ReadCertifiedKey(std::string_view key_pem, std::string_view chain_pem) {
  auto key = ReadKeyPem(key_pem);
  if (!key) return key.error();
  auto certified = std::make_shared<CertifiedKey>();
  certified->key = std::move(*key);
  BioPtr bio = ReadingBio(chain_pem);
  // Each call reads on from where the last stopped and passes over blocks that are no certificate,
  // such as a key ahead of the chain. The chain takes ownership of what it returns.
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certified->chain.emplace_back(certificate);
  }
  if (certified->chain.empty()) return Error{"no certificate in the chain"};
  if (X509_check_private_key(certified->chain.front().get(), certified->key.get()) != 1) {
    return Error{"the certificate does not belong to the key"};
  }
  certified->not_before = TimePoint(X509_get0_notBefore(certified->leaf()));
  certified->not_after = TimePoint(X509_get0_notAfter(certified->leaf()));
  return std::shared_ptr<const CertifiedKey>(std::move(certified));
}

Result<KeyPtr> GenerateKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Error{"cannot generate a key"};
  return key;
}

Result<std::string> KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error{"cannot write the key"};
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
  return std::string(data, static_cast<size_t>(size));
}

Result<KeyPtr> ReadKeyPem(std::string_view pem) {
  BioPtr bio = ReadingBio(pem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Error{"unreadable key"};
  return key;
}

}  // namespace corvatel::acme
