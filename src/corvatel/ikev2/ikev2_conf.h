// The IKEv2 service: strongSwan driven through its classic starter, `ipsec`,
// for every network whose IKEv2 section is on. The server proves itself with
// an RSA certificate of the service's own certificate authority; clients log
// in with user name and password (EAP-MSCHAPv2), one connection
// "ikev2-<client>" each, and one more per server address (ipsec_files.h).
//
// Owns DataDir + "ikev2/IKEv2.conf" (mode 0600: it holds the CA and server
// private keys), the key and certificate files under /etc/ipsec.d, and the
// live record `IKEv2Conf`. Request handlers, the network apply task and the
// loader share it: readers take copies; every operation that changes it
// (edit, certificates, commit, reload) runs under one mutex of its own, so
// strongSwan is never stopped by one task while another starts it. A switch
// on (the edit, the server certificate) is checked against the census of
// the host's ports and stored under the census lock, taken inside this
// mutex and let go before the commit (lock order: ports.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/outcome.h"
#include "base/record_codec.h"
#include "base/result.h"
#include "base/settings_file.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

std::filesystem::path Ikev2ConfFile();

// The four files strongSwan reads its identity from.
inline constexpr const char* kIpsecCaKeyFile = "/etc/ipsec.d/private/ca-key.pem";
inline constexpr const char* kIpsecCaCertFile = "/etc/ipsec.d/cacerts/ca-cert.pem";
inline constexpr const char* kIpsecServerKeyFile = "/etc/ipsec.d/private/server-key.pem";
inline constexpr const char* kIpsecServerCertFile = "/etc/ipsec.d/certs/server-cert.pem";

struct Ikev2Conf {
  bool Enabled = false;
  std::string CaKey;   // PEM
  std::string CaCert;  // PEM
  std::string CaCommonName;
  std::string CaOrganizationalUnit;
  std::string CaOrganization;
  std::string CaLocality;
  std::string CaStateOrProvinceName;
  std::string CaCountryName;
  std::string ServerKey;   // PEM
  std::string ServerCert;  // PEM
  std::string ServerDomain;
  std::string ServerIP;
  std::string ServerIPv6;
  std::string ServerCommonName;
  std::string ServerOrganizationalUnit;
  std::string ServerOrganization;
  std::string ServerLocality;
  std::string ServerStateOrProvinceName;
  std::string ServerCountryName;
  // What is known of the file, never stored. While File.unreadable names
  // it, the record is as it was before that Read (zeroed at the start),
  // nothing is written over the file and strongSwan keeps what it runs
  // from.
  SettingsFileState File;

  static const RecordFields<Ikev2Conf>& Fields();

  // Creates the strongSwan directories, writes the record when its file is
  // missing, decodes the file over it, then fills the name defaults of a
  // missing CA or server certificate from the host name (the system
  // settings' vpn_domain, else the external address). A server domain from
  // the file that could break its line of ipsec.conf is logged and emptied.
  // False when the file is still missing or cannot be read as the record
  // (not JSON, not its shape, a folder, a link to nothing): the record is
  // then left as it was and File.unreadable says why.
  bool Read();
  // Refused, naming the file, while the record or the file there cannot be
  // read: the keys it holds would be written away.
  Result<void> Write() const;
  bool HasAllKeys() const;
  // The same record without the private keys, for callers who may read the
  // service but not change it.
  Ikev2Conf WithoutPrivateKeys() const;
};

// The server's addresses a device may name it by instead of its domain:
// `server_ip`, then `server_ipv6`, each when it is an address of its kind
// and not the domain itself. Each is an alternative name of the server
// certificate and an identity strongSwan answers to.
std::vector<std::string> ServerAddressIdentities(const Ikev2Conf& record);

// The four key and certificate files follow `record` (a CA missing either
// half clears the record's keys and certificates, and the server files are
// only written while a CA exists). Ok, or the first file that could not be
// written.
Result<void> CommitRsaCAKeyCert(Ikev2Conf& record);
Result<void> CommitRsaServerKeyCert(const Ikev2Conf& record);

// The Debian package of strongSwan's EAP-MSCHAPv2 plugin.
inline constexpr const char* kEapMschapv2Package = "libcharon-extauth-plugins";

// The installed strongSwan version (of the "strongswan" package, else of
// "strongswan-starter"), empty when it is not installed or lacks the
// EAP-MSCHAPv2 plugin the clients log in with; and its two daemons' process
// ids.
struct IKEv2Service {
  std::string Strongswan;
  std::string PidStarter;
  std::string PidCharon;

  static const RecordFields<IKEv2Service>& Fields();

  void Checking();
  bool Running() const { return !PidStarter.empty() || !PidCharon.empty(); }
};

struct IKEv2ClientInfo {
  std::string Name;
  std::string Username;
  std::string Network;
  std::string Status;

  static const RecordFields<IKEv2ClientInfo>& Fields();
};

struct Ikev2CertStatus {
  bool Valid = false;
  std::string Message;
  std::string Info;
  bool Exists = false;

  static const RecordFields<Ikev2CertStatus>& Fields();
};

