// The certificate authority of the OpenVPN service, kept by easy-rsa under
// OpenVpnPkiDir(): CA, server certificate, DH parameters, TLS auth key,
// client certificates, revocation and the CRL. easy-rsa runs directly with
// an argument vector and the environment of easyrsaEnv; the names it is
// given were checked where they entered (client names as client names, the
// CA's and server's names by CheckCertificateNames).
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/record_file.h"
#include "base/record_guard.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "base/validators.h"
#include "config/log.h"
#include "corvatel/host/host.h"
#include "corvatel/networks/networks.h"
#include "corvatel/networks/networks_validation.h"
#include "corvatel/openvpn/openvpn_easyrsa.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "corvatel/openvpn/openvpn_settings.h"
#include "corvatel/system/status.h"

namespace corvatel {

namespace {

namespace fs = std::filesystem;
using easyrsa::CertificateNotSaved;
using easyrsa::EasyRsa;
using easyrsa::FailureOf;
using easyrsa::Pki;
using easyrsa::PrintedBy;
using easyrsa::Succeeded;

constexpr const char* kNoCA = "CA certificate must be generated first";
constexpr const char* kRegenStatus = "Loading (OpenVPN: regenerating client certificates)";
// A subject field of a certificate; openssl takes at most 64 characters.
constexpr size_t kMaxNameLength = 64;

// The re-issue of every client certificate after a new CA.
TaskGroup& CertificateTasks() {
  static TaskGroup tasks;
  return tasks;
}

std::string IssuedCert(const std::string& name) { return Pki("/issued/" + name + ".crt"); }

// Certificate work for a client stored under one of the authority's own
// names (from before such names were refused): its files would be the
// authority's.
Outcome ReservedEntityRefusal(const std::string& name) {
  return Outcome::Refused("No OpenVPN certificate is issued or revoked under the name " + name +
                          ": the name is reserved for the certificate authority and the server");
}

void RemoveUnsignedRequest(const std::string& name) {
  std::error_code ignored;
  fs::remove(Pki("/reqs/" + name + ".req"), ignored);
  fs::remove(Pki("/private/" + name + ".key"), ignored);
}

// The CA's subject carries the organisational fields only in easy-rsa's
// "org" mode: in its default mode the subject is the common name alone and
// the other entries are read and dropped. In "org" mode every field is
// given, empty ones too: an unset one would take easy-rsa's placeholder
// ("US", "Copyleft Certificate Co", an e-mail address the form never asks
// for), while an empty one is left out of the subject. The server's and the
// clients' requests stay in the default mode: the CA signs any subject.
std::vector<std::string> CaEntries(const OpenVpnConf& c) {
  return {"EASYRSA_DN=org",
          "EASYRSA_REQ_CN=" + c.CaCommonName,
          "EASYRSA_REQ_ORG=" + c.CaOrganization,
          "EASYRSA_REQ_OU=" + c.CaOrganizationalUnit,
          "EASYRSA_REQ_CITY=" + c.CaLocality,
          "EASYRSA_REQ_PROVINCE=" + c.CaStateOrProvinceName,
          "EASYRSA_REQ_COUNTRY=" + c.CaCountryName,
          "EASYRSA_REQ_EMAIL="};
}

bool IsCertificateName(const std::string& value) {
  return value.size() <= kMaxNameLength && !HasControlCharacter(value);
}

std::pair<bool, std::string> VerifyCert(const std::string& path, const char* missing) {
  if (!FileExists(path)) return {false, missing};
  auto openssl = Host().Find("openssl");
  if (!openssl) return {false, "openssl not found"};
  auto run = Host().RunToEnd(*openssl, {"x509", "-in", path, "-checkend", "0", "-noout"});
  if (!Succeeded(run)) return {false, "Certificate expired"};
  if (Contains(TrimSpace(run->output), "not expire")) return {true, "Certificate valid"};
  return {true, "Certificate present"};
}

std::string CertText(const std::string& path) {
  if (!FileExists(path)) return "";
  auto openssl = Host().Find("openssl");
  if (!openssl) return "";
  return Host().OutputOf(*openssl, {"x509", "-in", path, "-text", "-noout"});
}

}  // namespace

void PublishCrlToServers() {
  auto crl = ReadWholeFile(Pki("/crl.pem"));
  if (!crl) return;
  if (!MakeDirectories(kOpenVpnConfDir) || !WriteFileAtomically(ServerCrlFile(), *crl, 0644)) {
    LogERROR("OpenVPN: cannot publish the revocation list to " + ServerCrlFile());
  }
}

// The names go into the environment of easy-rsa and into certificate
// subjects: bounded, no control character, and a country of two letters.
// easy-rsa pastes every request value into a sed expression delimited by
// backticks, so a backtick in a name ends the expression and the rest runs
// as sed commands (GNU sed's `e` runs a shell command): no name may hold one.
Outcome CertificateNamesRefusal(const OpenVpnConf& candidate) {
  const std::pair<const std::string*, const char*> names[] = {
      {&candidate.CaCommonName, "ca_common_name"},
      {&candidate.CaOrganization, "ca_organization"},
      {&candidate.CaOrganizationalUnit, "ca_organizational_unit"},
      {&candidate.CaLocality, "ca_locality"},
      {&candidate.CaStateOrProvinceName, "ca_state_or_province_name"},
      {&candidate.ServerCommonName, "server_common_name"},
  };
  for (const auto& [name, field] : names) {
    if (!IsCertificateName(*name)) {
      return Outcome::Refused("Certificate names must be at most 64 characters without control characters", field);
    }
    if (Contains(*name, "`")) return Outcome::Refused("Certificate names cannot hold a backtick (`)", field);
  }
  if (!IsCountryCode(candidate.CaCountryName)) {
    return Outcome::Refused("Country must be a two-letter code", "ca_country_name");
  }
  return Outcome::Done();
}

std::string CheckCertificateNames(const OpenVpnConf& candidate) {
  const Outcome refused = CertificateNamesRefusal(candidate);
  return refused.IsDone() ? "" : refused.message();
}

Outcome LiveOpenVpnConf::GenCA(const OpenVpnConf& candidate) {
  std::unique_lock pki(pki_mu_);
  if (auto problem = OpenVpnConfUnreadable()) return KeptUnreadable(*problem);
  if (!Get().CaCert.empty()) return Outcome::Refused("CA certificate already exists");
  if (candidate.CaCommonName.empty()) return Outcome::Refused("Common Name must be filled", "ca_common_name");
  if (Outcome refused = CertificateNamesRefusal(candidate); !refused.IsDone()) return refused;
  if (!FileExists(kEasyRsaProgram)) {
    return Outcome::Refused("easy-rsa not found. Install: apt-get install easy-rsa -y");
  }
  auto init = EasyRsa({"init-pki"});
  if (!Succeeded(init)) {
    LogERROR("OpenVPN init-pki failed: " + PrintedBy(init));
    return Outcome::Refused("init-pki failed: " + FailureOf(init));
  }
  LogINFO("OpenVPN PKI initialized");
  const std::vector<std::string> ca = CaEntries(candidate);
  auto build = EasyRsa({"build-ca", "nopass"}, ca);
  if (!Succeeded(build)) {
    LogERROR("OpenVPN build-ca failed: " + PrintedBy(build));
    return Outcome::Refused("build-ca failed: " + FailureOf(build));
  }
  LogINFO("OpenVPN CA generated");
  (void)EasyRsa({"gen-crl"}, ca);
  PublishCrlToServers();
  OpenVpnConf made = candidate;
  made.loadCertsFromPKI();
  if (made.CaCert.empty()) return Outcome::Refused("CA generation failed: ca.crt not found in " + OpenVpnPkiDir());
  const Outcome saved = Change([&](OpenVpnConf& live) {
    live.CaCert = made.CaCert;
    live.CaKey = made.CaKey;
    live.CrlPem = made.CrlPem;
    live.CaCommonName = made.CaCommonName;
    live.CaOrganization = made.CaOrganization;
    live.CaOrganizationalUnit = made.CaOrganizationalUnit;
    live.CaLocality = made.CaLocality;
    live.CaStateOrProvinceName = made.CaStateOrProvinceName;
    live.CaCountryName = made.CaCountryName;
  });
  if (!saved.IsDone()) return saved;
  pki.unlock();
  CertificateTasks().Start([this](std::stop_token) { RegenAllClientCerts(); });
  return Outcome::Done();
}

void LiveOpenVpnConf::RegenAllClientCerts() {
  PanelStatus.SetStatus(kRegenStatus);
  LogINFO(kRegenStatus);
  int issued = 0;
  for (const Network& nw : OpenVpnNetworks()) {
    for (const auto& [name, client] : nw.Clients) {
      const Outcome made = GenClientCert(client.Name);
      if (made.IsDone()) {
        ++issued;
      } else {
        LogERROR("OpenVPN regen cert for " + name + ": " + made.message());
      }
    }
  }
  LogINFO("OpenVPN: regenerated " + std::to_string(issued) + " client certificates");
  PanelStatus.SetStatus(kStatusOK);
}

void LiveOpenVpnConf::WaitForCertificateTasks() {
  (void)CertificateTasks().Stop(std::chrono::hours(1));
}

Outcome LiveOpenVpnConf::DeleteCA() {
  {
    std::lock_guard pki(pki_mu_);
    // The PKI is the keys' only source while the record cannot be read.
    if (auto problem = OpenVpnUnreadable()) return KeptUnreadable(*problem);
    std::error_code ignored;
    fs::remove_all(OpenVpnPkiDir(), ignored);
    (void)Change([](OpenVpnConf& live) {
      live.CaCert.clear();
      live.CaKey.clear();
      live.ServerCert.clear();
      live.ServerKey.clear();
      live.DhPem.clear();
      live.TaKey.clear();
      live.CrlPem.clear();
      live.Enabled = false;
    });
  }
  return OpenVpnApplied(Commit());
}

Outcome LiveOpenVpnConf::GenServerCert(const OpenVpnConf& candidate) {
  std::lock_guard pki(pki_mu_);
  if (auto problem = OpenVpnConfUnreadable()) return KeptUnreadable(*problem);
  const OpenVpnConf live = Get();
  if (live.CaCert.empty()) return Outcome::Refused(kNoCA);
  if (!live.ServerCert.empty()) return Outcome::Refused("Server certificate already exists");
  if (candidate.ServerCommonName.empty()) {
    return Outcome::Refused("Server Common Name must be filled", "server_common_name");
  }
  if (Outcome refused = CertificateNamesRefusal(candidate); !refused.IsDone()) return refused;
  auto req = EasyRsa({"gen-req", "server", "nopass"}, {"EASYRSA_REQ_CN=" + candidate.ServerCommonName});
  if (!Succeeded(req)) {
    LogERROR("OpenVPN gen-req server failed: " + PrintedBy(req));
    return Outcome::Refused("gen-req server failed: " + FailureOf(req));
  }
  auto sign = EasyRsa({"sign-req", "server", "server"});
  if (!Succeeded(sign)) {
    LogERROR("OpenVPN sign-req server failed: " + PrintedBy(sign));
    return Outcome::Refused("sign-req server failed: " + FailureOf(sign));
  }
  LogINFO("OpenVPN server certificate generated");
  OpenVpnConf made = candidate;
  made.loadCertsFromPKI();
  if (made.ServerCert.empty()) return Outcome::Refused("Server certificate generation failed: cert not found");
  return Change([&](OpenVpnConf& record) {
    record.ServerCert = made.ServerCert;
    record.ServerKey = made.ServerKey;
    record.ServerCommonName = made.ServerCommonName;
  });
}

Outcome LiveOpenVpnConf::DeleteServerCert() {
  {
    std::lock_guard pki(pki_mu_);
    if (auto problem = OpenVpnUnreadable()) return KeptUnreadable(*problem);
    std::error_code ignored;
    for (const char* file : {"/issued/server.crt", "/private/server.key", "/reqs/server.req"}) {
      fs::remove(Pki(file), ignored);
    }
    (void)Change([](OpenVpnConf& live) {
      live.ServerCert.clear();
      live.ServerKey.clear();
      live.Enabled = false;
    });
  }
  return OpenVpnApplied(Commit());
}

Outcome LiveOpenVpnConf::GenDH() {
  std::lock_guard pki(pki_mu_);
  if (auto problem = OpenVpnConfUnreadable()) return KeptUnreadable(*problem);
  if (!Get().DhPem.empty()) return Outcome::Refused("DH parameters already exist");
  auto dh = EasyRsa({"gen-dh"});
  if (!Succeeded(dh)) {
    LogERROR("OpenVPN gen-dh failed: " + PrintedBy(dh));
    return Outcome::Refused("gen-dh failed: " + FailureOf(dh));
  }
  LogINFO("OpenVPN DH parameters generated");
  OpenVpnConf made = Get();
  made.loadCertsFromPKI();
  if (made.DhPem.empty()) return Outcome::Refused("DH generation failed: dh.pem not found");
  return Change([&](OpenVpnConf& live) { live.loadCertsFromPKI(); });
}

Outcome LiveOpenVpnConf::GenTaKey() {
  std::lock_guard pki(pki_mu_);
  if (auto problem = OpenVpnConfUnreadable()) return KeptUnreadable(*problem);
  if (!Get().TaKey.empty()) return Outcome::Refused("TLS auth key already exists");
  auto openvpn = Host().Find("openvpn");
  if (!openvpn) return Outcome::Refused("openvpn not found. Install: apt-get install openvpn -y");
  if (auto made = MakeDirectories(OpenVpnPkiDir()); !made) LogERROR(made.error().message);
  const std::string keyFile = Pki("/ta.key");
  auto genkey = Host().RunToEnd(*openvpn, {"--genkey", "secret", keyFile});
  if (!Succeeded(genkey)) {
    LogERROR("OpenVPN genkey failed: " + PrintedBy(genkey));
    return Outcome::Refused("genkey failed: " + FailureOf(genkey));
  }
  LogINFO("OpenVPN TLS auth key generated");
  auto key = ReadWholeFile(keyFile);
  if (!key || key->empty()) return Outcome::Refused("TLS key generation failed: file empty");
  return Change([&](OpenVpnConf& live) { live.TaKey = *key; });
}

Outcome LiveOpenVpnConf::GenClientCert(const ClientName& client) {
  std::lock_guard pki(pki_mu_);
  if (Get().CaCert.empty()) return Outcome::Refused(kNoCA);
  // Client names become file names and subjects: only a valid one is used.
  if (!client.IsValid()) return Outcome::Refused("Wrong client name");
  const std::string& clientName = client.Text();
  // Before anything is looked at: "server" has a certificate (the
  // server's), and "ca" a key without one (the authority's).
  if (IsReservedClientName(clientName)) return ReservedEntityRefusal(clientName);
  if (FileExists(IssuedCert(clientName))) return Outcome::Done();
  // A key and request without a certificate are what an issue cut short
  // by a crash left; easy-rsa would refuse to make them again.
  RemoveUnsignedRequest(clientName);
  auto req = EasyRsa({"gen-req", clientName, "nopass"}, {"EASYRSA_REQ_CN=" + clientName});
  if (!Succeeded(req)) {
    LogERROR("OpenVPN gen-req " + clientName + " failed: " + PrintedBy(req));
    return CertificateNotSaved(clientName, "gen-req failed: " + FailureOf(req));
  }
  auto sign = EasyRsa({"sign-req", "client", clientName});
  if (!Succeeded(sign)) {
    LogERROR("OpenVPN sign-req " + clientName + " failed: " + PrintedBy(sign));
    return CertificateNotSaved(clientName, "sign-req failed: " + FailureOf(sign));
  }
  LogINFO("OpenVPN client cert generated: " + clientName);
  return Outcome::Done();
}

Outcome LiveOpenVpnConf::ReissueLostClientCert(const ClientName& client) {
  if (Outcome issued = GenClientCert(client); !issued.IsDone()) return issued;
  // The new certificate replaces every earlier one of the name: the one
  // whose file was lost is valid still, and nobody is to hold it.
  return RevokeUnheldClientCerts(client);
}

Outcome LiveOpenVpnConf::RevokeClientCert(const ClientName& client) {
  const std::string& clientName = client.Text();
  bool revoked = false;
  Outcome done = Outcome::Done();
  {
    std::lock_guard pki(pki_mu_);
    if (!client.IsValid()) return Outcome::Done();
    if (IsReservedClientName(clientName)) return ReservedEntityRefusal(clientName);
    if (FileExists(IssuedCert(clientName))) {
      auto revoke = EasyRsa({"revoke", clientName});
      if (!Succeeded(revoke)) {
        LogERROR("OpenVPN revoke " + clientName + " failed: " + PrintedBy(revoke));
        return CertificateNotSaved(clientName, "revoke failed: " + FailureOf(revoke));
      }
      revoked = true;
    }
    // Certificates of the name whose files were lost are valid still.
    done = RevokeSerialsLocked(clientName, UnheldClientCertSerials(client), revoked);
  }
  if (!revoked) return done;
  genCRL();
  LogINFO("OpenVPN client cert revoked: " + clientName);
  return done;
}

Outcome LiveOpenVpnConf::GenFreshClientCert(const ClientName& client) {
  if (Outcome revoked = RevokeClientCert(client); !revoked.IsDone()) return revoked;
  return GenClientCert(client);
}

std::vector<std::string> LiveOpenVpnConf::UnownedClientCerts(const std::set<std::string>& clients) const {
  std::vector<std::string> unowned;
  if (Get().CaCert.empty()) return unowned;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(Pki("/issued"), error)) {
    const fs::path& path = entry.path();
    if (path.extension() != ".crt") continue;
    const std::string name = path.stem().string();
    // The server's certificate is issued under its own file name, whatever
    // its common name; a file whose name no client can have is not one the
    // panel issued to a client.
    if (IsReservedClientName(name) || !ClientName::FromText(name).IsValid()) continue;
    if (!clients.contains(name)) unowned.push_back(name);
  }
  std::sort(unowned.begin(), unowned.end());
  return unowned;
}

