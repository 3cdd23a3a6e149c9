// Upstream tunnels: outgoing WireGuard tunnels from this host to remote
// WireGuard servers, through which a VPN network may send its clients'
// traffic out.
//
// Owns the records `WgUpstream`, the store `SWgUpstreams` (one read-write
// lock over the map), the files DataDir + "upstreams/<name>.json" (indented
// JSON, mode 0600: they hold private and pre-shared keys) and the kernel
// links "wgup0" to "wgup99", one per upstream and never shared. Commands run
// on copies taken under the lock, never while it is held; keys reach `wg`
// only through 0600 temporary files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "base/record_file.h"
#include "base/result.h"
#include "corvatel/host/wireguard_keys.h"
#include "corvatel/networks/ports.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

// Link names are "wgup" and an index below this.
inline constexpr int kMaxWgUpstreams = 100;

// The link MTU of an upstream whose `mtu` is 0.
inline constexpr int64_t kDefaultUpstreamMTU = 1340;

struct WgUpstream {
  std::string Name;  // the store's key and the file's name
  std::string Description;
  bool Enabled = false;  // connected at start-up and after add and edit
  std::string Endpoint;  // the remote server, "HOST:PORT"
  std::string PublicKey;     // the remote server's key
  std::string PresharedKey;  // empty: none
  std::string PrivateKey;    // this host's key for the tunnel
  std::string Address;       // this host's tunnel address, as `ip address add` takes it
  std::string DNS;           // kept from an imported configuration, never applied
  int64_t MTU = 0;           // 0: kDefaultUpstreamMTU
  std::string AllowedIPs;    // the remote peer's; empty becomes "0.0.0.0/0"
  int64_t PersistentKeepalive = 0;  // seconds; applied only above 0
  std::string InterfaceName;        // "wgup<index>", given by the store only

  static const RecordFields<WgUpstream>& Fields();

  // "success", filling an empty AllowedIPs with "0.0.0.0/0", or the message
  // of the first failing check. Besides the required fields it checks every
  // text that reaches a command line, a file name or a log line: the name
  // (no blank, "/", "\", ".", ":" or control character), the endpoint, the
  // keys, the tunnel address, the allowed IPs, the DNS list and the
  // description. The link name is not looked at: the store owns it. Done or
  // refused with the first failed check.
  Outcome Validate();
};

// The record with its live state, as the status routes answer it.
struct WgUpstreamStatus : WgUpstream {
  std::string Status;  // "connected", "no_handshake" or "disconnected"
  int64_t LatestHandshake = 0;  // seconds since 1970; 0: never
  int64_t TransferRx = 0;
  int64_t TransferTx = 0;

  static const RecordFields<WgUpstreamStatus>& Fields();
};

// DataDir + "upstreams/".
std::filesystem::path wgUpstreamDir();

// Whether `name` is a link name the store hands out: "wgup" and a decimal
// index from 0 to 99 without leading zeros.
bool IsUpstreamIfaceName(std::string_view name);

inline const std::string kCouldNotSaveUpstream = CouldNotSave("the upstream");
inline constexpr const char* kUpstreamNotFound = "Upstream not found";

class WgUpstreamStore {
 public:
  WgUpstreamStore() = default;
  WgUpstreamStore(const WgUpstreamStore&) = delete;
  WgUpstreamStore& operator=(const WgUpstreamStore&) = delete;

  // Replaces the map with the records of wgUpstreamDir()'s ".json" files
  // (creating the folder when missing). Files that hold no valid name are
  // skipped. A file that cannot be read as an upstream's (not JSON, not the
  // record's shape, a folder, a dangling link) is noted with an ERROR line
  // under the name its file gives: that name stays taken (an add of it is
  // a conflict naming the file) and, while there is such a file, a new
  // upstream passes over the links the host holds. A stored value that fails the
  // checks of Validate is logged and left out of the record. A record whose
  // link name is missing, malformed or already taken by another file gets
  // the first free one in memory; its file is left as it was.
  void Read();

  // Writes the record's file (mode 0600). A record whose name fails the
  // name check is not written and answers an error, as does a file there
  // that cannot be read as an upstream's (naming it).
  static Result<void> WriteOne(const WgUpstream& record);
  // Removes the file of `name`; nothing happens for a name that fails the
  // name check.
  static void DeleteFile(const std::string& name);

  // The first link name no stored upstream uses; "" when all are taken.
  std::string nextIfaceName() const;

  // Copies taken under the read lock.
  std::optional<WgUpstream> Get(const std::string& name) const;
  // The names of the upstreams whose file cannot be read, in byte order.
  std::vector<std::string> UnreadableNames() const;
  std::vector<WgUpstream> All() const;  // by name, byte order

