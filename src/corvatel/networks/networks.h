// VPN networks: the unit of work of the whole panel.
//
// Owns the record `Network` with its sections, the network file
// (DataDir + "networks/<name>/<name>", one line of JSON, mode 0600: it holds
// the WireGuard private key), the process-wide store `SNetworks` with every
// network and its clients under one read-write lock, the defaults of a new
// network and the address planning of a network's subnet (gateway defaults,
// OpenVPN pool, free client addresses, overlap and uniqueness checks).
//
// Locking: every change of the store is made under its write lock, every
// walk or copy under its read lock; files are written and host programs run
// on copies, outside the lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/address.h"
#include "base/outcome.h"
#include "base/bandwidth.h"
#include "base/cidr.h"
#include "base/host_address.h"
#include "base/port.h"
#include "base/record_codec.h"
#include "base/record_name.h"
#include "corvatel/networks/client_index.h"
#include "corvatel/networks/clients.h"
#include "corvatel/networks/ports.h"
#include "corvatel/system/status.h"

namespace corvatel {

class NetworkStore;

struct NetworkRoute {
  std::string Destination;  // IPv4 prefix pushed to the clients
  std::string Description;

  static const RecordFields<NetworkRoute>& Fields();
};

struct PortForwarding {
  std::string Protocol;  // "tcp" or "udp"
  int64_t DstPort = 0;   // port on the host
  std::string ToClient;  // client name
  int64_t ToPort = 0;    // port on the client

  static const RecordFields<PortForwarding>& Fields();
};

struct NetworkWireGuard {
  bool Enabled = false;
  std::string InterfaceName;  // "wg" + ListenPort's text
  Port ListenPort;            // empty: not chosen yet
  std::string PrivateKey;
  std::string PublicKey;
  std::string AllowedIPs;  // empty: the WireGuard settings' value
  int64_t MTU = 0;         // 0 or less: the WireGuard settings' value
  int64_t KeepAlive = 0;   // 0 or less: the WireGuard settings' value

  static const RecordFields<NetworkWireGuard>& Fields();
};

struct NetworkOpenVPN {
  bool Enabled = false;
  int64_t Port = 0;   // 0: the next free port is assigned on add and edit
  std::string Proto;  // empty: the OpenVPN settings' proto
  std::string Cipher;
  std::string Auth;
  std::string Compress;
  int64_t MTU = 0;
  int64_t Mssfix = 0;

  static const RecordFields<NetworkOpenVPN>& Fields();
};

struct NetworkIKEv2 {
  bool Enabled = false;
  std::string Esp{};
  std::string Ike{};
  int64_t Ikelifetime = 0;
  int64_t Lifetime = 0;
  int64_t Dpddelay = 0;
  int64_t Dpdtimeout = 0;

  static const RecordFields<NetworkIKEv2>& Fields();
};

// One rule of a network's own rule lists (and a row of their listing).
struct NetworkFirewallRule {
  std::string Name;
  bool Auto = false;
  std::string Chain;
  std::string Action;
  std::string Protocol;
  std::string Sip;
  std::string Dip;
  std::string Sport;
  std::string Dport;
  std::string ToSource;
  std::string ToIp;
  std::string ToPort;
  std::string SetMark;
  std::string LogPrefix;

  static const RecordFields<NetworkFirewallRule>& Fields();
};

struct NetworkFirewall {
  std::vector<NetworkFirewallRule> TopFilter;
  std::vector<NetworkFirewallRule> CustomFilter;
  std::vector<NetworkFirewallRule> TopNat;
  std::vector<NetworkFirewallRule> CustomNat;
  std::vector<NetworkFirewallRule> TopDNat;
  std::vector<NetworkFirewallRule> CustomDNat;
  std::vector<NetworkFirewallRule> TopMangle;
  std::vector<NetworkFirewallRule> CustomMangle;

