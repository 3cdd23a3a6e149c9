// The OpenVPN service: its record (the switch, the PEM texts mirrored from
// the certificate authority's files, the names the authority and the server
// certificate are made with), the settings every network's server and
// profile inherit, the package check, and the service-wide operations:
// switching on and off, applying to the host (Commit) and restarting the
// servers (Reload). The authority's operations are in openvpn_pki.cpp, the
// server processes in openvpn_servers.h, sessions and profiles in
// openvpn_sessions.h.
//
// Owns DataDir + "openvpn/OpenVPN.conf" (mode 0600: CA, server and TLS keys),
// DataDir + "openvpn/OpenVpnSettings.conf" (0644), the easy-rsa PKI under
// DataDir + "openvpn/pki", and the live records `OpenVPNConf` and
// `OpenVPNSettings`, handed out as copies and replaced whole (LiveRecord).
// Every easy-rsa run is serialised by one PKI lock, so two certificate steps
// never share the PKI's index and serial files.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "base/record_name.h"
#include "base/result.h"
#include "base/settings_file.h"
#include "corvatel/networks/ports.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

struct Network;

// What the answer of an operation whose record file could not be written
// says was not saved ("Could not save " and this); the live record is then
// as it was.
inline constexpr const char* kOpenVpnWhat = "the OpenVPN configuration";
// Followed by ": " and the first server that is not running, and why. A
// switch of the service stays stored with the servers that could start
// running; a settings change is put back.
inline constexpr const char* kCouldNotApplyOpenVpn = "Could not apply the OpenVPN configuration";

// The refusal of switching the service on without the four parts every
// server reads.
inline constexpr const char* kOpenVpnIncomplete =
    "Cannot enable OpenVPN: CA, Server certificate, DH parameters and TLS auth key are all required";
// The files of those four parts, below the PKI folder.
inline constexpr const char* kOpenVpnServerParts[] = {"/ca.crt", "/issued/server.crt", "/dh.pem", "/ta.key"};

// DataDir + "openvpn/pki": the easy-rsa PKI of the service.
std::string OpenVpnPkiDir();
// Whether `path` (relative to the PKI folder) is one of the data files
// easy-rsa and the panel keep there: certificates, keys and requests by
// name or serial, the CA's index and serial, the revocation list, the DH
// parameters and the TLS auth key; the index's attribute file only as easy-rsa
// writes it. Never easy-rsa's or openssl's settings ("vars",
// "openssl-easyrsa.cnf", "x509-types/"): a restore brings in nothing else.
bool IsPkiDataFile(std::string_view path, std::string_view content);
// Root of the servers' files, with "ccd", "passwords", "status", "logs".
inline constexpr const char* kOpenVpnConfDir = "/etc/openvpn/corvatel";
inline constexpr const char* kEasyRsaDirectory = "/usr/share/easy-rsa/";
inline constexpr const char* kEasyRsaProgram = "/usr/share/easy-rsa/easyrsa";
// kOpenVpnConfDir + "/crl.pem": the servers' copy of the revocation list.
// They read it again at every connection after dropping to nobody, and the
// data folder is root's alone, so they cannot read the PKI's own.
std::string ServerCrlFile();
// Copies the PKI's revocation list to ServerCrlFile (0644).
void PublishCrlToServers();
std::string OpenVpnConfFile();      // DataDir + "openvpn/OpenVPN.conf"
std::string OpenVpnSettingsFile();  // DataDir + "openvpn/OpenVpnSettings.conf"

// The installed tools.
struct OpenVpnService {
  std::string OpenVpn;  // version of the package "openvpn"; empty when missing
  std::string EasyRsa;  // "installed" when the easy-rsa program exists

  static const RecordFields<OpenVpnService>& Fields();
  void Checking();
};

