// The certificates of a client name as easy-rsa's index knows them. A name
// can hold more than one valid certificate: the file under issued/ is lost
// and a new one is issued, or an older panel re-issued without revoking.
// The panel hands out the one under issued/; every other valid one of the
// name is revoked by its serial, from the copy easy-rsa keeps under
// certs_by_serial/, so that no certificate stays valid that nobody holds.
// easy-rsa revokes only a certificate file it is given; where the copy is
// gone too, the index entry is marked revoked as `openssl ca -revoke`
// marks it, and the next revocation list names the serial all the same.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/files.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "config/log.h"
#include "corvatel/host/host.h"
#include "corvatel/networks/clients.h"
#include "corvatel/openvpn/openvpn_easyrsa.h"
#include "corvatel/openvpn/openvpn_settings.h"

namespace corvatel {

namespace {

namespace fs = std::filesystem;

// The name under which a certificate of `serial` is handed to easy-rsa's
// revoke: a dot keeps it apart from every client's name and the server's.
std::string StagedName(const std::string& serial) { return "serial." + serial; }

bool IsSerial(std::string_view text) {
  return !text.empty() && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The common name of an index subject ("/CN=laptop"), "" without one.
std::string CommonNameOf(std::string_view subject) {
  for (std::string_view part : SplitString(subject, '/')) {
    if (part.starts_with("CN=")) return std::string(part.substr(3));
  }
  return "";
}

// The serials of the valid entries of the index, by common name, in index
// order. A line is a status, the expiry, the revocation date, the serial,
// the file name and the subject, separated by tabs.
std::map<std::string, std::vector<std::string>> ValidSerialsByName() {
  std::map<std::string, std::vector<std::string>> serials;
  auto index = ReadWholeFile(easyrsa::Pki("/index.txt"));
  if (!index) return serials;
  for (const std::string& line : SplitString(*index, '\n')) {
    const std::vector<std::string> fields = SplitString(line, '\t');
    if (fields.size() < 6 || fields[0] != "V" || !IsSerial(fields[3])) continue;
    std::string name = CommonNameOf(fields[5]);
    if (!name.empty()) serials[name].push_back(fields[3]);
  }
  return serials;
}

// The same for one name, looked for in the whole text: a delete or a
// re-issue must not split every line of an index of thousands.
std::vector<std::string> ValidSerialsOf(const std::string& name) {
  std::vector<std::string> serials;
  auto index = ReadWholeFile(easyrsa::Pki("/index.txt"));
  if (!index) return serials;
  const std::string needle = "/CN=" + name;
  for (size_t at = index->find(needle); at != std::string::npos; at = index->find(needle, at + 1)) {
    const size_t before = index->rfind('\n', at);
    const size_t start = before == std::string::npos ? 0 : before + 1;
    const std::vector<std::string> fields = SplitString(index->substr(start, index->find('\n', at) - start), '\t');
    if (fields.size() >= 6 && fields[0] == "V" && IsSerial(fields[3]) && CommonNameOf(fields[5]) == name) {
      serials.push_back(fields[3]);
    }
  }
  return serials;
}

// The serial of the certificate the panel holds for `name` (its file under
// issued/), upper-case as the index writes it; "" without one.
std::string HeldSerial(const std::string& name) {
  const std::string file = easyrsa::Pki("/issued/" + name + ".crt");
  if (!FileExists(file)) return "";
  auto openssl = Host().Find("openssl");
  if (!openssl) return "";
  const std::string printed = Host().OutputOrEmpty(*openssl, {"x509", "-in", file, "-noout", "-serial"});
  const size_t equals = printed.find('=');
  if (equals == std::string::npos) return "";
  std::string serial(TrimSpace(printed.substr(equals + 1)));
  std::transform(serial.begin(), serial.end(), serial.begin(), [](unsigned char c) { return std::toupper(c); });
  return serial;
}

std::string Joined(const std::vector<std::string>& parts, char separator) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

// The time of a revocation as `openssl ca` writes it into the index: UTC,
// YYMMDDHHMMSSZ.
std::string RevocationTime() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &utc);
  return text;
}

// Marks the valid entry of `serial` revoked in the index: status "R" and
// the revocation time in the third field, the other fields as they were.
Result<void> MarkRevokedInIndex(const std::string& serial) {
  const std::string path = easyrsa::Pki("/index.txt");
  auto index = ReadWholeFile(path);
  if (!index) return Error{"the index cannot be read"};
  std::vector<std::string> lines = SplitString(*index, '\n');
  bool marked = false;
  for (std::string& line : lines) {
    std::vector<std::string> fields = SplitString(line, '\t');
    if (fields.size() < 6 || fields[0] != "V" || fields[3] != serial) continue;
    fields[0] = "R";
    fields[2] = RevocationTime();
    line = Joined(fields, '\t');
    marked = true;
  }
  if (!marked) return Error{"no valid entry of the serial in the index"};
  return WriteFileAtomically(path, Joined(lines, '\n'), kModeSecret);
}

std::vector<std::string> Without(std::vector<std::string> serials, const std::string& held) {
  if (!held.empty()) std::erase(serials, held);
  return serials;
}

// The server's certificate is no client's, whatever its common name (the
// server's common name may be any client's name, and the record's may not
// be the one the certificate was issued with): its serial never goes to a
// client's revocation.
std::string ServerSerial() { return HeldSerial(easyrsa::kServerEntity); }

}  // namespace