  // Writes the file of a new upstream on the first free link, then stores
  // it, all under the write lock: done (`record` then holds the stored
  // value), refused ("Upstream with this name already exists", or no link
  // name is left), or could not save (kCouldNotSaveUpstream) with nothing
  // stored.
  Outcome Insert(WgUpstream& record);
  // Writes record.Name's file with the stored link kept, then replaces the
  // stored upstream: done (`record` then holds the stored value), refused
  // (kUpstreamNotFound) when none is stored (any more), or could not save
  // (kCouldNotSaveUpstream) with the stored upstream unchanged.
  Outcome Replace(WgUpstream& record);
  // Takes the upstream out of the map and hands it back.
  std::optional<WgUpstream> Remove(const std::string& name);

 private:
  static std::string FirstFreeIfaceName(const std::map<std::string, WgUpstream>& upstreams, bool passOverLiveLinks);

  mutable std::shared_mutex Mu;
  std::map<std::string, WgUpstream> Upstreams;  // guarded by Mu
  std::map<std::string, std::string> Unreadable;  // name -> why; guarded by Mu
};

extern WgUpstreamStore SWgUpstreams;

// The operations behind the upstream routes. Each is done, refused (an
// upstream that is not there included, kUpstreamNotFound) or could not save
// (kCouldNotSaveUpstream).

// Validates, stores on a fresh link and writes the file; an enabled upstream
// is then connected in the background.
Outcome WgUpstreamAdd(WgUpstream record);
// Replaces the upstream `name`, keeping its name and link: the new record is
// written and stored, then the old link removed and the new one connected
// in the background when enabled. A record that could not be written
// changes nothing, the running link included.
Outcome WgUpstreamEdit(const std::string& name, WgUpstream record);
// Refused while a network names the upstream; otherwise removes its link and
// file.
Outcome WgUpstreamDelete(const std::string& name);

// A fresh key pair for the form; both empty when `wg` is not installed.
WGKeyPair WgUpstreamGenKeys();

// Builds the record's link and its peer (see the .cpp for the command
// sequence): Ok, or the first step that failed (logged as well). A record
// that fails Validate, or whose link name is not one the store hands out,
// is logged and no command runs.
Result<void> wgUpstreamConnect(const WgUpstream& record);
// Removes the record's link.
void wgUpstreamDisconnect(const WgUpstream& record);

// What runs once a connect has brought an upstream's link up, with the
// record: the routes through the link went with it when it was last taken
// down, and the routing that leads through it (firewall/routing.h, which
// reads this store) puts them back. Set once at start, before the first
// connect.
using UpstreamLinkUpHook = std::function<void(const WgUpstream&)>;
void SetUpstreamLinkUpHook(UpstreamLinkUpHook hook);

// Connect or disconnect a stored upstream in the caller's task: refused
// (kUpstreamNotFound) for a name not stored; a connect whose link or peer
// did not take fails ("Could not connect the upstream NAME: why"); the
// disconnect is done whatever the removal found.
Outcome WgUpstreamConnectByName(const std::string& name);
Outcome WgUpstreamDisconnectByName(const std::string& name);

// The record with its state read from `wg show <link> dump`.
WgUpstreamStatus WgUpstreamGetStatus(const WgUpstream& record);
// Every stored upstream with its state, by name.
std::vector<WgUpstreamStatus> WgUpstreamGetAllStatuses();

// Connects every enabled upstream, one after the other, in the caller's task
// (start-up and reload), each whatever the others did: Ok, or the first
// that failed.
Result<void> WgUpstreamCommit();

// The UDP port the kernel gave each stored upstream's link (`wg show all
// listen-port`; a link that is not up holds none): the census of the host's
// ports counts them (networks.h, SetCensusUpstreamPorts), since a network's
// server cannot bind one. While an upstream's file cannot be read, each
// upstream link no stored upstream has counts as its (named by the
// unreadable upstreams' names).
std::vector<UpstreamPort> UpstreamListenPorts();

// Waits until the background connections started by add and edit have ended.
void WaitForWgUpstreamConnects();

// Fills a record from a WireGuard configuration text ([Interface] and [Peer]
// sections). Nothing is validated or stored.
WgUpstream ParseWgConf(std::string_view text);

// The routing table (and rule priority) of a network that leaves through an
// upstream: 30000 + (|h| mod 10000), h folded over the name's Unicode code
// points as h = h * 31 + code point in 64-bit two's complement arithmetic
// that wraps (invalid UTF-8 bytes count as U+FFFD). The fold runs on
// unsigned 64-bit values, which wrap to the same bits without the undefined
// behaviour of signed overflow, and |h| of the most negative h is taken as
// 2^63, so every name has a table from 30000 to 39999.
int64_t UpstreamRoutingTable(std::string_view network_name);

}  // namespace corvatel