  static const RecordFields<NetworkFirewall>& Fields();
};

// The network without sections, firewall or clients, as the API lists it.
struct NetworkAPIView {
  std::string Name;
  std::string Description;
  std::string Address;
  std::string AddressWireGuard;
  std::string AddressOpenVPN;
  std::string AddressIKEv2;
  bool DisableNat = false;
  bool ClientToClient = false;
  std::string VPNDomain;
  std::string Upstream;
  std::string DNS1;
  std::string DNS2;
  bool IPv6 = false;
  std::string AddressIPv6;
  std::string DNS1IPv6;
  std::string DNS2IPv6;
  std::string BDownload;
  std::string BUpload;
  std::vector<NetworkRoute> Routes;
  std::map<std::string, PortForwarding> PortForwards;
  ClientProtocols Protocols;
  int64_t ClientCount = 0;

  static const RecordFields<NetworkAPIView>& Fields();
};

// Answer records of the per-protocol read-outs (network_lookups.h).
struct WireguardInfo;
struct OpenvpnInfo;
struct Ikev2Info;

// Every stored member of a network: what its file holds, what its API
// answers show, and all that routing, shaping, the firewall and the checks
// read of it. The clients are not part of it (Network adds them), so a copy
// of a network's settings never copies its clients along.
struct NetworkSettings {
  NetworkName Name;
  std::string Description;
  Cidr Address;  // IPv4 subnet, network form ("10.0.0.0/24")
  HostAddress AddressWireGuard;
  HostAddress AddressOpenVPN;
  HostAddress AddressIKEv2;
  bool DisableNat = false;
  bool ClientToClient = false;
  std::string VPNDomain;
  std::string Upstream;  // name of the egress choice
  HostAddress DNS1;
  HostAddress DNS2;
  bool IPv6 = false;
  Cidr AddressIPv6;
  HostAddress DNS1IPv6;
  HostAddress DNS2IPv6;
  Bandwidth BDownload;  // what a new client without a limit of its own takes
  Bandwidth BUpload;
  std::vector<NetworkRoute> Routes;
  std::optional<NetworkWireGuard> WireGuard;
  std::optional<NetworkOpenVPN> OpenVPN;
  std::optional<NetworkIKEv2> IKEv2;
  // Keyed by destination port, "_" and protocol ("8080_tcp").
  std::map<std::string, PortForwarding> PortForwards;
  std::optional<NetworkFirewall> Firewall;
  std::optional<ClientProtocols> Protocols;  // derived; never in the file
  int64_t ClientCount = 0;                   // filled in API answers
  // The address its traffic leaves from now (GetUpstreamIP); filled in API
  // answers, never in the file.
  std::string UpstreamInUse;

  static const RecordFields<NetworkSettings>& Fields();

  bool WireGuardOn() const { return WireGuard && WireGuard->Enabled; }
  bool OpenVPNOn() const { return OpenVPN && OpenVPN->Enabled; }
  bool IKEv2On() const { return IKEv2 && IKEv2->Enabled; }

  // Defaults of a new network: first free "Default[_N]" name and 10.x.y.0/24
  // subnet, gateways, upstream, no bandwidth limits, DNS servers.
  void SuggestedData();
  // Only with a WireGuard section: keys when the private key is empty, the
  // first free listen port of `census` from 51820 when it is empty (the
  // network's own name left out), and always the interface name "wg" +
  // listen port.
  void SuggestWireGuardDefaults(const PortCensus& census);
  // True when WireGuard is off; else whether `wg` derives the public key
  // from the private key (false, logged, when `wg` is missing).
  bool ValidKeys() const;
  // A new key pair into a present WireGuard section.
  void GetWireGuardKeys();
  // Upstream becomes the primary upstream's address.
  void GetExternalIP();
  void FillProtocols();
  ClientProtocols ProtocolFlags() const;

  // --- Address planning (networks_planning.cpp) ---