void LiveOpenVpnConf::ConvergeClientCerts(const std::set<std::string>& clients,
                                          const std::vector<ClientName>& needCerts) {
  if (Get().CaCert.empty()) return;
  for (const std::string& name : UnownedClientCerts(clients)) {
    LogWARN("OpenVPN: certificate " + name + " belongs to no client; revoking it");
    if (Outcome revoked = RevokeClientCert(ClientName::FromText(name)); !revoked.IsDone()) {
      LogERROR("OpenVPN: revoking certificate " + name + ": " + revoked.message());
    }
  }
  for (const ClientName& client : needCerts) {
    // A client stored under one of the authority's names is reported by
    // the load and gets nothing.
    if (IsReservedClientName(client.Text()) || ClientCertExists(client)) continue;
    LogWARN("OpenVPN: client " + client.Text() + " has no certificate; issuing one");
    if (Outcome issued = GenClientCert(client); !issued.IsDone()) {
      LogERROR("OpenVPN: issuing the certificate of " + client.Text() + ": " + issued.message());
    }
  }
  // Certificates of a name that nobody holds any more: a lost file issued
  // again, by this panel before it revoked the earlier ones, or a name
  // whose client is gone. The names of `clients` outside `needCerts` (a
  // record that cannot be read among them) are left as they are.
  std::set<std::string> needing;
  for (const ClientName& client : needCerts) needing.insert(client.Text());
  for (const std::string& name : NamesWithUnheldCerts()) {
    if (clients.contains(name) && !needing.contains(name)) continue;
    LogWARN("OpenVPN: certificates of " + name + " that no client holds; revoking them");
    if (Outcome revoked = RevokeUnheldClientCerts(ClientName::FromText(name)); !revoked.IsDone()) {
      LogERROR("OpenVPN: revoking certificates of " + name + ": " + revoked.message());
    }
  }
}