struct OpenVpnConf {
  bool Enabled = false;
  std::string CaCert;
  std::string CaKey;
  std::string ServerCert;
  std::string ServerKey;
  std::string DhPem;
  std::string TaKey;
  std::string CrlPem;
  std::string CaCommonName;
  std::string CaOrganization;
  std::string CaOrganizationalUnit;
  std::string CaLocality;
  std::string CaStateOrProvinceName;
  std::string CaCountryName;
  std::string ServerCommonName;
  // What is known of the file, never stored. While File.unreadable names
  // it, nothing is written over the file and the servers keep running on
  // the files they have.
  SettingsFileState File;

  static const RecordFields<OpenVpnConf>& Fields();
  // The PEM texts come from the PKI, never from a form.
  static std::span<const std::string_view> JsonOnlyKeys();

  // Makes the servers' directories, writes the record when its file is
  // missing, decodes the file over this value, fills the CA and server names
  // from the host when no CA or server certificate exists, and refreshes
  // the PEM texts from the PKI (also when the file cannot be read: the PKI
  // is their source). False when the file could not be written at a first
  // start, or exists but cannot be read (not JSON, not the record's shape,
  // a folder, a dangling link): the other fields are then left as they were
  // and File.unreadable says why.
  bool Read();
  // Done, a conflict naming the file when it cannot be read, or could not
  // save (kOpenVpnWhat); a failure is logged. Write says whether it was
  // done.
  Outcome Save() const;
  bool Write() const;
  // Each PEM text whose PKI file can be read becomes that file's content.
  void loadCertsFromPKI();
  // All four parts a server needs are present.
  bool Complete() const;
  // The record as the API shows it: the two private keys left empty.
  OpenVpnConf Public() const;
};

struct OpenVpnSettings {
  std::string Proto;
  std::string Cipher;
  std::string Auth;
  std::string TlsCipher;
  std::string Compress;
  int64_t Keepalive = 0;
  int64_t KeepaliveTimeout = 0;
  int64_t MaxClients = 0;
  int64_t Verb = 0;
  int64_t Mtu = 0;
  int64_t MssFix = 0;
  int64_t Fragment = 0;
  bool ClientToClient = false;
  bool DuplicateCn = false;
  bool PersistKey = false;
  bool PersistTun = false;
  int64_t PortStart = 0;
  // As OpenVpnConf's: never stored; while File.unreadable is set, no
  // server file is written from these values and nothing is written over
  // the file.
  SettingsFileState File;

  static const RecordFields<OpenVpnSettings>& Fields();

  void SetDefault();
  // Writes the defaults when the file is missing, then decodes it over this
  // value. False, with the values left as they were, when the file could
  // not be written at a first start or cannot be read (File.unreadable
  // says why).
  bool Read();
  // As OpenVpnConf's.
  Outcome Save() const;
  bool Write() const;
  // Done when valid, else the refusal of the first failing check in check
  // order, about the setting's own key: CheckValues, then
  // ServerStartProblem.
  Outcome Check() const;
  // Each value on its own: its kind and range.
  Outcome CheckValues() const;
  // The values together as OpenVPN's own option checks take them (keepalive
  // and its timeout, fragment and its size and proto).
  Outcome ServerStartProblem() const;
};

// What the firewall and shaping areas do once a network's server device is
// up (its chains, policy routing and HTB classes). Those areas sit above this
// one, so the start-up wiring hands the step in.
using OpenVpnServerStarted = std::function<void(const Network&)>;

// Done, or failed with kCouldNotApplyOpenVpn and why the servers did not
// all start.
Outcome OpenVpnApplied(const Result<void>& servers);

// Why the service record's file, or the settings file, cannot be read,
// naming the file: as the last read found it, or as it lies now. nullopt
// when both can. While one cannot, what it held is not known, so nothing
// of the service is applied or written from what memory holds: the servers
// run on as they are, and every change answers a conflict naming the file.
std::optional<std::string> OpenVpnConfUnreadable();
std::optional<std::string> OpenVpnSettingsUnreadable();
// The first of the two.
std::optional<std::string> OpenVpnUnreadable();

