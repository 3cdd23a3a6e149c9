// Certificate mode (LetsEncrypSSL "yes"): the ACME certificate manager made
// from the settings, and the router of the plain listener on port 80, which
// answers the certificate authority's HTTP challenges and sends every other
// request to HTTPS.
#pragma once

#include <memory>

#include "corvatel/acme/certificate_manager.h"
#include "web/router.h"

namespace corvatel::web {

inline constexpr int kHttpsPort = 443;
inline constexpr int kChallengePort = 80;

// For `Domain`, cached in DataDir + "ssl", ordered from ACMEDirectory and
// reached with ACMECABundle as its trust store (the system's when empty).
std::shared_ptr<acme::CertificateManager> MakeCertificateManager();

// Port 80: GET or HEAD of "/.well-known/acme-challenge/TOKEN" answers the
// key authorization of a running order (404 for an unknown token); every
// other request whose target is a path is redirected with 301 to
// "https://", `Domain` and the request URI, whatever its Host header says;
// a target that is no path (absolute form, "*") is answered 400. The
// manager must outlive the router.
Router ChallengeRouter(const acme::CertificateManager& manager);

}  // namespace corvatel::web