void LiveOpenVpnConf::genCRL() {
  std::lock_guard pki(pki_mu_);
  (void)EasyRsa({"gen-crl"});
  PublishCrlToServers();
  if (auto crl = ReadWholeFile(Pki("/crl.pem"))) {
    std::lock_guard update(update_mu_);
    OpenVpnConf record = Get();
    record.CrlPem = *crl;
    Set(std::move(record));
  }
}

// The server's certificate is no client's, whichever client bears its name.
bool LiveOpenVpnConf::ClientCertExists(const ClientName& client) const {
  return client.IsValid() && !IsReservedClientName(client.Text()) && FileExists(IssuedCert(client.Text()));
}

std::string LiveOpenVpnConf::GetClientCertStatus(const ClientName& client) const {
  return ClientCertExists(client) ? "issued" : "none";
}

std::string LiveOpenVpnConf::GetCACertInfo() const { return CertText(Pki("/ca.crt")); }
std::string LiveOpenVpnConf::GetServerCertInfo() const { return CertText(Pki("/issued/server.crt")); }

std::pair<bool, std::string> LiveOpenVpnConf::VerifyCACert() const {
  return VerifyCert(Pki("/ca.crt"), "CA certificate not found");
}

std::pair<bool, std::string> LiveOpenVpnConf::VerifyServerCert() const {
  return VerifyCert(Pki("/issued/server.crt"), "Server certificate not found");
}