  // The free client addresses, ascending: every address of the subnet that
  // no client and no gateway of any network holds, without the first and
  // the last of them. Subnets larger than kMaxAddressWalk addresses are
  // walked only over their first kMaxAddressWalk addresses; the last one
  // found is then kept, as it is no broadcast address.
  std::vector<std::string> GetAvailableIPs() const;
  // Cuts the gateways at "/", replaces empty or outside ones by their
  // defaults, then checks format, containment, distinctness and network and
  // broadcast address. Done when valid, else the first refusal, about the
  // gateway field it names.
  Outcome validateProtocolIPs();
  // The checks of validateProtocolIPs on the gateways as they stand.
  Outcome CheckProtocolIPs() const;
  std::vector<std::string> ReservedNetworkIPs() const;
  // Whether the subnet overlaps that of another network of `networks` (or
  // does not parse).
  bool ExistAddress(const NetworkStore& networks) const;
  // Whether another network of `networks` has the same IPv6 prefix, those
  // whose record cannot be read included.
  bool ExistAddressIPv6(const NetworkStore& networks) const;
  bool ExistName() const;
  bool ExistInterface() const;
  bool ExistListenPort() const;

  // --- Lookups and read-outs (network_lookups.cpp) ---

  std::string GetUpstreamIP() const;
  std::string GetPublicIP() const;
  // The host a client's profile names as its server (server_address.cpp):
  // the network's VPN domain, the system's, else the network's public
  // address; while the host has none, the address its rules and servers
  // hold for the network. "" when none is known (kNoServerAddress).
  std::string ProfileServerHost() const;
  std::string GetUpstreamInterface() const;
  bool IsWgUpstream() const;
  std::map<std::string, std::string> GetWgDump() const;
  std::string GetTcClass() const;
};

// A network: its settings and its clients.
// The refusal of a profile while ProfileServerHost knows no server.
inline constexpr char kNoServerAddress[] =
    "The host has no public IPv4 address and the network names no VPN domain: the profile would name no server";

struct Network : NetworkSettings {
  std::map<std::string, Client> Clients;  // in memory only, never in the file

  // The settings' table: the clients never travel as JSON.
  static const RecordFields<Network>& Fields();

  // --- Record and file ---

  // Loads the file of `Name` over this record; false when the name is no
  // valid network name or the file is missing or unreadable. Applies the
  // older-file fallbacks, drops values that may not reach a command line or
  // a daemon's file (logged), puts the address into network form, fills
  // empty gateways (rewriting the file when either changed) and starts an
  // empty client map.
  bool Read();
  // What Read makes of a network file's content, over this record named by
  // its folder, without writing: true when the addresses were put into
  // their current form (Read then rewrites the file). A text that fails its
  // check takes the value of `unsafeFallback` again (logged); with none it
  // stays as the file has it, for a check that refuses the record instead.
  bool Decode(const std::string& content, const Network* unsafeFallback);
  // Writes every client of `Clients`, then the network file. A name that is
  // no valid network name is never written. Failures are logged and the
  // first one returned.
  Result<void> Write() const;
  // Writes the network file alone (its clients have files of their own).
  Result<void> WriteOwnFile() const;

  NetworkAPIView APIView() const;

  // --- Per-protocol read-outs (network_lookups.cpp) ---
  //
  // The OpenVPN one tells the network's sessions by its clients.

  WireguardInfo GetWireguardInfo() const;
  OpenvpnInfo GetOpenvpnInfo() const;
  Ikev2Info GetIkev2Info() const;
};

// The subnets of the stored networks (network form), those whose record
// cannot be read included. Takes the store's read lock.
std::vector<IpPrefix> VpnNetworkSubnets();

// The WireGuard link of a network listening on `listenPort`: "wg" + port.
std::string WireGuardInterfaceName(const Port& listenPort);

// The OpenVPN scripts' own logs ("auth", "connections") stand beside the
// servers' logs, one per network name, in one folder: a network of such a
// name would write its server's log into a script's (and the log view
// would show it as the script's).
bool IsScriptLogName(std::string_view name);
// The refusal of such a name, for the field "name".
inline constexpr const char* kScriptLogName = "The name is used by the panel's own files";

// Walks at most this many addresses of a subnet for its free addresses: a /16
// is walked whole, an /8 or an IPv6 prefix only from its start.
inline constexpr uint64_t kMaxAddressWalk = 65536;

// Gateway defaults; the arithmetic changes only the last byte and never
// carries. Empty when `subnet` is no prefix.
std::string SubnetNetworkIP(const Cidr& subnet);
std::string SubnetBroadcastIP(const Cidr& subnet);
std::string SubnetFirstUsableIP(const Cidr& subnet);       // network + 1
std::string SubnetLastUsableIP(const Cidr& subnet);        // broadcast − 1
std::string SubnetSecondLastUsableIP(const Cidr& subnet);  // broadcast − 2
// The text after "/" when there is exactly one, else "24".
std::string SubnetPrefixLen(std::string_view cidr);
// Whether either subnet holds the other's network address; false when
// either does not parse.
bool SubnetsOverlap(const Cidr& one, const Cidr& other);
// `ip` is an address of the subnet's family inside it; a text with a
// prefix length is no address.
bool IPInSubnet(const HostAddress& ip, const Cidr& subnet);
// First and last address of the OpenVPN client pool; both empty when the
// network's address does not parse.
std::pair<std::string, std::string> OpenVPNPoolRange(const NetworkSettings& nw);

class NetworkStore {
 public:
  NetworkStore() = default;
  NetworkStore(const NetworkStore&) = delete;
  NetworkStore& operator=(const NetworkStore&) = delete;