std::vector<std::string> LiveOpenVpnConf::UnheldClientCertSerials(const ClientName& client) const {
  if (!client.IsValid() || IsReservedClientName(client.Text())) return {};
  const std::string& name = client.Text();
  std::vector<std::string> valid = ValidSerialsOf(name);
  // One valid certificate with its file present is the held one: openssl
  // is asked only where two or more compete (an issue runs this for every
  // new client).
  if (valid.empty() || (valid.size() == 1 && FileExists(easyrsa::Pki("/issued/" + name + ".crt")))) return {};
  return Without(Without(std::move(valid), ServerSerial()), HeldSerial(name));
}

std::vector<std::string> LiveOpenVpnConf::NamesWithUnheldCerts() const {
  std::vector<std::string> names;
  const std::string server = ServerSerial();
  for (auto& [name, serials] : ValidSerialsByName()) {
    if (IsReservedClientName(name) || !ClientName::FromText(name).IsValid()) continue;
    const size_t valid = Without(std::move(serials), server).size();
    const bool held = FileExists(easyrsa::Pki("/issued/" + name + ".crt"));
    if (valid > 1 || (valid == 1 && !held)) names.push_back(name);
  }
  return names;
}

Outcome LiveOpenVpnConf::RevokeSerialsLocked(const std::string& name, const std::vector<std::string>& serials,
                                             bool& revokedAny) {
  for (const std::string& serial : serials) {
    const std::string copy = easyrsa::Pki("/certs_by_serial/" + serial + ".pem");
    const std::string staged = easyrsa::Pki("/issued/" + StagedName(serial) + ".crt");
    std::error_code error;
    if (!FileExists(copy)) {
      if (auto marked = MarkRevokedInIndex(serial); !marked) {
        LogERROR("OpenVPN revoke " + name + " serial " + serial + " failed: " + marked.error().message);
        return easyrsa::CertificateNotSaved(name, "the certificate of serial " + serial + " cannot be revoked");
      }
      revokedAny = true;
      LogINFO("OpenVPN client cert revoked in the index: " + name + " (serial " + serial + ", " + copy +
              " is missing)");
      continue;
    }
    if (!fs::copy_file(copy, staged, fs::copy_options::overwrite_existing, error)) {
      LogERROR("OpenVPN revoke " + name + " serial " + serial + " failed: " + error.message());
      return easyrsa::CertificateNotSaved(name, "the certificate of serial " + serial + " cannot be staged");
    }
    auto revoke = easyrsa::EasyRsa({"revoke", StagedName(serial)});
    if (!easyrsa::Succeeded(revoke)) {
      fs::remove(staged, error);
      LogERROR("OpenVPN revoke " + name + " serial " + serial + " failed: " + easyrsa::PrintedBy(revoke));
      return easyrsa::CertificateNotSaved(name, "revoke failed: " + easyrsa::FailureOf(revoke));
    }
    revokedAny = true;
    LogINFO("OpenVPN client cert revoked: " + name + " (serial " + serial + ")");
  }
  return Outcome::Done();
}

Outcome LiveOpenVpnConf::RevokeUnheldClientCerts(const ClientName& client) {
  bool revoked = false;
  Outcome done = Outcome::Done();
  {
    std::lock_guard pki(pki_mu_);
    if (!client.IsValid()) return done;
    done = RevokeSerialsLocked(client.Text(), UnheldClientCertSerials(client), revoked);
  }
  if (revoked) genCRL();
  return done;
}

}  // namespace corvatel
