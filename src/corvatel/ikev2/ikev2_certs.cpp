/*
 * Creates, imports, checks and removes the RSA root and server certificates of the IKEv2 service
 * by running pki and openssl on the host. Each certificate and key lives twice: as PEM text in the
 * Ikev2Conf record and as a file the tools read by path. The methods of LiveIkev2Conf hold
 * service_mu_ from start to end, edit a copy of the live record and make it live with Set near the
 * end, so an early return leaves the live record as it was. A root has to exist before a server
 * certificate can be issued, and removing the root removes the server certificate with it.
 */
#include "corvatel/ikev2/ikev2_certs.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <tuple>
#include <system_error>
#include <utility>
#include <vector>

#include "base/address.h"
#include "base/pem.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/log.h"
#include "corvatel/host/host.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/networks/networks_validation.h"
#include "corvatel/networks/ports.h"

namespace corvatel {

namespace {

// Size of both the CA key and the server key, unless the environment asks for 2048
// (Ikev2RsaKeyBits).
constexpr int kRsaKeyBits = 4096;
constexpr const char* kNoPki = "Package not found: pki";
// What a certificate change that failed names (Ikev2NotApplied, Ikev2NotSaved).
constexpr const char* kCa = "certificate authority";
constexpr const char* kServer = "server certificate";
constexpr const char* kRootExists = "The root certificate is already in the system";
// X.509's upper bound for a name attribute.
constexpr size_t kMaxNamePart = 64;
// A PEM text far beyond any RSA key or certificate is no key or certificate.
constexpr size_t kMaxPem = 64 * 1024;

// Text without a line break comes back whole: find gives npos, and substr takes that as "to the
// end".
std::string FirstLine(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// A file that is already gone is no error, so callers can remove before each write without looking
// first. The error_code overload keeps other failures from throwing.
void RemoveFile(const char* path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Puts the path in front of the cause, since callers write a key and a certificate in turn and
// pass on only the message.
Result<void> WriteFile(const char* path, std::string_view content, mode_t mode) {
  auto written = WriteFileAtomically(path, content, mode);
  if (!written) return Error{std::string("cannot write ") + path + ": " + written.error().message};
  return Ok();
}

// A part of a distinguished name goes to pki as text it parses: a comma,
// "=", "+", quote, backslash or slash would start another part.
std::string CheckNamePart(std::string_view value, const char* label) {
  if (value.size() > kMaxNamePart) return std::string(label) + " must be at most 64 characters";
  if (HasControlCharacter(value) || value.find_first_of(",=+\"\\/") != std::string_view::npos) {
    return std::string(label) + " must not hold , = + \" \\ / or control characters";
  }
  // The empty string means accepted. An empty value passes as well, so the required parts are
  // tested for emptiness by the callers before they come here.
  return "";
}

// A view of one record's name fields, so that the CA and the server share the same checks and the
// same rendering. The members are references into the record given to CaName or ServerName: that
// record must outlive this object, and a temporary record would leave them dangling.
struct NameParts {
  const std::string& common_name;
  const std::string& organization;
  const std::string& organizational_unit;
  const std::string& locality;
  const std::string& state;
  const std::string& country;
  // The record's keys of the six parts, "ca_" or "server_" first.
  const char* prefix;
};

// Stops at the first part that fails, in the order of the table, and names the record's key for
// it: with prefix "server_" a bad locality is refused under "server_locality". The country is
// tested twice, first as a name part like the others and then for its form.
Outcome CheckNameParts(const NameParts& n) {
  const std::string prefix = n.prefix;
  const std::tuple<const std::string*, const char*, const char*> parts[] = {
      {&n.common_name, "Common Name", "common_name"},
      {&n.organization, "Organization", "organization"},
      {&n.organizational_unit, "Organizational Unit", "organizational_unit"},
      {&n.locality, "Locality", "locality"},
      {&n.state, "State / Province", "state_or_province_name"},
      {&n.country, "Country", "country_name"},
  };
  for (const auto& [value, label, key] : parts) {
    if (std::string message = CheckNamePart(*value, label); !message.empty()) {
      return Outcome::Refused(message, prefix + key);
    }
  }
  if (!IsCountryCode(n.country)) return Outcome::Refused("Country must be a two-letter code", prefix + "country_name");
  return Outcome::Done();
}

// Expects parts that passed CheckNameParts, because ", " and "=" are the separators here. An empty
// organizational unit falls back to the common name, while empty locality, state and country are
// left out: common name "vpn", organization "Example" and country "DE" give "CN=vpn, O=Example,
// OU=vpn, C=DE".
std::string DistinguishedName(const NameParts& n) {
  std::string dn = "CN=" + n.common_name + ", O=" + n.organization + ", OU=" +
                   (n.organizational_unit.empty() ? n.common_name : n.organizational_unit);
  if (!n.locality.empty()) dn += ", L=" + n.locality;
  if (!n.state.empty()) dn += ", ST=" + n.state;
  if (!n.country.empty()) dn += ", C=" + n.country;
  return dn;
}

NameParts CaName(const Ikev2Conf& r) {
  return {r.CaCommonName, r.CaOrganization, r.CaOrganizationalUnit, r.CaLocality, r.CaStateOrProvinceName,
          r.CaCountryName, "ca_"};
}

NameParts ServerName(const Ikev2Conf& r) {
  return {r.ServerCommonName, r.ServerOrganization, r.ServerOrganizationalUnit, r.ServerLocality,
          r.ServerStateOrProvinceName, r.ServerCountryName, "server_"};
}

// What a pki step gave: the output, or the message already logged.
struct Made {
  // Left empty on failure, so callers test `message` before they use it.
  std::string output;
  std::string message;  // empty on success
};

// `what` names the step in its messages ("CA key", "Server cert", ...).
Made RunPkiStep(const std::string& pki, const std::vector<std::string>& args, const std::string& what,
                std::string stdin_data = "") {
  auto run = Host().RunForOutput(pki, args, std::move(stdin_data));
  // Two kinds of failure meet here: the program could not be run at all, or it ran and did not
  // succeed.
  if (!run || !run->Success()) {
    std::string message = what + " failed: " + cmdStderr(run);
    LogERROR(message);
    return {"", message};
  }
  // A run that succeeds but prints nothing counts as failed: stored in the record, an empty text
  // would read as "no certificate", which is how the methods below tell whether one exists.
  if (run->output.empty()) {
    LogERROR(what + " produced empty output");
    return {"", what + " failed: empty output"};
  }
  return {run->output, ""};
}

std::vector<std::string> GenerateKeyArgs() {
  return {"--gen", "--type", "rsa", "--size", std::to_string(Ikev2RsaKeyBits()), "--outform", "pem"};
}

// `exists` comes from the record, while pki reads the file, so the record's texts must have been
// written to disk before this is asked. The verdict rests on the first line of output matching
// exactly; a run that could not be made gives an empty line and so ends as "Certificate failed".
std::pair<bool, std::string> VerifyCertFile(bool exists, const char* file) {
  if (!exists) return {false, "Certificate not found"};
  auto pki = Host().LookPathOrLog("pki");
  if (!pki) return {false, kNoPki};
  auto run = Host().RunForOutput(*pki, {"--verify", "--debug", "0", "--in", file});
  std::string line = run ? FirstLine(run->output) : "";
  if (line == "certificate trusted, lifetimes valid") return {true, line};
  return {false, "Certificate failed"};
}

// Gives an empty text when pki is missing or could not be run; otherwise whatever it printed,
// without a look at its exit status.
std::string CertInfo(const char* file) {
  auto pki = Host().LookPathOrLog("pki");
  if (!pki) return "";
  auto run = Host().RunForOutput(*pki, {"--print", "--in", file});
  return run ? run->output : "";
}

// Missing values are refused first, then malformed ones, so that an empty field gets "must be
// filled" and not a complaint about its form. The IPv6 address is optional and is checked only
// when present.
Outcome CheckServerCandidate(const Ikev2Conf& c) {
  if (c.ServerDomain.empty()) return Outcome::Refused("Server Domain must be filled", "server_domain");
  if (c.ServerIP.empty()) return Outcome::Refused("Server IP must be filled", "server_ip");
  if (c.ServerCommonName.empty()) return Outcome::Refused("Common Name must be filled", "server_common_name");
  if (c.ServerOrganization.empty()) return Outcome::Refused("Organization must be filled", "server_organization");
  // The domain becomes strongSwan's identity line in ipsec.conf and an
  // alternative name of the certificate.
  if (c.ServerDomain.size() > 253 || !IsHostOrAddress(c.ServerDomain)) {
    return Outcome::Refused("Server Domain must be a host name or an IP address", "server_domain");
  }
  if (!IsIPv4Address(c.ServerIP)) return Outcome::Refused("Server IP must be an IPv4 address", "server_ip");
  // Stored, it is the server's identity and an alternative name: a text
  // that is no IPv6 address would be neither, and the device shows no
  // error for it.
  if (!c.ServerIPv6.empty() && (c.ServerIPv6.size() > 64 || !isIPv6Address(c.ServerIPv6))) {
    return Outcome::Refused("Server IPv6 must be an IPv6 address", "server_ipv6");
  }
  return CheckNameParts(ServerName(c));
}

// The alternative names of the server certificate, each once: the domain
// and the server's addresses. pki reads each text by its form, so an
// address becomes an IP address name and a host name a DNS name. A device
// set up with the server's address checks the address against the
// certificate's IP address names only: written as a DNS name
// ("dns:203.0.113.30") it matched none, and the login failed.
std::vector<std::string> ServerAltNames(const Ikev2Conf& c) {
  std::vector<std::string> names = {c.ServerDomain};
  for (std::string& address : ServerAddressIdentities(c)) names.push_back(std::move(address));
  return names;
}

}  // namespace

// Reads the environment at each call, so each generated key logs its own warning. Only the exact
// text "2048" changes the size: "1024" or "2048 " still gives 4096.
int Ikev2RsaKeyBits() {
  const char* asked = std::getenv("CORVATEL_IKEV2_RSA_BITS");
  // The null test has to come first: building a string_view from a null pointer is undefined.
  if (asked != nullptr && std::string_view(asked) == "2048") {
    LogWARN("IKEv2: generating a 2048-bit RSA key (CORVATEL_IKEV2_RSA_BITS); the default is 4096");
    return 2048;
  }
  return kRsaKeyBits;
}

// Makes the CA files follow the record: the old pair is removed first, and a new one is written
// only when the record holds both key and certificate. That makes a record with an empty CA the
// way to delete the files, which ImportRsaCAKeyCert uses to undo its work. Takes no lock itself.
Result<void> CommitRsaCAKeyCert(Ikev2Conf& record) {
  RemoveFile(kIpsecCaKeyFile);
  RemoveFile(kIpsecCaCertFile);
  if (!record.CaKey.empty() && !record.CaCert.empty()) {
    // The certificate is written even if the key failed; Answer then speaks for both steps.
    HostSteps steps;
    steps.Note(WriteFile(kIpsecCaKeyFile, record.CaKey, kModeSecret));
    steps.Note(WriteFile(kIpsecCaCertFile, record.CaCert, kModePublic));
    return steps.Answer();
  }
  // Half a CA counts as none. The server pair is cleared too, as it was issued by that CA. This
  // changes the caller's record in memory only; the server's files are the business of
  // CommitRsaServerKeyCert.
  record.CaKey.clear();
  record.CaCert.clear();
  record.ServerCert.clear();
  record.ServerKey.clear();
  return Ok();
}

// Removes the old pair first, as for the CA. Whether anything is written back depends on the CA in
// the record: without one, the server files stay removed and the answer is still success.
Result<void> CommitRsaServerKeyCert(const Ikev2Conf& record) {
  RemoveFile(kIpsecServerKeyFile);
  RemoveFile(kIpsecServerCertFile);
  if (record.CaKey.empty() || record.CaCert.empty()) return Ok();
  HostSteps steps;
  steps.Note(WriteFile(kIpsecServerKeyFile, record.ServerKey, kModeSecret));
  steps.Note(WriteFile(kIpsecServerCertFile, record.ServerCert, kModePublic));
  return steps.Answer();
}

std::pair<bool, std::string> VerifyCACert(const Ikev2Conf& record) {
  return VerifyCertFile(!record.CaCert.empty(), kIpsecCaCertFile);
}

std::pair<bool, std::string> VerifyServerCert(const Ikev2Conf& record) {
  return VerifyCertFile(!record.ServerCert.empty(), kIpsecServerCertFile);
}

// Checks the key file on disk, with the record only telling whether there is one. `-check` tests
// the RSA numbers against each other and `-noout` keeps the private key itself out of the output.
std::pair<bool, std::string> VerifyCAKey(const Ikev2Conf& record) {
  if (record.CaKey.empty()) return {false, "Certificate not found"};
  auto openssl = Host().LookPathOrLog("openssl");
  if (!openssl) return {false, "Package not found: openssl"};
  auto run = Host().RunForOutput(*openssl, {"rsa", "-in", kIpsecCaKeyFile, "-check", "-noout"});
  if (run && FirstLine(run->output) == "RSA key ok") return {true, "RSA key ok"};
  return {false, "RSA key failed"};
}

// Derives the public key once from the certificate and once from the private key, then compares
// the two PEM texts. Returns "success" or a message for the user; ImportRsaCAKeyCert compares
// against that exact word, so the two must change together.
std::string VerifyCAPublicKey(const Ikev2Conf& record) {
  if (record.CaCert.empty()) return "Certificate not found";
  auto pki = Host().LookPathOrLog("pki");
  if (!pki) return kNoPki;
  auto of_cert = Host().RunForOutput(*pki, {"--pub", "--in", kIpsecCaCertFile, "--type", "x509", "-f", "pem"});
  auto of_key = Host().RunForOutput(*pki, {"--pub", "--in", kIpsecCaKeyFile, "-f", "pem"});
  // Two failed runs print the same nothing: only keys that were read count.
  bool read = of_cert && of_key && of_cert->Success() && of_key->Success() && !of_cert->output.empty();
  return read && of_cert->output == of_key->output ? "success" : "Public keys do not match";
}

std::string GetRsaCACertInfo() { return CertInfo(kIpsecCaCertFile); }
std::string GetRsaServerCertInfo() { return CertInfo(kIpsecServerCertFile); }

// Makes the key, then a certificate signed with that same key. The key must be on disk before the
// second step because pki reads it by path. Only the six CA name fields are taken from
// `candidate`; the rest of the new record comes from the live one.
Outcome LiveIkev2Conf::GenRsaCAKeyCert(const Ikev2Conf& candidate) {
  std::lock_guard serialised(service_mu_);
  if (Outcome kept = UnlessIkev2FilesReadable(); !kept.IsDone()) return kept;
  // An existing root is not replaced: it has to be deleted first. The lock is already held, so no
  // other method that takes it can add a root between this test and Set.
  if (!Get().CaCert.empty()) return Outcome::Refused(kRootExists);
  if (candidate.CaCommonName.empty()) return Outcome::Refused("Common Name must be filled", "ca_common_name");
  if (candidate.CaOrganization.empty()) return Outcome::Refused("Organization must be filled", "ca_organization");
  if (Outcome refused = CheckNameParts(CaName(candidate)); !refused.IsDone()) return refused;
  auto pki = Host().LookPathOrLog("pki");
  if (!pki) return Outcome::Refused(kNoPki);

  Made key = RunPkiStep(*pki, GenerateKeyArgs(), "CA key generation");
  if (!key.message.empty()) return Ikev2NotApplied(kCa, Error{key.message});
  if (auto written = WriteFile(kIpsecCaKeyFile, key.output, kModeSecret); !written) {
    return Ikev2NotApplied(kCa, written.error());
  }
  LogINFO("RSA CA key generated");
  Ikev2Conf record = Get();
  record.CaKey = key.output;

  // `--self` with `--ca` gives a self-signed root. 3650 days is about ten years, twice the 1825
  // days of the server certificate it will issue.
  Made cert = RunPkiStep(*pki,
                         {"--self", "--ca", "--lifetime", "3650", "--in", kIpsecCaKeyFile, "--type", "rsa", "--dn",
                          DistinguishedName(CaName(candidate)), "--outform", "pem"},
                         "CA cert generation");
  if (!cert.message.empty()) return Ikev2NotApplied(kCa, Error{cert.message});
  if (auto written = WriteFile(kIpsecCaCertFile, cert.output, kModePublic); !written) {
    return Ikev2NotApplied(kCa, written.error());
  }
  LogINFO("RSA CA cert generated");
  record.CaCert = cert.output;
  record.CaCommonName = candidate.CaCommonName;
  record.CaCountryName = candidate.CaCountryName;
  record.CaLocality = candidate.CaLocality;
  record.CaOrganization = candidate.CaOrganization;
  record.CaOrganizationalUnit = candidate.CaOrganizationalUnit;
  record.CaStateOrProvinceName = candidate.CaStateOrProvinceName;
  // Stored before it goes live: when the write fails, the live record still has no root and the
  // generation can be asked for again.
  if (auto written = record.Write(); !written) return Ikev2NotSaved(kCa, written.error());
  Set(record);
  return Outcome::Done();
}

// Tests the texts in memory first, then writes them to the CA paths, because the Verify functions
// read files, and only then stores the record. Each failure after the files were written removes
// them again. `candidate` is taken by value since it is changed on the way: it receives the parsed
// texts and is emptied to undo the files.
Outcome LiveIkev2Conf::ImportRsaCAKeyCert(Ikev2Conf candidate) {
  std::lock_guard serialised(service_mu_);
  if (Outcome kept = UnlessIkev2FilesReadable(); !kept.IsDone()) return kept;
  if (!Get().CaCert.empty()) return Outcome::Refused(kRootExists);
  if (candidate.CaCert.empty()) return Outcome::Refused("CaCert must be filled", "ca_cert");
  if (candidate.CaKey.empty()) return Outcome::Refused("CaKey must be filled", "ca_key");
  // The size is limited before parsing, so an oversized text never reaches the parser. Exactly
  // 65536 bytes still pass, 65537 are refused.
  if (candidate.CaCert.size() > kMaxPem) return Outcome::Refused("CaCert is too long", "ca_cert");
  if (candidate.CaKey.size() > kMaxPem) return Outcome::Refused("CaKey is too long", "ca_key");
  // Exactly one certificate and one key that is not encrypted, kept as
  // they were read: the record's texts go into every client's profile and
  // the one-time-link page, so nothing around or beside them may come in.
  auto cert = ParsedCertificatePem(candidate.CaCert);
  if (!cert) return Outcome::Refused("CaCert " + cert.error().message, "ca_cert");
  auto key = ParsedPrivateKeyPem(candidate.CaKey);
  if (!key) return Outcome::Refused("CaKey " + key.error().message, "ca_key");
  if (!CheckKeyOfCertificate(*cert, *key)) return Outcome::Refused("Public keys do not match", "ca_key");
  candidate.CaCert = std::move(*cert);
  candidate.CaKey = std::move(*key);
  if (auto written = CommitRsaCAKeyCert(candidate); !written) {
    // Both texts are emptied so that CommitRsaCAKeyCert takes its branch without a CA, which
    // removes the files and writes none.
    candidate.CaCert.clear();
    candidate.CaKey.clear();
    // With no CA it only removes the files.
    (void)CommitRsaCAKeyCert(candidate);
    return Ikev2NotApplied(kCa, written.error());
  }
  Outcome checked = Outcome::Done();
  // Only the first failing check is reported, and the later ones are then not run: certificate,
  // then key, then whether the two belong together.
  if (auto [valid, why] = VerifyCACert(candidate); !valid) {
    checked = Outcome::Refused(why, "ca_cert");
  } else if (auto [key_ok, key_why] = VerifyCAKey(candidate); !key_ok) {
    checked = Outcome::Refused(key_why, "ca_key");
  } else if (std::string matched = VerifyCAPublicKey(candidate); matched != "success") {
    checked = Outcome::Refused(matched, "ca_key");
  }
  if (!checked.IsDone()) {
    candidate.CaCert.clear();
    candidate.CaKey.clear();
    // With no CA it only removes the files.
    (void)CommitRsaCAKeyCert(candidate);
    return checked;
  }
  // Only the two PEM texts are taken over. The CA name fields of the record keep their former
  // values and are not filled from the imported certificate.
  Ikev2Conf record = Get();
  record.CaCert = candidate.CaCert;
  record.CaKey = candidate.CaKey;
  if (auto written = record.Write(); !written) {
    Ikev2Conf none;
    (void)CommitRsaCAKeyCert(none);  // with no CA it only removes the files
    return Ikev2NotSaved(kCa, written.error());
  }
  Set(record);
  return Outcome::Done();
}

// Generates the key, extracts its public half, has the CA sign that, and then stores the record,
// makes it live and commits the service. Needs the CA's certificate and key on disk, as pki reads
// both by path. The lock is held throughout, including the slow key generation.
Outcome LiveIkev2Conf::GenRsaServerKeyCert(const Ikev2Conf& candidate) {
  std::lock_guard serialised(service_mu_);
  if (Outcome kept = UnlessIkev2FilesReadable(); !kept.IsDone()) return kept;
  if (Get().CaCert.empty()) return Outcome::Refused("The root certificate is not present in the system");
  if (Outcome refused = CheckServerCandidate(candidate); !refused.IsDone()) return refused;
  // The new certificate switches the service on: refused before anything
  // is made when that switch would be, and asked again once the slow key
  // generation is over (a forward may have taken the port meanwhile).
  if (!Get().Enabled) {
    if (Outcome free = CheckIKEv2SwitchOn(); !free.IsDone()) return free;
  }
  auto pki = Host().LookPathOrLog("pki");
  if (!pki) return Outcome::Refused(kNoPki);

  Made key = RunPkiStep(*pki, GenerateKeyArgs(), "Server key generation");
  if (!key.message.empty()) return Ikev2NotApplied(kServer, Error{key.message});
  if (auto written = WriteFile(kIpsecServerKeyFile, key.output, kModeSecret); !written) {
    return Ikev2NotApplied(kServer, written.error());
  }
  LogINFO("Server RSA key generated");
  Ikev2Conf record = Get();
  record.ServerKey = key.output;

  // The CA signs a public key, not the private one, so the public half is taken out here and
  // handed to `pki --issue` on its standard input below.
  auto pub = Host().RunForOutput(*pki, {"--pub", "--in", kIpsecServerKeyFile, "--type", "rsa"});
  if (!pub || !pub->Success()) {
    return Ikev2NotApplied(kServer, Error{"Server pub key extraction failed: " + cmdStderr(pub)});
  }
  std::vector<std::string> args = {"--issue",       "--lifetime",     "1825",
                                   "--cacert",      kIpsecCaCertFile, "--cakey",
                                   kIpsecCaKeyFile, "--dn",           DistinguishedName(ServerName(candidate))};
  for (const std::string& name : ServerAltNames(candidate)) args.insert(args.end(), {"--san", name});
  // These are extended key usages that IKEv2 clients look for: Windows, for one, wants serverAuth
  // in the server's certificate.
  args.insert(args.end(), {"--flag", "serverAuth", "--flag", "ikeIntermediate", "--outform", "pem"});
  Made cert = RunPkiStep(*pki, args, "Server cert generation", pub->output);
  if (!cert.message.empty()) return Ikev2NotApplied(kServer, Error{cert.message});
  if (auto written = WriteFile(kIpsecServerCertFile, cert.output, kModePublic); !written) {
    return Ikev2NotApplied(kServer, written.error());
  }
  LogINFO("Server cert generated");

  record.ServerCert = cert.output;
  record.ServerDomain = candidate.ServerDomain;
  record.ServerIP = candidate.ServerIP;
  record.ServerIPv6 = candidate.ServerIPv6;
  record.ServerCommonName = candidate.ServerCommonName;
  record.ServerCountryName = candidate.ServerCountryName;
  record.ServerLocality = candidate.ServerLocality;
  record.ServerOrganization = candidate.ServerOrganization;
  record.ServerOrganizationalUnit = candidate.ServerOrganizationalUnit;
  record.ServerStateOrProvinceName = candidate.ServerStateOrProvinceName;
  // Set in the copy only. The test below therefore asks the live record, which still tells whether
  // the service was on before this call.
  record.Enabled = true;
  {
    // Held over the second test, the write and Set, so the answer about the port still stands when
    // the record goes live. The block ends before Commit, which runs without it.
    auto census = LockPortCensus();
    if (!Get().Enabled) {
      if (Outcome free = CheckIKEv2SwitchOn(); !free.IsDone()) {
        // Nothing of the new certificate stays: the files follow the record.
        (void)CommitRsaServerKeyCert(Get());
        return free;
      }
    }
    if (auto written = record.Write(); !written) return Ikev2NotSaved(kServer, written.error());
    Set(record);
  }
  // The record is stored and live by now, and this method does not take that back: a failure here
  // reports that the certificate was not applied.
  if (auto committed = Commit(); !committed) return Ikev2NotApplied(kServer, committed.error());
  return Outcome::Done();
}

// Clears the server pair along with the root, since a server certificate cannot be issued or
// written without its CA. The name fields and Enabled are left as they are in the record.
Outcome LiveIkev2Conf::DeleteRsaCAKeyCert() {
  std::lock_guard serialised(service_mu_);
  if (Outcome kept = UnlessIkev2FilesReadable(); !kept.IsDone()) return kept;
  Ikev2Conf record = Get();
  if (record.CaCert.empty()) return Outcome::Refused("The ROOT certificate is not present in the system");
  record.CaKey.clear();
  record.CaCert.clear();
  record.ServerKey.clear();
  record.ServerCert.clear();
  // Commit is given no record, so the cleared one has to be live before it runs.
  Set(record);
  if (auto committed = Commit(); !committed) return Ikev2NotApplied(kCa, committed.error());
  return Outcome::Done();
}

// Leaves the CA in place, so a new server certificate can be issued from the same root and clients
// that trust that root need no new one.
Outcome LiveIkev2Conf::DeleteRsaServerKeyCert() {
  std::lock_guard serialised(service_mu_);
  if (Outcome kept = UnlessIkev2FilesReadable(); !kept.IsDone()) return kept;
  Ikev2Conf record = Get();
  if (record.ServerCert.empty()) return Outcome::Refused("The SERVER certificate is not present in the system");
  record.ServerKey.clear();
  record.ServerCert.clear();
  Set(record);
  if (auto committed = Commit(); !committed) return Ikev2NotApplied(kServer, committed.error());
  return Outcome::Done();
}

}  // namespace corvatel
