/*
 * Reads netplan YAML files into NetIface records, line by line and by indentation, without a
 * general YAML parser. ParseNetplanFiles collects the files and hands each text to a fresh
 * NetplanReader, whose stack holds the keys enclosing the current line. The node kind on top of
 * that stack decides whether a line opens an interface, sets one of its fields or fills a route. A
 * record is filled while its interface is still open on the stack, so the newest record is the one
 * being written to.
 */
#include "corvatel/host_networking/netplan_view.h"

#include <algorithm>

#include "base/address.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "corvatel/host_networking/interfaces_file.h"

namespace corvatel {

namespace {

// A file with a longer line is passed over whole, not cut.
constexpr size_t kMaxNetplanLineBytes = 65535;

// What a key on the stack means for the lines below it. kOther marks a key whose children are not
// interpreted, apart from the search for "network" and its sections.
enum class Node { kOther, kSection, kIface, kIfaceKey, kRouteItem };

// One enclosing key. Indents grow strictly from the bottom of the stack to the top.
struct Level {
  size_t indent;
  std::string key;
  Node node;
};

bool IsTrue(std::string_view value) { return value == "true" || value == "yes"; }

// Called with the four section names KeyLine accepts, so the last return stands for "vlans". A
// section added there needs its case here.
NetIfaceType SectionType(std::string_view section) {
  if (section == "ethernets") return "eth";
  if (section == "bridges") return "bridge";
  if (section == "bonds") return "bond";
  return "vlan";
}

void AppendWord(std::string& words, std::string_view word) {
  if (!words.empty()) words += ' ';
  words += word;
}

class NetplanReader {
 public:
  // Closes the levels that the line is not inside, then passes it on. With levels at indents 0, 2,
  // 4 and 6, a line at 4 pops the last two and finds the one at 2 as its parent. The records are
  // moved out at the end, so a reader serves for one text.
  std::vector<NetIface> Read(std::string_view text) {
    for (const std::string& raw : SplitString(text, '\n')) {
      std::string_view trimmed = TrimSpace(raw);
      if (trimmed.empty() || trimmed.starts_with("#")) continue;
      const size_t indent = raw.find_first_not_of(' ');
      while (!stack_.empty() && stack_.back().indent >= indent) stack_.pop_back();
      if (trimmed.starts_with("- ")) {
        Item(indent, TrimSpace(trimmed.substr(2)));
      } else {
        KeyLine(indent, trimmed);
      }
    }
    return std::move(records_);
  }

 private:
  const Level* Parent() const { return stack_.empty() ? nullptr : &stack_.back(); }

  void Item(size_t indent, std::string_view item) {
    const Level* parent = Parent();
    if (parent == nullptr || parent->node != Node::kIfaceKey) return;
    NetIface& iface = records_.back();
    if (parent->key == "routes") {
      // Keeps the route open at the dash's indent: after "- to: default", a deeper "via:" line
      // finds this level as its parent and KeyLine adds it to the same route.
      stack_.push_back({indent, "route", Node::kRouteItem});
      iface.Routes.emplace_back();
      if (Contains(item, ":")) RouteKey(item);
    } else if (parent->key == "addresses") {
      std::string address(item);
      // Strips the quotes, which belong to YAML and not to the address.
      if (address.size() >= 2 && (address.front() == '"' || address.front() == '\'')) {
        address = address.substr(1, address.size() - 2);
      }
      const bool v6 = Contains(address, ":");
      std::string& field = v6 ? iface.Address6 : iface.Address;
      std::string& method = v6 ? iface.Method6 : iface.Method;
      // The record has room for one address per family, so the first is kept and later ones are
      // passed over.
      if (!field.empty()) return;
      field = address;
      // Fills in the method only when none is known. If "dhcp4: true" follows later, IfaceKey
      // overwrites "static", so DHCP wins in either order.
      if (method.empty()) method = "static";
    } else if (parent->key == "interfaces") {
      if (iface.Type == "bridge") AppendWord(iface.BridgePorts, item);
      if (iface.Type == "bond") AppendWord(iface.BondSlaves, item);
    }
  }

