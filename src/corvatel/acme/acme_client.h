// One certificate order with an ACME server: the account (created on first
// use, the terms of service agreed to, found again by its key afterwards),
// an order for one host name, its challenges, the certificate request and
// the download of the chain.
//
// The client answers challenges by posting on a ChallengeBoard: the key
// authorization of an "http-01" challenge, which the panel's port-80
// listener reads, or the certificate of a "tls-alpn-01" one, which the
// port-443 listener presents to an "acme-tls/1" handshake. A posting is
// taken down when its authorization is settled.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "corvatel/acme/acme_transport.h"
#include "corvatel/acme/certified_key.h"

namespace corvatel::acme {

class ChallengeBoard {
 public:
  void Publish(const std::string& token, const std::string& key_authorization);
  void Withdraw(const std::string& token);
  // The key authorization posted for `token`, if any.
  std::optional<std::string> Answer(const std::string& token) const;

  void PublishCertificate(std::shared_ptr<const CertifiedKey> certificate);
  void WithdrawCertificate();
  // The "tls-alpn-01" certificate of the validation running, if any.
  std::shared_ptr<const CertifiedKey> Certificate() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> answers_;  // guarded by mu_
  std::shared_ptr<const CertifiedKey> certificate_;  // guarded by mu_
};

struct IssuedCertificate {
  std::string key_pem;    // the certificate's own, new key
  std::string chain_pem;  // leaf first
};

// Orders a certificate for `domain` from the server whose directory is at
// `directory_url`, signing as `account_key`: through the "http-01"
// challenge, and when that fails (port 80 is not reachable from the CA,
// or the CA offers no such challenge) through a new order answered by
// "tls-alpn-01". Polls wait a second between looks and give up after a few
// minutes; a stop request ends the order early with an error. Blocks for
// the whole exchange.
Result<IssuedCertificate> ObtainCertificate(AcmeTransport& transport, EVP_PKEY* account_key,
                                            const std::string& directory_url, const std::string& domain,
                                            ChallengeBoard& board, std::stop_token stop);

}  // namespace corvatel::acme
