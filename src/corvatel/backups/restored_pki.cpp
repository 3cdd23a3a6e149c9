#include "corvatel/backups/restored_pki.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string_view>

#include "base/files.h"
#include "base/pem.h"
#include "base/record_codec.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "base/validators.h"
#include "corvatel/ikev2/ikev2_conf.h"
#include "corvatel/openvpn/openvpn_settings.h"

namespace corvatel {

namespace {

constexpr const char* kPki = "openvpn/pki/";
constexpr const char* kIkev2Record = "ikev2/IKEv2.conf";

Outcome EntryRefused(const std::string& entry, const std::string& why) {
  return Outcome::Refused(entry + ": " + why);
}

bool Holds(const std::vector<std::string>& stores, std::string_view store) {
  return std::find(stores.begin(), stores.end(), store) != stores.end();
}

// The staged PKI folder: its files by their path under "openvpn/pki/".
class StagedPki {
 public:
  explicit StagedPki(std::string root) : root_(std::move(root)) {}

  std::optional<std::string> Read(const std::string& relative) const {
    auto content = ReadWholeFile(root_ + kPki + relative);
    if (!content) return std::nullopt;
    return std::move(*content);
  }

  // The names of the files of `folder` that end in `ending`, without it.
  std::vector<std::string> Named(const std::string& folder, std::string_view ending) const {
    std::vector<std::string> names;
    auto entries = ListDirectory(root_ + kPki + folder);
    if (!entries) return names;
    for (const std::string& file : *entries) {
      if (file.size() > ending.size() && file.ends_with(ending)) {
        names.push_back(file.substr(0, file.size() - ending.size()));
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string root_;
};

std::string Entry(const std::string& relative) { return kPki + relative; }

constexpr const char* kNoCa = "has no CA to be checked against (ca.crt and private/ca.key are missing)";

// The folders of what a CA signs or keeps, with the ending of their files.
constexpr std::pair<std::string_view, std::string_view> kCaFiles[] = {
    {"issued/", ".crt"},
    {"certs_by_serial/", ".pem"},
    {"private/", ".key"},
    {"revoked/certs_by_serial/", ".crt"},
    {"revoked/private_by_serial/", ".key"},
};

// openssl's time forms in the index: UTCTime (YYMMDDHHMMSSZ) or
// GeneralizedTime (YYYYMMDDHHMMSSZ).
bool IsIndexTime(std::string_view text) {
  if (text.size() != 13 && text.size() != 15) return false;
  if (text.back() != 'Z') return false;
  return std::all_of(text.begin(), text.end() - 1, [](unsigned char c) { return std::isdigit(c); });
}

bool IsSerial(std::string_view text) {
  return !text.empty() && text.size() <= 40 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::string CanonicalSerial(std::string_view hex) {
  std::string serial;
  for (char c : hex) serial += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const size_t digits = serial.find_first_not_of('0');
  return digits == std::string::npos ? "0" : serial.substr(digits);
}

// One line of the CA's index: status, expiry, revocation (empty unless
// revoked: a time, optionally ",reason"), serial, file name, subject; tab
// separated. The serial of a valid line, or why the line is not one.
Result<std::optional<std::string>> IndexLine(std::string_view line) {
  const std::vector<std::string> fields = SplitString(line, '\t');
  if (fields.size() != 6) return Error{"a line has " + std::to_string(fields.size()) + " fields, not 6"};
  const std::string& status = fields[0];
  if (status != "V" && status != "R" && status != "E") return Error{"a line has the status \"" + status + "\""};
  if (!IsIndexTime(fields[1])) return Error{"a line has no expiry time"};
  const std::string revoked = fields[2].substr(0, fields[2].find(','));
  if ((status == "R") != !revoked.empty() || (status == "R" && !IsIndexTime(revoked))) {
    return Error{"a line's revocation time does not match its status"};
  }
  if (!IsSerial(fields[3])) return Error{"a line has no serial number"};
  if (fields[4].empty() || !fields[5].starts_with("/") || HasControlCharacter(fields[5])) {
    return Error{"a line has no file name or subject"};
  }
  if (status == "V") return std::optional<std::string>(CanonicalSerial(fields[3]));
  return std::optional<std::string>();
}

class PkiCheck {
 public:
  explicit PkiCheck(const StagedPki& pki) : pki_(pki) {}

  Outcome Run() {
    if (Outcome checked = FilesOfTheirOwn(); !checked.IsDone()) return checked;
    ca_ = pki_.Read("ca.crt");
    const std::optional<std::string> caKey = pki_.Read("private/ca.key");
    if (!ca_ && !caKey) return NothingNeedingCa();
    if (!ca_) return EntryRefused(Entry("ca.crt"), "is missing");
    if (auto parsed = ParsedCertificatePem(*ca_); !parsed) return EntryRefused(Entry("ca.crt"), parsed.error().message);
    if (!caKey) return EntryRefused(Entry("private/ca.key"), "is missing");
    if (Outcome checked = KeyOf("ca.crt", "private/ca.key"); !checked.IsDone()) return checked;
    if (Outcome checked = Certificates(); !checked.IsDone()) return checked;
    if (Outcome checked = Keys(); !checked.IsDone()) return checked;
    if (Outcome checked = Crl(); !checked.IsDone()) return checked;
    return Index();
  }

 private:
  // The files that are what they are with a CA or without one: the DH
  // parameters (a group the servers can use), the TLS auth key (made
  // without a CA) and the certificate requests.
  Outcome FilesOfTheirOwn() const {
    if (auto dh = pki_.Read("dh.pem")) {
      if (auto parsed = ParsedDhParametersPem(*dh, SmallestDhBits()); !parsed) {
        return EntryRefused(Entry("dh.pem"), parsed.error().message);
      }
    }
    if (auto ta = pki_.Read("ta.key")) {
      if (auto parsed = ParsedStaticKey(*ta); !parsed) return EntryRefused(Entry("ta.key"), parsed.error().message);
    }
    for (const char* folder : {"reqs/", "revoked/reqs_by_serial/"}) {
      for (const std::string& name : pki_.Named(folder, ".req")) {
        const std::string relative = folder + name + ".req";
        auto text = pki_.Read(relative);
        if (!text) return EntryRefused(Entry(relative), "cannot be read");
        if (auto parsed = ParsedCertificateRequestPem(*text); !parsed) {
          return EntryRefused(Entry(relative), parsed.error().message);
        }
      }
    }
    return Outcome::Done();
  }

  // Without the CA's certificate and key nothing that a CA signs or keeps
  // may come: with nothing to check it against, whatever it holds would
  // reach the servers and the clients' profiles unread.
  Outcome NothingNeedingCa() const {
    for (const auto& [folder, ending] : kCaFiles) {
      if (std::vector<std::string> names = pki_.Named(std::string(folder), ending); !names.empty()) {
        return EntryRefused(Entry(std::string(folder) + names.front() + std::string(ending)), kNoCa);
      }
    }
    if (pki_.Read("crl.pem")) return EntryRefused(Entry("crl.pem"), kNoCa);
    if (auto index = pki_.Read("index.txt")) {
      for (std::string_view line : SplitString(*index, '\n')) {
        if (!line.empty()) return EntryRefused(Entry("index.txt"), kNoCa);
      }
    }
    return Outcome::Done();
  }

  // The key file `key` parses, is not encrypted and belongs to `cert`.
  Outcome KeyOf(const std::string& cert, const std::string& key) const {
    auto keyText = pki_.Read(key);
    if (!keyText) return Outcome::Done();
    if (auto parsed = ParsedPrivateKeyPem(*keyText); !parsed) return EntryRefused(Entry(key), parsed.error().message);
    auto certText = pki_.Read(cert);
    if (!certText) return Outcome::Done();
    if (auto matched = CheckKeyOfCertificate(*certText, *keyText); !matched) {
      return EntryRefused(Entry(key), matched.error().message);
    }
    return Outcome::Done();
  }

  // Every issued certificate, by name and by serial, parses and was signed
  // by the CA; its serial is known to the index check.
  Outcome Certificates() {
    const std::pair<const char*, const char*> folders[] = {
        {"issued/", ".crt"}, {"certs_by_serial/", ".pem"}, {"revoked/certs_by_serial/", ".crt"}};
    for (const auto& [folder, ending] : folders) {
      for (const std::string& name : pki_.Named(folder, ending)) {
        const std::string relative = folder + name + ending;
        auto text = pki_.Read(relative);
        if (!text) return EntryRefused(Entry(relative), "cannot be read");
        if (auto signedBy = CheckCertificateSignedBy(*text, *ca_); !signedBy) {
          return EntryRefused(Entry(relative), signedBy.error().message);
        }
        if (auto serial = CertificateSerialHex(*text)) issued_.insert(*serial);
      }
    }
    return Outcome::Done();
  }

  // Every private key parses and is not encrypted; a key beside its
  // issued certificate belongs to it.
  Outcome Keys() const {
    const std::pair<const char*, const char*> folders[] = {{"issued/", "private/"},
                                                           {"revoked/certs_by_serial/", "revoked/private_by_serial/"}};
    for (const auto& [certs, keys] : folders) {
      for (const std::string& name : pki_.Named(keys, ".key")) {
        if (Outcome checked = KeyOf(certs + name + ".crt", keys + name + ".key"); !checked.IsDone()) return checked;
      }
    }
    return Outcome::Done();
  }

  Outcome Crl() const {
    auto crl = pki_.Read("crl.pem");
    if (!crl) return Outcome::Done();
    if (auto signedBy = CheckCrlSignedBy(*crl, *ca_); !signedBy) {
      return EntryRefused(Entry("crl.pem"), signedBy.error().message);
    }
    return Outcome::Done();
  }

  Outcome Index() const {
    auto index = pki_.Read("index.txt");
    if (!index) return EntryRefused(Entry("index.txt"), "is missing");
    bool anyLine = false;
    for (std::string_view line : SplitString(*index, '\n')) {
      if (line.empty()) continue;
      anyLine = true;
      auto serial = IndexLine(line);
      if (!serial) return EntryRefused(Entry("index.txt"), serial.error().message);
      if (*serial && !issued_.contains(**serial)) {
        return EntryRefused(Entry("index.txt"), "names the certificate " + **serial + ", which the archive lacks");
      }
    }
    // openssl writes the attribute file at the first signing and fails to
    // sign without it; the archive keeps it only in its one form.
    if (anyLine && !pki_.Read("index.txt.attr")) {
      return EntryRefused(Entry("index.txt.attr"), "is missing or not \"unique_subject = no\"");
    }
    return Outcome::Done();
  }

  const StagedPki& pki_;
  std::optional<std::string> ca_;
  std::set<std::string> issued_;
};

// The service record's certificates and keys, when it holds them: each
// one object of its kind, the keys those of their certificates, the
// server's certificate signed by the CA.
Outcome CheckIkev2Record(const std::string& stagedRoot) {
  auto content = ReadWholeFile(stagedRoot + kIkev2Record);
  if (!content) return Outcome::Done();
  Ikev2Conf record;
  (void)DecodeRecordOver(*content, record);
  const std::pair<const std::string*, const char*> certs[] = {{&record.CaCert, "ca_cert"},
                                                              {&record.ServerCert, "server_cert"}};
  for (const auto& [text, key] : certs) {
    if (text->empty()) continue;
    if (auto parsed = ParsedCertificatePem(*text); !parsed) {
      return EntryRefused(kIkev2Record, std::string(key) + " " + parsed.error().message);
    }
  }
  const std::pair<const std::string*, const char*> keys[] = {{&record.CaKey, "ca_key"},
                                                             {&record.ServerKey, "server_key"}};
  for (const auto& [text, key] : keys) {
    if (text->empty()) continue;
    if (auto parsed = ParsedPrivateKeyPem(*text); !parsed) {
      return EntryRefused(kIkev2Record, std::string(key) + " " + parsed.error().message);
    }
  }
  // A key without its certificate could not be checked against anything.
  const std::pair<const std::string*, const std::string*> pairs[] = {{&record.CaKey, &record.CaCert},
                                                                     {&record.ServerKey, &record.ServerCert}};
  for (const auto& [key, cert] : pairs) {
    if (!key->empty() && cert->empty()) {
      return EntryRefused(kIkev2Record, std::string(key == &record.CaKey ? "ca_key" : "server_key") +
                                            " has no certificate to be checked against");
    }
  }
  if (!record.CaCert.empty() && !record.CaKey.empty()) {
    if (auto matched = CheckKeyOfCertificate(record.CaCert, record.CaKey); !matched) {
      return EntryRefused(kIkev2Record, "ca_key " + matched.error().message);
    }
  }
  if (!record.ServerCert.empty()) {
    if (auto signedBy = CheckCertificateSignedBy(record.ServerCert, record.CaCert); !signedBy) {
      return EntryRefused(kIkev2Record, "server_cert " + signedBy.error().message);
    }
    if (!record.ServerKey.empty()) {
      if (auto matched = CheckKeyOfCertificate(record.ServerCert, record.ServerKey); !matched) {
        return EntryRefused(kIkev2Record, "server_key " + matched.error().message);
      }
    }
  }
  return Outcome::Done();
}

}  // namespace

Outcome CheckRestoredPki(const std::string& stagedRoot, const std::vector<std::string>& stores) {
  if (Holds(stores, "openvpn")) {
    const StagedPki pki(stagedRoot);
    if (Outcome checked = PkiCheck(pki).Run(); !checked.IsDone()) return checked;
  }
  if (Holds(stores, "ikev2")) return CheckIkev2Record(stagedRoot);
  return Outcome::Done();
}

}  // namespace corvatel
