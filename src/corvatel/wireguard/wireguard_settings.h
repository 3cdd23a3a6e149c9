// The WireGuard service's two settings records, the package check of the
// WireGuard packages, the key helpers through which every WireGuard key pair
// of the panel is made and checked, and the form checks of WireGuard keys and
// endpoints, which end up on a `wg` command line or in a client profile.
//
// Owns DataDir + "wireguard/wireguard.conf" (the service switch) and
// DataDir + "wireguard/settings.conf" (MTU, keep-alive and the profile's
// AllowedIPs fallback), both mode 0644, and the live records `WGConf` and
// `WGSettings`. Request handlers, the network apply task and the loader share
// the live records: they are handed out as copies and replaced whole (see
// LiveRecord).
//
// Keys never travel in an argument vector: `wg pubkey` reads the private key
// on its standard input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "base/record_guard.h"

namespace corvatel {

// DataDir + "wireguard/wireguard.conf" and DataDir + "wireguard/settings.conf".
std::filesystem::path WireGuardConfFile();
std::filesystem::path WireGuardSettingsFile();

// The service switch: with it off, no network gets a WireGuard link or peer.
// Starts zeroed (off); a fresh host gets the default (on) from Read.
struct WireGuardConf {
  bool Enabled = false;

  static const RecordFields<WireGuardConf>& Fields();

  void SetDefault();
  // Writes the defaults first when the file is missing, then decodes the file
  // over this value. False when the file is there but cannot be read (not
  // JSON, empty, not the record's shape, a folder, a link to nothing): the
  // value is then as it was, and an ERROR line names the file.
  bool Read();
  // False when the file could not be written, or is there and cannot be
  // read (it is never written over).
  bool Write() const;
};

// What a network uses when its own WireGuard section leaves a value unset.
// Starts zeroed, so a file lacking a key leaves that value at 0 or empty.
struct WireGuardSettings {
  int64_t MTU = 0;        // bytes
  int64_t KeepAlive = 0;  // seconds
  // The AllowedIPs line of a client profile when the network names none.
  std::string AllowedIPs;

  static const RecordFields<WireGuardSettings>& Fields();

  void SetDefault();  // 1420, 25, empty
  // As WireGuardConf::Read. An allowed IPs text in the file that is no list
  // of addresses and prefixes is logged and not applied: it would be copied
  // into every client profile.
  bool Read();
  bool Write() const;  // as WireGuardConf::Write
  // The checks of an edit: done, or the refusal of the first value refused.
  Outcome Check() const;
};

// A settings record shared by every task: readers take a copy, updates build
// a new value and replace the live one whole, so nobody sees a record half
// changed.
template <class R>
class LiveRecord {
 public:
  LiveRecord() = default;
  LiveRecord(const LiveRecord&) = delete;
  LiveRecord& operator=(const LiveRecord&) = delete;

  R Get() const {
    std::lock_guard lock(mu_);
    return record_;
  }

  // R::Read on a copy, which then becomes the live record (also when the
  // file could not be opened: a missing file's defaults are kept).
  bool Read() {
    std::lock_guard update(update_mu_);
    R copy = Get();
    bool opened = copy.Read();
    Set(std::move(copy));
    return opened;
  }

 protected:
  void Set(R record) {
    std::lock_guard lock(mu_);
    record_ = std::move(record);
  }

  // Serialises the read-modify-write updates, so that the file and the live
  // record change in the same order. Lock order: update_mu_, then mu_.
  std::mutex update_mu_;

 private:
  mutable std::mutex mu_;
  R record_;  // guarded by mu_
};

struct Network;
struct Client;

// What an edit answers when its file could not be written; the live record
// and the links are then as they were.
inline constexpr const char* kWireGuardNotSaved = "Could not save the WireGuard settings";
// What an edit answers (followed by ": " and the failed step) when it was
// stored but a link or peer did not take; the rest is applied.
inline constexpr const char* kWireGuardNotApplied = "Could not apply the WireGuard settings";

// A live WireGuard record that notes whether its file could be read. While
// either of the two cannot, their edits answer a conflict naming it and the
// links and peers the host has are kept (WireGuardUnreadable).
template <class R, std::filesystem::path (*File)()>
class LiveWireGuardRecord : public LiveRecord<R> {
 public:
  // LiveRecord::Read, noting why the file could not be read.
  bool Read() {
    const bool read = LiveRecord<R>::Read();
    std::optional<std::string> problem = read ? std::nullopt : UnreadableRecordProblem<R>(File());
    std::lock_guard lock(unreadable_mu_);
    unreadable_ = std::move(problem);
    return read;
  }
  // Why the file could not be read at the last Read, naming it.
  std::optional<std::string> Unreadable() const {
    std::lock_guard lock(unreadable_mu_);
    return unreadable_;
  }