  // Replaces the whole map with the networks and clients found in the data
  // directory (entries that are no valid name are skipped, as is a client
  // whose network is missing). Installs the status record's counter.
  void Read();
  // The record files that Read found but could not read (the file cannot
  // be opened, holds no JSON object or not the record's shape, is a link to
  // nothing, or a file stands where the record's folder belongs), by
  // record name, with their files. SaveNetwork and SaveClient refuse to
  // write over them. What the host holds for these names
  // (certificates, chains, peers, rules) is kept until the file is mended
  // or restored: a damaged record is not a deleted one.
  struct UnreadableRecords {
    std::map<std::string, std::string> networks;
    std::map<std::string, std::string> clients;
    // The clients whose record reads but names a network whose record does
    // not: they are not in the map either.
    std::set<std::string> clientsOfUnreadableNetworks;
    // What each of them still holds, so that no new record takes it: a
    // placeholder per held client (every name of HeldClientNames: its
    // network, addresses, mark, user name and WireGuard key, as far as its
    // record, its files or the host tell them) and per unreadable network
    // (its subnet, IPv6 prefix, forwards and its WireGuard and OpenVPN
    // sections with their ports, as far as its files or the host tell
    // them). Unknown values stay empty; the UnreadableHolderOf* look-ups
    // below then hold every value of their kind.
    std::map<std::string, Client> clientPlaceholders;
    std::map<std::string, NetworkSettings> networkPlaceholders;
    // The unreadable networks whose forwards the host does not tell (their
    // destination-NAT chain is gone, as after a reboot): each could hold any
    // forward port.
    std::set<std::string> forwardsNotTold;
    // Every client name whose host state is kept: both of the above.
    std::set<std::string> HeldClientNames() const;
    std::set<std::string> NetworkNames() const;
    bool empty() const { return networks.empty() && clients.empty(); }
  };
  UnreadableRecords Unreadable() const;
  // Completes the placeholders of the records that cannot be read with
  // what the host shows of them (the start asks the host before it
  // rebuilds anything). Only names of unreadable records are taken; a
  // value the record of a held client gave stays. `forwardsNotTold` names
  // the networks whose forwards the host could not tell.
  void HoldFromHost(const std::map<std::string, Client>& clients,
                    const std::map<std::string, NetworkSettings>& networks,
                    const std::set<std::string>& forwardsNotTold = {});
  // The held client or unreadable network that holds a value, for the
  // refusal that names it ("client NAME", "network NAME"); nullopt when
  // none does. A value of a kind that neither the record, its files nor the
  // host told could be any value of that kind: a client whose address is
  // not told holds every address of its network (of every network when
  // that is not told either), one whose user name or mark is not told every
  // user name or mark, a network whose subnet is not told every subnet.
  // These are the one place the held values are merged into "taken".
  std::optional<std::string> UnreadableHolderOfIPv4(const std::string& ip) const;
  std::optional<std::string> UnreadableHolderOfUsername(const std::string& username) const;
  std::optional<std::string> UnreadableHolderOfMark(const TrafficMark& mark) const;
  std::optional<std::string> UnreadableHolderOfPublicKey(const std::string& publicKey) const;
  std::optional<std::string> UnreadableHolderOfSubnet(const Cidr& subnet) const;
  // Only the same prefix, as between readable networks.
  std::optional<std::string> UnreadableHolderOfIPv6Prefix(const Cidr& prefix) const;
  // The IPv4 addresses the held clients are told to hold.
  std::set<std::string> HeldIPv4Addresses() const;
  // Why `network` may not go while a client whose record cannot be read
  // may be its own (its network told as this one, or not told), naming the
  // first such client and its file; nullopt when none may be.
  std::optional<std::string> UnreadableClientOf(const std::string& network) const;
  // Replaces the whole map (a set of networks built elsewhere, to check
  // records against).
  void Replace(std::map<std::string, Network> networks);
  // Every client of every network, sorted by name (byte order).
  std::vector<Client> AllClients() const;