  // The line must contain a colon; both callers check that. Splitting at the first one leaves the
  // colons of an IPv6 gateway in the value.
  void RouteKey(std::string_view line) {
    size_t colon = line.find(':');
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string value(TrimSpace(line.substr(colon + 1)));
    NetRoute& route = records_.back().Routes.back();
    if (key == "to") route.Destination = value;
    if (key == "via") route.Gateway = value;
    if (key == "metric") route.Metric = OptionNumber(value);
  }

  void KeyLine(size_t indent, std::string_view trimmed) {
    size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) return;
    const std::string key(TrimSpace(trimmed.substr(0, colon)));
    const std::string value(TrimSpace(trimmed.substr(colon + 1)));
    const Level* parent = Parent();
    Node node = Node::kOther;
    if (parent == nullptr) {
      node = Node::kOther;
    } else if (parent->key == "network" && (key == "ethernets" || key == "bridges" || key == "bonds" ||
                                            key == "vlans")) {
      node = Node::kSection;
    } else if (parent->node == Node::kSection && value.empty()) {
      NetIface iface;
      iface.Name = key;
      iface.Auto = true;
      iface.Type = SectionType(parent->key);
      records_.push_back(std::move(iface));
      node = Node::kIface;
    } else if (parent->node == Node::kIface) {
      IfaceKey(key, value);
      // Marks direct keys of an interface, the ones whose list items Item() reads. "addresses"
      // under "nameservers" lies one level deeper and stays kOther, so name servers are not taken
      // for interface addresses.
      node = Node::kIfaceKey;
    } else if (parent->node == Node::kIfaceKey && parent->key == "parameters") {
      IfaceKey(key, value);
    } else if (parent->node == Node::kRouteItem) {
      RouteKey(trimmed);
    }
    // Comes last because `parent` points into the stack, and a push may move its elements.
    stack_.push_back({indent, key, node});
  }

  void IfaceKey(const std::string& key, const std::string& value) {
    NetIface& iface = records_.back();
    if (key == "dhcp4" && IsTrue(value)) iface.Method = "dhcp";
    if (key == "dhcp6" && IsTrue(value)) iface.Method6 = "dhcp";
    if (key == "gateway4") iface.Gateway = value;
    if (key == "gateway6") iface.Gateway6 = value;
    if (key == "mtu") iface.MTU = OptionNumber(value);
    if (key == "id") iface.VlanID = OptionNumber(value);
    if (key == "link") iface.VlanRawDev = value;
    // Given in the on/off form of the bridge-stp option; any value other than "true" or "yes"
    // becomes "off".
    if (key == "stp") iface.BridgeSTP = IsTrue(value) ? "on" : "off";
    if (key == "mode") iface.BondMode = value;
    if (key == "mii-monitor-interval") iface.BondMiimon = OptionNumber(value);
    if (key == "primary") iface.BondPrimary = value;
  }

  std::vector<Level> stack_;
  std::vector<NetIface> records_;
};

std::vector<std::string> NetplanFiles() {
  const std::string dir = NetPaths().netplan_dir.string();
  std::vector<std::string> paths = MatchingFiles(dir + "/*.yaml");
  for (std::string& path : MatchingFiles(dir + "/*.yml")) paths.push_back(std::move(path));
  // Sorted after merging, so both extensions mix by name: "10-a.yml" comes before "50-b.yaml".
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool HasOverlongLine(std::string_view text) {
  size_t start = 0;
  // The test is <= so that text without a final line feed, and empty text, end cleanly: start then
  // becomes size + 1. A line of exactly 65535 bytes still passes.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > kMaxNetplanLineBytes) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::vector<NetIface> ParseNetplanText(std::string_view text) { return NetplanReader().Read(text); }

// Having no files is an error, but an unreadable file or one with an overlong line is skipped, so
// a successful result can be empty. Records are joined file by file without merging: an interface
// named in two files appears twice.
Result<std::vector<NetIface>> ParseNetplanFiles() {
  std::vector<std::string> files = NetplanFiles();
  if (files.empty()) return Error{"no netplan config files found"};
  std::vector<NetIface> records;
  for (const std::string& file : files) {
    auto text = ReadWholeFile(file);
    if (!text || HasOverlongLine(*text)) continue;
    for (NetIface& iface : ParseNetplanText(*text)) records.push_back(std::move(iface));
  }
  return records;
}

}  // namespace corvatel
