// The check of the certificates and keys a restore brings in, as a whole:
// the OpenVPN CA's folder (certificate and key, revocation list, index,
// issued certificates and their keys, TLS auth key) and the IKEv2 service
// record's certificates and keys.
//
// The API never lets anyone write these texts; only a restore does, and
// what it takes goes to OpenVPN and strongSwan as their files and to every
// client in its profile. A PKI that does not hold together (a garbage
// revocation list, an encrypted CA key, an index line naming nothing) would
// be taken and answered as done, and leave every login or the next client
// add failing. Reads files only: nothing is written and no program runs.
#pragma once

#include <string>
#include <vector>

#include "base/outcome.h"

namespace corvatel {

// Checks the staged OpenVPN PKI ("openvpn/pki/") when `stores` holds
// "openvpn", and the staged "ikev2/IKEv2.conf" when it holds "ikev2".
// `stagedRoot` is the staging tree, ending in "/". Done, or refused without
// a form field, naming the staged entry and what is wrong with it:
// "openvpn/pki/crl.pem: is not signed by the CA".
Outcome CheckRestoredPki(const std::string& stagedRoot, const std::vector<std::string>& stores);

}  // namespace corvatel