  std::optional<Network> GetNetwork(const std::string& name) const;
  // The network's settings: what a client change needs of its network,
  // without copying every other client along.
  std::optional<NetworkSettings> GetNetworkSettings(const std::string& name) const;
  std::map<std::string, Network> GetNetworks() const;
  // The settings of every network, in name order, without their clients.
  std::vector<NetworkSettings> GetAllSettings() const;

  // --- Look-ups over every client of every network ---
  //
  // Each answers from the index kept with the map (client_index.h) under
  // the read lock, whatever the number of clients.

  std::optional<Client> GetClient(const std::string& name) const;
  bool ClientNameTaken(const std::string& name) const;
  // A network of the store or one whose record cannot be read.
  bool NetworkNameTaken(const std::string& name) const;
  bool UsernameTaken(const std::string& username) const;
  bool MarkTaken(const TrafficMark& mark) const;
  // A set gateway address of any network, or any client's IPv4 address.
  bool IPv4Taken(const std::string& ip) const;
  // The own IPv6 address of a network with IPv6 on, or the IPv6 address of
  // a client of such a network.
  bool IPv6Taken(const std::string& ip) const;
  // The lowest traffic mark from 1 that no client carries.
  std::optional<TrafficMark> FreeMark() const;
  // The first "<prefix>N", N from 1, that no client has as its name (or as
  // its user name).
  std::string FirstFreeClientName(const std::string& prefix) const;
  std::string FirstFreeUsername(const std::string& prefix) const;
  // Puts the network (with the client map it carries) under its name.
  void SetNetwork(const Network& nw);
  // A change's way in: writes the network's own file first and puts it
  // under its name only when that worked, so that what the store holds is
  // what a restart reads. Done, a conflict naming a file that Read or the
  // write found unreadable, or could not save ("Could not save the
  // network").
  Outcome SaveNetwork(const Network& nw);
  // The same for a client: done, refused with "Network not valid" when the
  // store holds no network of its name, a conflict naming an unreadable
  // file, or could not save ("Could not save the client").
  Outcome SaveClient(const Client& client);
  // Done, or the conflict naming the file when Read found the record of
  // the network (client) `name` unreadable: it is held, not missing, and a
  // change or an add of its name would write over it. Takes the read lock.
  Outcome UnlessUnreadableNetwork(const std::string& name) const;
  Outcome UnlessUnreadableClient(const std::string& name) const;
  // Forgets the network in memory only (its files are the caller's), so
  // nothing here can fail.
  void DeleteNetwork(const std::string& name);
  // Puts the client into the client map of its network; false when the
  // store holds no network of that name.
  bool SetClient(const Client& client);
  // Removes the client from the client map of `networkName`; false when
  // there is no such network.
  bool DeleteClient(const std::string& networkName, const std::string& clientName);
  NetworkCounts Count() const;