 private:
  mutable std::mutex unreadable_mu_;
  std::optional<std::string> unreadable_;  // guarded by unreadable_mu_
};

// What hangs on a network's link besides WireGuard (the routes of its
// policy tables, its shaping root and classes) goes with the device. Reload
// hands the networks whose links it had to build anew to this mender, which
// puts those back; the firewall and shaping areas that own them sit above
// this one. Set once at the start, before any task runs; unset, nothing is
// mended.
using RebuiltLinksMender = Result<void> (*)(const std::vector<Network>& rebuilt);
void SetRebuiltLinksMender(RebuiltLinksMender mender);

class LiveWireGuardConf : public LiveWireGuardRecord<WireGuardConf, WireGuardConfFile> {
 public:
  // The live switch takes the candidate's `enabled` and is written, then
  // Reload brings the links in line with it: done, could not save
  // (kWireGuardNotSaved), or failed (kWireGuardNotApplied) when a link or
  // peer did not take. The settings edits below answer the same. While
  // either file cannot be read, a conflict naming it and nothing changes.
  Outcome Edit(const WireGuardConf& candidate);

  // The links and peers the switch governs; defined in wireguard.cpp (see
  // wireguard.h). Each answers Ok or its first failed `ip` or `wg` run
  // (logged as well).

  // Removes every WireGuard link but the upstream ones ("wgup*") and, with
  // the switch on, builds every network's link and every client's peer from
  // the network store again. Every WireGuard session starts over: the
  // load's rebuild, after which the load sets up the routing and shaping of
  // every device. While either file cannot be read, nothing is touched and
  // the error names it. A network whose link is left off the host is passed
  // over (logged): it is no failure of the rebuild.
  Result<void> Commit();
  // The service's links brought in line with the store and the switch
  // without taking down what stays: a link that is there keeps its device
  // (its MTU, addresses, key, port and peers set where it stands), so the
  // routes of its network's policy tables, its shaping and the sessions of
  // its peers stay; a link that is not there is built with its peers, its
  // policy table's routes and its shaping (through the RebuiltLinksMender);
  // every other WireGuard link but
  // the upstream ones goes. Networks left off the host are passed over as
  // by Commit; a failure names its network. For every door but the load:
  // the settings, the switch.
  Result<void> Reload();
  // Reload for one network's link (a new key of the network): Ok when the
  // switch or its WireGuard is off; the error of a link left off the host.
  Result<void> RefreshNetworkLink(const Network& nw);
  // (Re)builds the network's link, without peers: nothing when the switch or
  // the network's WireGuard is off, an error naming the file (and nothing
  // touched) while either file cannot be read.
  Result<void> CommitNetworkInterface(const Network& nw);
  // Removes the network's link whenever it has a WireGuard section, whatever
  // the switches say.
  Result<void> CommitDeleteInterface(const Network& nw);
  // Adds or updates the client's peer; removes it when the client's status
  // is exactly "disable". Nothing when the switch is off. While either file
  // cannot be read, a disabled client still loses its peer; any other peer
  // is left as it is and the error names the file.
  Result<void> CommitAddPeer(const Network& nw, const Client& client);
  // Removes the client's peer when the network's WireGuard is on and the
  // client has a WireGuard part; the switch is not consulted.
  Result<void> CommitRemovePeer(const Network& nw, const Client& client);
};

class LiveWireGuardSettings : public LiveWireGuardRecord<WireGuardSettings, WireGuardSettingsFile> {
 public:
  // The live record takes the candidate's mtu, keep_alive and allowed_ips and
  // is written, then WGConf.Reload brings the links in line: done.
  // Every value is checked first, since each lands on every link and in
  // every profile: an MTU other than 0 (the kernel's) outside 576 to 65535,
  // a keep-alive outside 0 to 3600 s, or an allowed IPs text that is no list
  // of addresses and prefixes ("Invalid allowed IPs") is refused and nothing
  // changes. Could not save (kWireGuardNotSaved) when the file could not be
  // written; a conflict naming the file while either file cannot be read.
  Outcome Edit(const WireGuardSettings& candidate);
  // The defaults are written and become the live record; false (nothing
  // changed) when the file could not be written or read.
  bool Default();
  // Default, then WGConf.Reload: done, could not save (kWireGuardNotSaved),
  // or a conflict naming the file while either file cannot be read.
  Outcome RestoreDefaults();

 private:
  // The defaults through StoreLocked, under update_mu_.
  Outcome StoreDefaults();
  // The live record with the values of `values`, written and made live;
  // a conflict naming the file while either file cannot be read. Needs
  // update_mu_.
  Outcome StoreLocked(const WireGuardSettings& values);
};

extern LiveWireGuardConf WGConf;
extern LiveWireGuardSettings WGSettings;

// Why the links and peers cannot follow the two records now: the first of
// the two files that could not be read at its last Read, named with its
// problem; nullopt when both were read.
std::optional<std::string> WireGuardUnreadable();

// The installed versions of the WireGuard packages; empty when a package is
// not installed or the package query is missing.
struct WireguardService {
  std::string Wireguard;
  std::string WireguardDkms;
  std::string WireguardTools;

  static const RecordFields<WireguardService>& Fields();

  void CheckingInstalledPackages();
};

// A host and a port as `wg` takes an endpoint: "HOST:PORT" with HOST a dotted
// IPv4 address or a DNS host name, or "[IPV6]:PORT"; PORT from 1 to 65535.
// (The other texts are checked with networks_validation.h.)
bool IsWGEndpoint(std::string_view text);

// A link MTU the kernel and every peer can live with: 0 (the kernel's own)
// or 576 to 65535. Done, or refused about the field "mtu". The one rule of
// the WireGuard settings and the upstream tunnels.
Outcome CheckLinkMTU(int64_t mtu);

}  // namespace corvatel