class LiveOpenVpnConf : public LiveRecord<OpenVpnConf> {
 public:
  // Takes only `enabled` from the candidate. Switching on needs the CA, the
  // server certificate, the DH parameters and the TLS key of the live record.
  // A conflict naming the file while a file of the service cannot be read
  // (OpenVpnUnreadable); could not save (kOpenVpnWhat) when the record was
  // not written; failed (kCouldNotApplyOpenVpn) when a server did
  // not start.
  Outcome Edit(const OpenVpnConf& candidate);
  // Stops every server; with the service on and complete, writes the
  // scripts, makes a missing CRL and starts every OpenVPN network's server;
  // otherwise switches the service off. Writes the record. Ok, or the first
  // server that is not running. While a file of the service cannot be read,
  // touches nothing and the error names the file.
  Result<void> Commit();
  // Stops every server and, with the service on, starts them again; as
  // Commit while a file cannot be read.
  Result<void> Reload();

  // --- Certificate authority (openvpn_pki.cpp) ---
  // The parts of the authority, each made or removed on its own: refused
  // when the part exists, a name is wrong or a tool failed (the tool's own
  // words are logged); a conflict naming the file, before anything of the
  // PKI is touched, while the record's file cannot be read (and for the
  // removals, which commit, the settings file); could not save
  // (kOpenVpnWhat) when the record was not written.
  Outcome GenCA(const OpenVpnConf& candidate);
  void RegenAllClientCerts();
  Outcome DeleteCA();
  Outcome GenServerCert(const OpenVpnConf& candidate);
  Outcome DeleteServerCert();
  Outcome GenDH();
  Outcome GenTaKey();
  // A client's certificate issued (done at once when it exists) or revoked
  // (with every valid certificate of the name; done at once when there is
  // none): refused without a CA, for a name that cannot be a client's,
  // and for one the authority keeps its own files under
  // (IsReservedClientName), whatever its record; could not save ("Could
  // not save the OpenVPN certificate of NAME: ...") when easy-rsa failed
  // (its own words are logged).
  Outcome GenClientCert(const ClientName& clientName);
  Outcome RevokeClientCert(const ClientName& clientName);
  // The repair of a lost certificate file: a new certificate, and every
  // other valid certificate of the name revoked.
  Outcome ReissueLostClientCert(const ClientName& clientName);
  // The certificate of a client that is new: one found under its name is
  // a deleted client's that was never revoked (a crash between the steps
  // of a delete, or an older panel), and is revoked before a fresh one is
  // issued, so that no client is handed another's certificate.
  Outcome GenFreshClientCert(const ClientName& clientName);
  // The client certificates of the PKI (issued/NAME.crt, the server's
  // left aside) whose name no client of `clients` bears; none without a
  // CA.
  std::vector<std::string> UnownedClientCerts(const std::set<std::string>& clients) const;
  // What a start does to bring the PKI in line with the clients after a
  // crash: revokes the unowned certificates (`clients`: every client's
  // name), issues those that `needCerts` (the clients of OpenVPN networks)
  // lack, and revokes the valid certificates nobody holds of the names of
  // `needCerts` and of names outside `clients`. Nothing without a CA; a
  // step that fails is logged and the others go on.
  void ConvergeClientCerts(const std::set<std::string>& clients, const std::vector<ClientName>& needCerts);
  // The valid certificates of the client's name (easy-rsa's index) other
  // than the one the panel holds under issued/: those of files that were
  // lost. Serials, upper-case; none for a name that is not a client's.
  std::vector<std::string> UnheldClientCertSerials(const ClientName& clientName) const;
  // The client names that have such certificates, for the audit.
  std::vector<std::string> NamesWithUnheldCerts() const;
  // Revokes them by serial and makes the CRL again; could not save when
  // easy-rsa failed. One whose copy (certs_by_serial/) is gone is marked
  // revoked in the index itself.
  Outcome RevokeUnheldClientCerts(const ClientName& clientName);
  void genCRL();
  bool ClientCertExists(const ClientName& clientName) const;
  std::string GetClientCertStatus(const ClientName& clientName) const;
  std::string GetCACertInfo() const;
  std::string GetServerCertInfo() const;
  std::pair<bool, std::string> VerifyCACert() const;
  std::pair<bool, std::string> VerifyServerCert() const;
  // Waits for a running re-issue of client certificates.
  void WaitForCertificateTasks();

