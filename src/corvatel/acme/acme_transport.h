// The HTTPS exchanges with an ACME server, behind a seam: the client speaks
// the protocol over an AcmeTransport, the panel's one goes out through
// libcurl and tests may put a scripted one in its place.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace corvatel::acme {

struct AcmeAnswer {
  long status = 0;
  std::string body;
  std::string location;      // the "Location" header
  std::string replay_nonce;  // the "Replay-Nonce" header
};

class AcmeTransport {
 public:
  virtual ~AcmeTransport() = default;
  // GET, or HEAD when `head`; an error only when no answer came.
  virtual Result<AcmeAnswer> Get(const std::string& url, bool head = false) = 0;
  // POST of a JWS body ("application/jose+json").
  virtual Result<AcmeAnswer> Post(const std::string& url, const std::string& jws) = 0;
};

// Over libcurl, HTTPS only, redirects not followed. The server's certificate
// is checked against `ca_bundle` (a PEM file) when it is not empty, else
// against the system's trust store; checking is never switched off.
std::unique_ptr<AcmeTransport> MakeCurlTransport(std::string ca_bundle);

}  // namespace corvatel::acme
