// One certificate order with an ACME server: the account (created on first
// use, the terms of service agreed to, found again by its key afterwards),
// an order for one host name, its HTTP challenges, the certificate request
// and the download of the chain.
//
// The client answers challenges by posting their key authorizations on a
// ChallengeBoard, which the panel's port-80 listener reads; a posting is
// taken down when its authorization is settled.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "corvatel/acme/acme_transport.h"

namespace corvatel::acme {

class ChallengeBoard {
 public:
  void Publish(const std::string& token, const std::string& key_authorization);
  void Withdraw(const std::string& token);
  // The key authorization posted for `token`, if any.
  std::optional<std::string> Answer(const std::string& token) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> answers_;  // guarded by mu_
};

struct IssuedCertificate {
  std::string key_pem;    // the certificate's own, new key
  std::string chain_pem;  // leaf first
};

// Orders a certificate for `domain` from the server whose directory is at
// `directory_url`, signing as `account_key`. Polls wait a second between
// looks and give up after a few minutes; a stop request ends the order
// early with an error. Blocks for the whole exchange.
Result<IssuedCertificate> ObtainCertificate(AcmeTransport& transport, EVP_PKEY* account_key,
                                            const std::string& directory_url, const std::string& domain,
                                            ChallengeBoard& board, std::stop_token stop);

}  // namespace corvatel::acme