  // Runs `f` with the map under the read lock; `f` must not call back into
  // the store.
  template <class F>
  decltype(auto) WithNetworks(F&& f) const {
    std::shared_lock lock(Mu);
    return std::forward<F>(f)(static_cast<const std::map<std::string, Network>&>(Networks));
  }
  // Runs `f` with the stored network `name` (nullptr when there is none)
  // under the write lock, for changes that must see and change the network
  // in one step. That network's entries in the index are made again
  // afterwards, as `f` may have changed anything in it; the other
  // networks' stay. Meant for network changes, not for the client changes
  // that must stay cheap.
  template <class F>
  decltype(auto) ChangeNetwork(const std::string& name, F&& f) {
    std::unique_lock lock(Mu);
    auto it = Networks.find(name);
    Network* nw = it == Networks.end() ? nullptr : &it->second;
    if (nw) Index.RemoveNetwork(*nw);
    struct Reindex {
      ClientIndex& index;
      const Network* nw;
      ~Reindex() {
        if (nw) index.AddNetwork(*nw);
      }
    } reindex{Index, nw};
    return std::forward<F>(f)(nw);
  }

 private:
  void RebuildIndex();  // needs Mu held for writing; counts the placeholders
  // The subnet of the network `network`, readable or held; empty when
  // none is known. Needs Mu held.
  Cidr SubnetOfLocked(const std::string& network) const;
  // The conflict naming the file when `name` is a key of `files` (one of
  // Unread's maps); takes the read lock.
  Outcome UnlessUnreadableFile(const std::map<std::string, std::string>& files, const std::string& name) const;

  mutable std::shared_mutex Mu;
  std::map<std::string, Network> Networks;  // guarded by Mu
  ClientIndex Index;                        // mirrors Networks; guarded by Mu
  UnreadableRecords Unread;                 // of the last Read; guarded by Mu
};

extern NetworkStore SNetworks;

// Done when `holder` is empty; else refused about `field`: "Address
// 10.91.0.4 is held by client u2, whose record cannot be read" (`what`
// "Address", `holder` as the store's UnreadableHolderOf* name it).
Outcome UnlessHeldByUnreadable(const std::string& what, const std::string& value,
                               const std::optional<std::string>& holder, std::string field);

// The ports the panel's services hold, with the networks of `networks`
// (and the placeholders of those whose record cannot be read) copied under
// its read lock: the one census every check of a port reads (an add or
// edit of a network, a forward, a suggestion, a service switch, a restore,
// the start's report), built once per change under LockPortCensus()
// (ports.h). The console's listeners follow the settings file. IKEv2's
// fixed ports count while the switch handed to SetCensusIKEv2Switch is on,
// and the upstream links' ports as SetCensusUpstreamPorts's reader finds
// them, and the host's own listeners as SetCensusHostListeners's reader
// finds them (the IKEv2, upstream and server areas sit above this one; none
// counts before the start-up wiring hands it); the second form takes
// IKEv2's state as given (a restore's, or one being switched).
PortCensus BuildPortCensus(const NetworkStore& networks);
PortCensus BuildPortCensus(const NetworkStore& networks, bool ikev2On);
// The same without the host's listeners: what the panel itself serves.
// Reads no socket table, so a caller that only lists the panel's own
// services (the INPUT accepts) does not scan every process's descriptors.
PortCensus BuildPanelPortCensus(const NetworkStore& networks);
PortCensus BuildPanelPortCensus(const NetworkStore& networks, bool ikev2On);
void SetCensusIKEv2Switch(bool (*ikev2On)());
void SetCensusUpstreamPorts(std::vector<UpstreamPort> (*upstreamPorts)());
void SetCensusHostListeners(std::vector<HostListener> (*hostListeners)());

// The ports `nw` holds as the census counts them.
NetworkPortUse PortUseOf(const NetworkSettings& nw);

// DataDir + "networks/<name>/", and the network file inside it. Only a
// valid name (IsValid) makes a path inside the networks folder.
std::string NetworkDirectory(const NetworkName& name);
std::string NetworkFile(const NetworkName& name);
// Why the network file of `name` is there but cannot be read as the store
// reads it, naming the file; nullopt when it is absent or readable. The
// writer asks it before every write, so that a file damaged while the
// panel runs is never written over.
std::optional<std::string> UnreadableNetworkFile(const NetworkName& name);

}  // namespace corvatel
