// The ACME certificate manager of certificate mode: holds the certificate
// of the one host name `Domain`, loads it from the cache at start, obtains
// it when there is none and renews it when it is due, and answers the
// challenges of its own orders (HTTP on port 80, TLS-ALPN on 443).
//
// Run() does the obtaining on the caller's task (StartWeb gives it one);
// handshakes read the current certificate concurrently through
// CertificateFor(), which never waits on the network.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "corvatel/acme/acme_client.h"
#include "corvatel/acme/acme_transport.h"
#include "corvatel/acme/certificate_cache.h"
#include "corvatel/acme/certified_key.h"

namespace corvatel::acme {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Whether `name` can be the host name of a certificate: dot-separated
// labels of lower-case letters, digits and inner hyphens, at least two.
bool IsCertificateDomain(std::string_view name);

class CertificateManager {
 public:
  // `domain` is taken in lower case; one that is no host name gets no
  // certificate (logged once, here).
  CertificateManager(std::string domain, std::filesystem::path cache_dir, std::string directory_url,
                     std::unique_ptr<AcmeTransport> transport, Clock clock = std::chrono::system_clock::now);
  CertificateManager(const CertificateManager&) = delete;
  CertificateManager& operator=(const CertificateManager&) = delete;

  // Obtains the certificate when the cache has none fit for use, renews it
  // when due, and looks again twice a day, until `stop`. A failed order is
  // retried after a wait that doubles from a few minutes up to the check
  // period, which keeps the CA's failure limits out of reach.
  void Run(std::stop_token stop);

  // The certificate for a handshake naming `server_name`; none for another
  // name, for a handshake without one, or before the first is obtained.
  std::shared_ptr<const CertifiedKey> CertificateFor(std::string_view server_name) const;

  // The key authorization for a challenge token of a running order.
  std::optional<std::string> ChallengeAnswer(const std::string& token) const { return board_.Answer(token); }
  // The certificate for an "acme-tls/1" handshake naming `server_name`
  // while a "tls-alpn-01" validation of the domain runs; none otherwise.
  std::shared_ptr<const CertifiedKey> ChallengeCertificateFor(std::string_view server_name) const;

 private:
  std::shared_ptr<const CertifiedKey> Current() const;
  bool Obtain(std::stop_token stop);

  std::string domain_;
  bool usable_domain_;
  CertificateCache cache_;
  std::string directory_url_;
  std::unique_ptr<AcmeTransport> transport_;
  Clock clock_;
  ChallengeBoard board_;
  mutable std::mutex mu_;
  std::shared_ptr<const CertifiedKey> current_;  // guarded by mu_
};

}  // namespace corvatel::acme
