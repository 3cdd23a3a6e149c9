// Checks and descriptions of the IKEv2 certificate authority and server
// certificate, run by strongSwan's `pki` and by `openssl` on the files under
// /etc/ipsec.d (ikev2_conf.h lists them). The making and removing of the
// certificates are methods of the live record (LiveIkev2Conf).
#pragma once

#include <string>
#include <utility>

#include "corvatel/ikev2/ikev2_conf.h"

namespace corvatel {

// (valid, message): "certificate trusted, lifetimes valid" from pki, or
// "Certificate not found", "Certificate failed", "Package not found: pki".
std::pair<bool, std::string> VerifyCACert(const Ikev2Conf& record);
std::pair<bool, std::string> VerifyServerCert(const Ikev2Conf& record);
// (true, "RSA key ok") for an RSA CA key, else (false, "RSA key failed").
std::pair<bool, std::string> VerifyCAKey(const Ikev2Conf& record);
// "success" when the CA key is the key of the CA certificate, else
// "Public keys do not match" (or why nothing could be compared).
std::string VerifyCAPublicKey(const Ikev2Conf& record);
// pki's printed form of the certificate file; "" when pki is missing.
std::string GetRsaCACertInfo();
std::string GetRsaServerCertInfo();

// The size of the RSA keys the service generates: 4096 bits. A test may ask
// for 2048 through CORVATEL_IKEV2_RSA_BITS=2048 (each use is logged at
// WARN); no other value is taken.
int Ikev2RsaKeyBits();

}  // namespace corvatel
