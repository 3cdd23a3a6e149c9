/*
 * Counts the clients holding a name, user name, mark or address, and keeps the free marks in step.
 * Network changes break down into client changes, which pass through CountClient with a step of +1
 * or -1. Placeholders bypass it, so that their empty values are skipped.
 */
#include "corvatel/networks/client_index.h"

#include "base/strings.h"
#include "corvatel/networks/client_marks.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

namespace {

// A network's own IPv6 address, without its prefix length.
std::string OwnIPv6(const Network& nw) { return SplitString(nw.AddressIPv6.Text(), '/').front(); }

}  // namespace

ClientIndex::ClientIndex() { Clear(); }

void ClientIndex::Clear() {
  names_.clear();
  usernames_.clear();
  marks_.clear();
  ipv4_.clear();
  ipv6_.clear();
  network_of_.clear();
  free_marks_.clear();
  for (int64_t mark = 1; mark <= kMaxClientMark; ++mark) free_marks_.insert(free_marks_.end(), mark);
}

void ClientIndex::AddNetwork(const Network& nw) {
  if (nw.IPv6) Count(ipv6_, OwnIPv6(nw), +1);
  for (const auto& [_, client] : nw.Clients) AddClient(nw, client);
}

// Needs the record as it was when added: had IPv6 or an address changed in between, the old values
// would stay counted.
void ClientIndex::RemoveNetwork(const Network& nw) {
  if (nw.IPv6) Count(ipv6_, OwnIPv6(nw), -1);
  for (const auto& [_, client] : nw.Clients) RemoveClient(nw, client);
}

void ClientIndex::AddClient(const Network& nw, const Client& client) {
  CountClient(nw, client, +1);
  network_of_[client.Name.Text()] = nw.Name.Text();
}

void ClientIndex::RemoveClient(const Network& nw, const Client& client) {
  CountClient(nw, client, -1);
  // If a client of the same name was since added under another network, the entry names that
  // network and must survive.
  if (auto it = network_of_.find(client.Name.Text()); it != network_of_.end() && it->second == nw.Name.Text()) {
    network_of_.erase(it);
  }
}

void ClientIndex::AddPlaceholder(const Client& client) {
  auto countSet = [](Counts& counts, const std::string& value) {
    if (!value.empty()) Count(counts, value, +1);
  };
  countSet(names_, client.Name.Text());
  countSet(usernames_, client.Username);
  countSet(ipv4_, client.IPv4.Text());
  countSet(ipv6_, client.IPv6.Text());
  if (!client.Mangle.empty()) CountMark(client.Mangle, +1);
}

std::optional<std::string> ClientIndex::NetworkOf(const std::string& name) const {
  auto it = network_of_.find(name);
  if (it == network_of_.end()) return std::nullopt;
  return it->second;
}

std::optional<TrafficMark> ClientIndex::LowestFreeMark() const {
  if (free_marks_.empty()) return std::nullopt;
  return TrafficMark::Of(*free_marks_.begin());
}

void ClientIndex::Count(Counts& counts, const std::string& value, int64_t step) {
  int64_t& count = counts[value];
  count += step;
  // Dropping the entry at zero lets the Has checks test mere presence.
  if (count <= 0) counts.erase(value);
}

void ClientIndex::CountMark(const TrafficMark& mark, int64_t step) {
  Count(marks_, mark.Text(), step);
  // Only the text the allocation itself writes ("7", never "07" or "+7")
  // takes its number out of the free list.
  if (!mark.IsAllocated()) return;
  // Relies on the count above being updated first. With two clients on "7", the first removal
  // leaves a count of 1 and 7 stays taken; the second erases the entry and 7 becomes free again.
  if (HasMark(mark)) {
    free_marks_.erase(*mark.Number());
  } else {
    free_marks_.insert(*mark.Number());
  }
}

// Empty values count here in both directions, so an addition and its removal cancel out.
void ClientIndex::CountClient(const Network& nw, const Client& client, int64_t step) {
  Count(names_, client.Name.Text(), step);
  Count(usernames_, client.Username, step);
  CountMark(client.Mangle, step);
  Count(ipv4_, client.IPv4.Text(), step);
  if (nw.IPv6) Count(ipv6_, client.IPv6.Text(), step);
}

}  // namespace corvatel
