// The look-up tables the network store keeps beside its map, so that the
// uniqueness checks of a client change (name, user name, IPv4 and IPv6
// address, traffic mark) and the choice of a free mark cost the same with
// ten clients as with ten thousand.
//
// Each table counts the clients that hold a value rather than remembering
// one holder: files edited by hand can give two clients the same value, and
// the value stays taken until the last of them is gone. Values are the texts
// as the records hold them, compared exactly, as the walks they replace
// compared them.
//
// Not thread-safe on its own: the store changes and reads it under its
// read-write lock, together with the map it mirrors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "corvatel/networks/clients.h"

namespace corvatel {

struct Network;

class ClientIndex {
 public:
  ClientIndex();

  // Every client of `nw` in or out; IPv6 addresses count only on a network
  // with IPv6 on, as the network's own IPv6 address does. The index lives in
  // memory only: these changes cannot fail.
  void AddNetwork(const Network& nw);
  void RemoveNetwork(const Network& nw);
  // One client of `nw` in or out.
  void AddClient(const Network& nw, const Client& client);
  void RemoveClient(const Network& nw, const Client& client);
  // The placeholder of a client whose record cannot be read: its values
  // count as taken (the empty ones do not), but it belongs to no network
  // of the map.
  void AddPlaceholder(const Client& client);
  void Clear();

  bool HasName(const std::string& name) const { return names_.contains(name); }
  bool HasUsername(const std::string& username) const { return usernames_.contains(username); }
  // Marks count as written: "07" is another mark than "7".
  bool HasMark(const TrafficMark& mark) const { return marks_.contains(mark.Text()); }
  // A client's IPv4 address (gateways are the store's to check).
  bool HasIPv4(const std::string& ip) const { return ipv4_.contains(ip); }
  // A client's IPv6 address or the own IPv6 address of a network, both on
  // networks with IPv6 on.
  bool HasIPv6(const std::string& ip) const { return ipv6_.contains(ip); }
  // The network of the client named `name`, when one holds it.
  std::optional<std::string> NetworkOf(const std::string& name) const;
  // The lowest mark from 1 to kMaxClientMark whose decimal text no client
  // holds.
  std::optional<TrafficMark> LowestFreeMark() const;

 private:
  using Counts = std::unordered_map<std::string, int64_t>;
  static void Count(Counts& counts, const std::string& value, int64_t step);
  void CountMark(const TrafficMark& mark, int64_t step);
  void CountClient(const Network& nw, const Client& client, int64_t step);

  Counts names_;
  Counts usernames_;
  Counts marks_;
  Counts ipv4_;
  Counts ipv6_;
  std::unordered_map<std::string, std::string> network_of_;  // client name -> network
  std::set<int64_t> free_marks_;  // 1..kMaxClientMark whose text marks_ lacks
};

}  // namespace corvatel
