// Certificates, private keys, revocation lists and OpenVPN static keys read
// as what they are and written back from what was read.
//
// Whatever the panel hands to a device or a daemon (a profile, a link page
// section, a PKI file) goes through here first: a text pasted unparsed
// carries whatever was put around or between its PEM blocks (profile
// directives, JSON, a second certificate) to the peer. Each reader takes a
// text that holds exactly one object of its kind, blank lines and white
// space around it allowed, and answers that object encoded anew as one PEM
// block of its type; anything else is an error saying why.
//
// Safe from any thread; no file is read and no program runs.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvatel {

// An X.509 certificate: one "CERTIFICATE" block, optionally after the
// certificate's own text form exactly as openssl prints it (what `openssl
// ca`, and so easy-rsa, writes into every certificate it issues).
Result<std::string> ParsedCertificatePem(std::string_view text);

// A private key that is not encrypted: one "PRIVATE KEY", "RSA PRIVATE KEY"
// or "EC PRIVATE KEY" block, written back under the label it came with.
Result<std::string> ParsedPrivateKeyPem(std::string_view text);

// A certificate revocation list: one "X509 CRL" block.
Result<std::string> ParsedCrlPem(std::string_view text);

// An OpenVPN static key (version 1): "#" comment lines, then 256 bytes as
// 16 lines of 32 hexadecimal digits between its BEGIN and END lines.
// Written back without the comments.
Result<std::string> ParsedStaticKey(std::string_view text);

// Diffie-Hellman parameters: one "DH PARAMETERS" or "X9.42 DH PARAMETERS"
// block whose prime has at least `minBits` bits. A group too small to keep
// a session secret is refused like a text that is none.
Result<std::string> ParsedDhParametersPem(std::string_view text, int minBits);

// A certificate request: one "CERTIFICATE REQUEST" block.
Result<std::string> ParsedCertificateRequestPem(std::string_view text);

// The DER form of a certificate, standard Base64 without line breaks: what
// a JSON profile carries.
Result<std::string> CertificateDerBase64(std::string_view certificatePem);

// The serial number of a certificate in upper-case hexadecimal without
// leading zeros, as a CA's index names it.
Result<std::string> CertificateSerialHex(std::string_view certificatePem);

// Whether `keyPem` is the private key of `certificatePem`. Both must read.
Result<void> CheckKeyOfCertificate(std::string_view certificatePem, std::string_view keyPem);

// Whether the certificate or CRL was signed by the key of `caPem` and names
// its subject as issuer.
Result<void> CheckCertificateSignedBy(std::string_view certificatePem, std::string_view caPem);
Result<void> CheckCrlSignedBy(std::string_view crlPem, std::string_view caPem);

}  // namespace corvatel