namespace {

// A certificate, key or request file name: the name easy-rsa was given (a
// client name or "server", "ca"), or a serial number, and its ending.
bool IsNamedFile(std::string_view file, std::string_view ending) {
  if (!file.ends_with(ending) || file.size() == ending.size() || file.size() > 255) return false;
  const std::string_view stem = file.substr(0, file.size() - ending.size());
  return stem.front() != '.' && std::all_of(stem.begin(), stem.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '-' || c == '_' || c == '.';
         });
}

// What easy-rsa writes into "index.txt.attr": one setting openssl reads, in
// the one form it has.
bool IsIndexAttributes(std::string_view content) {
  return content == "unique_subject = no\n" || content == "unique_subject = yes\n";
}

}  // namespace

bool IsPkiDataFile(std::string_view path, std::string_view content) {
  static constexpr std::string_view kPlainFiles[] = {"ca.crt",    "crl.pem",       "dh.pem", "ta.key",
                                                     "index.txt", "index.txt.old", "serial", "serial.old"};
  if (std::find(std::begin(kPlainFiles), std::end(kPlainFiles), path) != std::end(kPlainFiles)) return true;
  if (path == "index.txt.attr" || path == "index.txt.attr.old") return IsIndexAttributes(content);
  // clang-format off
  static constexpr std::pair<std::string_view, std::string_view> kNamedFiles[] = {
      {"private/", ".key"},
      {"issued/", ".crt"},
      {"reqs/", ".req"},
      {"certs_by_serial/", ".pem"},
      {"revoked/certs_by_serial/", ".crt"},
      {"revoked/private_by_serial/", ".key"},
      {"revoked/reqs_by_serial/", ".req"},
  };
  // clang-format on
  for (const auto& [folder, ending] : kNamedFiles) {
    if (!path.starts_with(folder)) continue;
    const std::string_view file = path.substr(folder.size());
    if (file.find('/') == std::string_view::npos && IsNamedFile(file, ending)) return true;
  }
  return false;
}

}  // namespace corvatel