  // The step a server's start is followed by (set once by the start-up
  // wiring). The hook logs what did not take: the start it follows
  // answers for the server.
  void SetServerStartedHook(OpenVpnServerStarted hook);
  void RunServerStartedHook(const Network& nw) const;

 private:
  // The live record with one change made under the update lock; the change
  // becomes live only once its file is written. Answers as Save.
  template <class F>
  Outcome Change(F&& change) {
    std::lock_guard update(update_mu_);
    OpenVpnConf record = Get();
    change(record);
    if (Outcome saved = record.Save(); !saved.IsDone()) return saved;
    Set(std::move(record));
    return Outcome::Done();
  }

  // Revokes `serials` of the client `name` (pki_mu_ held); `revokedAny`
  // becomes true once one was revoked, so the caller makes the CRL.
  Outcome RevokeSerialsLocked(const std::string& name, const std::vector<std::string>& serials, bool& revokedAny);

  std::mutex pki_mu_;  // one easy-rsa run at a time
  mutable std::mutex hook_mu_;
  OpenVpnServerStarted hook_;  // guarded by hook_mu_
};

class LiveOpenVpnSettings : public LiveRecord<OpenVpnSettings> {
 public:
  // Checks the candidate; when it passes it replaces the live record whole,
  // is written, and every server restarts with it. A conflict naming the
  // file while a file of the service cannot be read; could not save
  // (kOpenVpnWhat) with nothing changed when it was not written;
  // failed (kCouldNotApplyOpenVpn and the server's reason) with the old
  // values and servers back when a server does not start with the new.
  Outcome Edit(const OpenVpnSettings& candidate);
  // The defaults, written, and every server restarted: answered as Edit.
  Outcome CommitSetDefault();

 private:
  // `settings` written, made live and applied, or put back as Edit says.
  // Holds the update lock throughout, so one change is applied at a time.
  Outcome Replace(const OpenVpnSettings& settings);
};

extern LiveOpenVpnConf OpenVPNConf;
extern LiveOpenVpnSettings OpenVPNSettings;

// The first port from the settings' port_start (1194 when 0) up to 65535
// that `census` holds nowhere for an OpenVPN server of the transport
// `protocol` (OpenVpnPortOwner, asked without an excluded network); nullopt
// when none is free: handing out a taken port would start a server that
// cannot bind, or cannot make its device.
std::optional<int64_t> OpenVPNNextPort(const PortCensus& census, std::string_view protocol);
// The start OpenVPNNextPort searches from.
int64_t OpenVPNPortStart();
// Network address and dotted mask of "a.b.c.d/len"; for text without a
// prefix length, the text before any "/" and "255.255.255.0".
std::pair<std::string, std::string> parseNetworkCIDR(const std::string& cidr);

// The CA's and the server's names as certificate subjects take them: at
// most 64 characters without control characters, and a country of two
// letters. The first problem, refused with the field it is about.
Outcome CertificateNamesRefusal(const OpenVpnConf& candidate);
// The same as its message, or "".
std::string CheckCertificateNames(const OpenVpnConf& candidate);

// The smallest DH group the service takes from outside (a restore): 2048
// bits, what easy-rsa's gen-dh makes, unless the panel's own environment
// has it make smaller ones (EASYRSA_KEY_SIZE, as a test host does), whose
// archives the panel must restore.
int SmallestDhBits();

// The environment of every easy-rsa run: the panel's own, then EASYRSA_PKI,
// EASYRSA_BATCH=1, no "vars" file and the package's own openssl settings
// and certificate types, then `extra`, the later entry of a name winning.
std::vector<std::string> easyrsaEnv(const std::vector<std::string>& extra);

}  // namespace corvatel
