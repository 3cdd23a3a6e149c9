// The certificate that answers a "tls-alpn-01" challenge: self-signed, for
// the one host name being validated, carrying in a critical acmeIdentifier
// extension (1.3.6.1.5.5.7.1.31) the SHA-256 digest of the challenge's key
// authorization. The CA reads it from an "acme-tls/1" handshake on port
// 443 and compares the digest.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "corvatel/acme/certified_key.h"

namespace corvatel::acme {

Result<std::shared_ptr<const CertifiedKey>> MakeTlsAlpnCertificate(const std::string& domain,
                                                                   const std::string& key_authorization);

}  // namespace corvatel::acme
