/*
 * Keeps the account key and the issued certificates as PEM files in one folder. Store checks a
 * pair before writing it and Load checks it again when reading, both through ReadCertifiedKey; all
 * writing goes through Write, which sets up the folder first.
 */
#include "corvatel/acme/certificate_cache.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/record_file.h"

namespace corvatel::acme {

namespace {

constexpr const char* kAccountKeyFile = "account.key";
constexpr mode_t kSecretMode = 0600;
constexpr mode_t kCacheDirMode = 0700;

}  // namespace

Result<KeyPtr> CertificateCache::AccountKey() const {
  const auto path = dir_ / kAccountKeyFile;
  // Only a missing file leads to a new key. An unreadable one is an error, because replacing it
  // would silently switch to another ACME account.
  if (FileExists(path)) {
    auto text = ReadWholeFile(path);
    if (!text) return text.error();
    return ReadKeyPem(*text);
  }
  auto key = GenerateKey();
  if (!key) return key.error();
  auto pem = KeyPem(key->get());
  if (!pem) return pem.error();
  if (auto written = Write(kAccountKeyFile, *pem); !written.ok()) return written.error();
  return key;
}

Result<std::shared_ptr<const CertifiedKey>> CertificateCache::Load(const std::string& domain) const {
  auto text = ReadWholeFile(dir_ / (domain + ".pem"));
  if (!text) return text.error();
  // The same text serves as key and chain, since the PEM readers skip blocks of other types.
  return ReadCertifiedKey(*text, *text);
}

Result<std::shared_ptr<const CertifiedKey>> CertificateCache::Store(const std::string& domain,
                                                                    const IssuedCertificate& issued) const {
  auto certified = ReadCertifiedKey(issued.key_pem, issued.chain_pem);
  if (!certified) return certified.error();
  if (auto written = Write(domain + ".pem", issued.key_pem + issued.chain_pem); !written.ok()) return written.error();
  return certified;
}

Result<void> CertificateCache::Write(const std::string& name, const std::string& text) const {
  if (auto made = MakeDirectories(dir_); !made.ok()) return made;
  // Set on every write, so a folder that already existed with wider rights is narrowed before a
  // key goes in.
  if (::chmod(dir_.c_str(), kCacheDirMode) != 0) return Error{"cannot protect " + dir_.string()};
  return WriteFileAtomically(dir_ / name, text, kSecretMode);
}

}  // namespace corvatel::acme
