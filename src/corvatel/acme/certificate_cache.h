// The certificate cache of certificate mode, one folder (DataDir + "ssl",
// mode 0700) that backups leave out:
//   account.key      the ACME account's private key (PEM)
//   <domain>.pem     a certificate's private key followed by its chain
// Every file is written whole (temporary file, rename) with mode 0600, and
// key and chain share one file so that a crash never pairs a chain with a
// key it does not belong to.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "corvatel/acme/acme_client.h"
#include "corvatel/acme/certified_key.h"

namespace corvatel::acme {

class CertificateCache {
 public:
  explicit CertificateCache(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The account key, made and stored on first use.
  Result<KeyPtr> AccountKey() const;

  // The cached certificate of `domain` (a checked host name).
  Result<std::shared_ptr<const CertifiedKey>> Load(const std::string& domain) const;

  // Stores a newly issued certificate and answers it as read back.
  Result<std::shared_ptr<const CertifiedKey>> Store(const std::string& domain, const IssuedCertificate& issued) const;

 private:
  Result<void> Write(const std::string& name, const std::string& text) const;

  std::filesystem::path dir_;
};

}  // namespace corvatel::acme
