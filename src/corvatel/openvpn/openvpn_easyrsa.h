// How the certificate authority's files run easy-rsa and report it: shared
// by the PKI steps (openvpn_pki.cpp) and the revocation of a name's
// certificates by serial (openvpn_pki_serials.cpp).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "corvatel/host/host.h"
#include "corvatel/openvpn/openvpn_settings.h"

namespace corvatel::easyrsa {

// Building DH parameters takes minutes on a slow host.
inline constexpr auto kToolTimeout = std::chrono::minutes(10);

inline Result<ProcessResult> EasyRsa(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
  return Host().RunToEndIn(easyrsaEnv(extra), kEasyRsaProgram, args, kToolTimeout);
}

inline bool Succeeded(const Result<ProcessResult>& run) { return run && run->Success(); }
// Both outputs together, for the log; "" when it could not start.
inline std::string PrintedBy(const Result<ProcessResult>& run) { return run ? run->output : ""; }
// How the run failed, for the user.
inline std::string FailureOf(const Result<ProcessResult>& run) { return run ? run->Describe() : run.error().message; }

inline std::string Pki(const std::string& relative) { return OpenVpnPkiDir() + relative; }

// The entities easy-rsa keeps the authority's own files under, in the same
// folders as the clients': "ca" (private/ca.key beside ca.crt) and "server"
// (issued/server.crt, private/server.key, reqs/server.req). A client of
// either name would have its certificate steps run on them.
inline constexpr const char* kCaEntity = "ca";
inline constexpr const char* kServerEntity = "server";

// easy-rsa fails a client's certificate when the PKI folder cannot take it
// (a full disk, say), never for the name, which is checked before: the
// server failed, as any other change that could not be written.
inline Outcome CertificateNotSaved(const std::string& clientName, const std::string& why) {
  return Outcome::CouldNotSave("Could not save the OpenVPN certificate of " + clientName + ": " + why);
}

}  // namespace corvatel::easyrsa