struct Ikev2Status {
  std::string Strongswan;
  std::string PidStarter;
  std::string PidCharon;
  bool Enabled = false;
  std::string ServerDomain;
  std::string ServerIP;
  std::string ServerIPv6;
  Ikev2CertStatus CaCert;
  Ikev2CertStatus ServerCert;
  int64_t NetworkCount = 0;
  int64_t ClientCount = 0;
  int64_t OnlineCount = 0;

  static const RecordFields<Ikev2Status>& Fields();
};

// While Ikev2UnreadableFile names a file, the commits and the reload
// touch nothing and fail naming it, and the changes (the switch, the
// certificates) answer the conflict of UnlessIkev2FilesReadable.
class LiveIkev2Conf : public LiveRecord<Ikev2Conf> {
 public:
  // Read of the record (see Ikev2Conf::Read) under the service's mutex.
  bool Read();

  // Stops a running strongSwan, makes the key and certificate files follow
  // the record, rewrites every strongSwan file, switches the service off
  // (written) when a key or certificate is missing, and makes the gateway
  // addresses on the host follow (ikev2_gateways.h). Every step runs; Ok,
  // or the first that failed.
  Result<void> CommitPrepare();
  // Starts strongSwan when the service is on and some network has IKEv2.
  Result<void> CommitStart();
  // CommitPrepare, then CommitStart whatever it answered: the first failure.
  Result<void> Commit();
  // Rewrites the strongSwan files and the gateway addresses, and has a
  // running strongSwan re-read them (or starts it); stops it when the
  // service is off or no network has IKEv2 any more. The key and
  // certificate files are not touched. Ok, or the first step that failed
  // (a file not written, an ipsec run that failed).
  Result<void> Reload();
  // Takes only `enabled` from the candidate, and only while both
  // certificates exist; writes and commits. Done, refused (also a
  // candidate whose other fields differ from the record's: they change
  // with the certificates, refused with the field), or failed with the step
  // that failed.
  Outcome Edit(const Ikev2Conf& candidate);

  // Runs `ipsec ACTION`; its output is logged at ERROR. Fails when ipsec is
  // missing, does not run or exits non-zero.
  Result<void> ipsec(const std::string& action);
  // Ends the client's sessions: "ipsec down" for each of its connections,
  // whichever identity of the server its device named. Ok when no session
  // of the client is left (also when it had none, or strongSwan does not
  // run); else the first run that left its session up, or the error that
  // ipsec is missing.
  Result<void> IpsecDown(const std::string& peer);
  // "ipsec status ikev2-<peer>" as printed.
  std::string IpsecDump(const std::string& peer);

  // --- Certificate authority and server certificate (ikev2_certs.cpp) ---
  // Each is done, refused with the message the user reads, or failed with
  // the step that failed (a pki run, a file not written, the commit).
  Outcome GenRsaCAKeyCert(const Ikev2Conf& candidate);
  Outcome ImportRsaCAKeyCert(Ikev2Conf candidate);
  Outcome GenRsaServerKeyCert(const Ikev2Conf& candidate);
  Outcome DeleteRsaCAKeyCert();
  Outcome DeleteRsaServerKeyCert();

 private:
  Result<void> CommitPrepareLocked();
  Result<void> CommitStartLocked();

  std::recursive_mutex service_mu_;
};

extern LiveIkev2Conf IKEv2Conf;

// The answer to a change of the service whose host step `why` failed
// (logged): "Could not apply the IKEv2 WHAT: why".
Outcome Ikev2NotApplied(const std::string& what, const Error& why);
// The answer to a change whose record file could not be written (`why`
// logged): "Could not save the IKEv2 WHAT", or the conflict naming a file
// of the service that cannot be read; nothing was changed.
Outcome Ikev2NotSaved(const std::string& what, const Error& why);

// The first of the service's two files (IKEv2.conf, then its advanced
// settings) that its last Read found unreadable, naming it and saying why.
// While there is one, every commit and reload leaves strongSwan as it runs,
// with the files, keys and gateway addresses it has.
std::optional<std::string> Ikev2UnreadableFile();
// Done, or the conflict naming that file: the answer to any change that
// would write either file or strongSwan's (the service, its certificates
// and settings, an IKEv2 network or its clients). `rewritesIkev2` false
// (a network without IKEv2 before or after the change) is always done.
Outcome UnlessIkev2FilesReadable(bool rewritesIkev2 = true);

// The check of switching the service on, through either door (its switch,
// or the server certificate that switches it on): refused, naming
// `enabled`, while another listener or a port forward holds 500 or 4500
// ("Port 500 already in use by Port forward (network: NAME)"); a forward's
// DNAT rule would send every IKE packet to a client. Builds the census: the
// caller holds the census lock (LockPortCensus, ports.h) from this check
// until the switch is stored, never the network store's lock.
Outcome CheckIKEv2SwitchOn();

// Every client of every network with IKEv2 on, sorted by name.
std::vector<IKEv2ClientInfo> GetAllIKEv2Clients();
// Reads the record again from its file, then sums up the service.
Ikev2Status GetIkev2Status();

// The error text of a failed program run: its trimmed standard error when
// it ran, failed and printed one; otherwise how it ended.
std::string cmdStderr(const Result<ProcessResult>& run);

}  // namespace corvatel
