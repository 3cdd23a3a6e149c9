/*
 * Turns the JSON printed by `ip` into interface and route records, and answers two quick questions
 * about a single interface name. Each getter runs `ip` and hands the text to its parser, which can
 * also be called alone on text already at hand. A parser first checks that the text is an array of
 * objects, then reads members through one IpJsonReader that remembers any mismatch. That flag is
 * tested only after the last element, so a caller gets a complete list or an error, never a
 * partial list.
 */
#include "corvatel/host/live_network.h"

#include <net/if.h>

#include <map>

#include "base/files.h"
#include "base/strings.h"
#include "corvatel/host/host.h"

namespace corvatel {

namespace {

// `addresses` is null rather than [] when an entry has none: that is how the
// networking view tells "no address" apart in its answers.
FieldDef<LiveIfaceInfo> AddressesField() {
  FieldDef<LiveIfaceInfo> field = Field("addresses", &LiveIfaceInfo::Addresses);
  // Replaces only the encoding step; the rest of the field stays as Field built it.
  field.encode = [](const LiveIfaceInfo& info) {
    return info.Addresses.empty() ? Json(nullptr)
                                  : JsonCodec<std::vector<std::string>>::Encode(info.Addresses);
  };
  return field;
}

// Reading one member of `ip`'s objects: an absent or null member gives the
// empty value, a member of another type makes the whole output unexpected.
struct IpJsonReader {
  // Goes false at the first mismatch and is never set back, so one reader can serve a whole output
  // and be checked once at the end.
  bool ok = true;

  std::string Text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return "";
    if (!it->is_string()) return Fail<std::string>();
    return it->get<std::string>();
  }

  int64_t Number(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) return Fail<int64_t>();
    return it->get<int64_t>();
  }

  // One item that is not a string discards the texts gathered so far as well.
  std::vector<std::string> Texts(const Json& object, const char* key) {
    std::vector<std::string> texts;
    for (const Json& item : Array(object, key)) {
      if (!item.is_string()) return Fail<std::vector<std::string>>();
      texts.push_back(item.get<std::string>());
    }
    return texts;
  }

  Json Array(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return Json::array();
    if (!it->is_array()) return Fail<Json>();
    return *it;
  }

  // Hands back an empty value so that the caller can read on without a check at every member; the
  // value must not be used once `ok` is false.
  template <class T>
  T Fail() {
    ok = false;
    return T{};
  }
};

// Checks the elements here because the readers call find() on them as objects. An empty array
// passes and later gives an empty list, not an error. `what` prefixes each error with the command
// concerned.
Result<Json> ParseArray(std::string_view text, const char* what) {
  auto parsed = ParseJson(text);
  if (!parsed) return Error{std::string(what) + ": " + parsed.error().message};
  if (!parsed->is_array()) return Error{std::string(what) + ": the output is not a JSON array"};
  for (const Json& element : *parsed) {
    if (!element.is_object()) return Error{std::string(what) + ": an element is not an object"};
  }
  return parsed;
}

// The link's entry, then one entry per further label in the order the labels
// first appear.
void AppendLinkEntries(const Json& link, IpJsonReader& read, std::vector<LiveIfaceInfo>& out) {
  LiveIfaceInfo entry;
  entry.Name = read.Text(link, "ifname");
  entry.Status = read.Text(link, "operstate");
  entry.MAC = read.Text(link, "address");
  entry.MTU = read.Number(link, "mtu");
  entry.Flags = read.Texts(link, "flags");
  entry.Type = read.Text(link, "link_type");

  std::vector<std::string> label_order;
  std::map<std::string, std::vector<std::string>> by_label;
  for (const Json& info : read.Array(link, "addr_info")) {
    if (!info.is_object()) {
      // Leaving without an entry loses nothing, since the cleared flag makes the caller reject the
      // whole output.
      read.ok = false;
      return;
    }
    std::string local = read.Text(info, "local");
    // Some kernels list lifetime-only records without an address.
    if (local.empty()) continue;
    std::string address = local + "/" + std::to_string(read.Number(info, "prefixlen"));
    std::string label = read.Text(info, "label");
    if (label.empty() || label == entry.Name) {
      entry.Addresses.push_back(std::move(address));
      continue;
    }
    // The test has to come before the insertion below, which would make every label look known.
    // The separate list is needed because the map iterates in alphabetical order, not in order of
    // appearance.
    if (!by_label.contains(label)) label_order.push_back(label);
    by_label[label].push_back(std::move(address));
  }

  // Pushed as a copy, because `entry` is still the template for the aliases below. A link without
  // addresses gets its entry too.
  out.push_back(entry);
  for (const std::string& label : label_order) {
    LiveIfaceInfo alias = entry;
    alias.Name = label;
    // Replaces the link's own addresses, which came along with the copy.
    alias.Addresses = std::move(by_label[label]);
    out.push_back(std::move(alias));
  }
}

// Also used for the hops of a multipath route, where members the hop lacks stay empty or 0.
NetRoute RouteOf(const Json& route, IpJsonReader& read) {
  NetRoute entry;
  entry.Destination = read.Text(route, "dst");
  entry.Gateway = read.Text(route, "gateway");
  entry.Device = read.Text(route, "dev");
  entry.Metric = read.Number(route, "metric");
  entry.Protocol = read.Text(route, "protocol");
  return entry;
}

// `ip` leaves the main table unnamed, names the tables it knows and gives
// the others as their number.
std::string TableOf(const Json& route, IpJsonReader& read) {
  auto table = route.find("table");
  // Numbers are taken before Text sees them, as Text would count one as a mismatch: 100 becomes
  // "100". Any other non-string value still fails there.
  if (table != route.end() && table->is_number_unsigned()) return std::to_string(table->get<uint64_t>());
  std::string name = read.Text(route, "table");
  return name.empty() ? "main" : name;
}

}  // namespace

const RecordFields<LiveIfaceInfo>& LiveIfaceInfo::Fields() {
  static const RecordFields<LiveIfaceInfo> fields = {
      Field("name", &LiveIfaceInfo::Name),
      Field("status", &LiveIfaceInfo::Status),
      Field("mac", &LiveIfaceInfo::MAC),
      Field("mtu", &LiveIfaceInfo::MTU),
      AddressesField(),
      Field("flags", &LiveIfaceInfo::Flags),
      Field("link_type", &LiveIfaceInfo::Type),
  };
  // Built once, on the first call, and shared by all later callers.
  return fields;
}

const RecordFields<NetRoute>& NetRoute::Fields() {
  static const RecordFields<NetRoute> fields = {
      Field("destination", &NetRoute::Destination),
      Field("gateway", &NetRoute::Gateway),
      Field("device", &NetRoute::Device),
      Field("metric", &NetRoute::Metric),
      Field("protocol", &NetRoute::Protocol),
  };
  return fields;
}

Result<std::vector<LiveIfaceInfo>> GetLiveInterfaces() {
  auto output = Host().OutputOrError("ip", {"-j", "addr", "show"});
  if (!output) return output.error();
  return ParseLiveInterfaces(*output);
}

Result<std::vector<NetRoute>> GetLiveRoutes() {
  auto output = Host().OutputOrError("ip", {"-j", "route", "show"});
  if (!output) return output.error();
  return ParseLiveRoutes(*output);
}

Result<std::vector<LiveIfaceInfo>> ParseLiveInterfaces(std::string_view ip_json) {
  auto links = ParseArray(ip_json, "ip -j addr show");
  if (!links) return links.error();
  IpJsonReader read;
  std::vector<LiveIfaceInfo> entries;
  for (const Json& link : *links) AppendLinkEntries(link, read, entries);
  // Covers mismatches in any link, including those AppendLinkEntries left early.
  if (!read.ok) return Error{"ip -j addr show: unexpected JSON"};
  return entries;
}

Result<std::vector<NetRoute>> ParseLiveRoutes(std::string_view ip_json) {
  auto routes = ParseArray(ip_json, "ip -j route show");
  if (!routes) return routes.error();
  IpJsonReader read;
  std::vector<NetRoute> out;
  for (const Json& route : *routes) out.push_back(RouteOf(route, read));
  if (!read.ok) return Error{"ip -j route show: unexpected JSON"};
  return out;
}

Result<std::vector<TableRoute>> GetLiveRoutesOfEveryTable(bool ipv6) {
  auto output = Host().OutputOrError("ip", {ipv6 ? "-6" : "-4", "-j", "route", "show", "table", "all"});
  if (!output) return output.error();
  return ParseLiveTableRoutes(*output);
}

Result<std::vector<TableRoute>> ParseLiveTableRoutes(std::string_view ip_json) {
  auto routes = ParseArray(ip_json, "ip -j route show table all");
  if (!routes) return routes.error();
  IpJsonReader read;
  std::vector<TableRoute> out;
  for (const Json& route : *routes) {
    // Starts with no hops; they are added below only when the route has a "nexthops" array.
    TableRoute entry{RouteOf(route, read), TableOf(route, read), read.Text(route, "type"), {}};
    if (entry.type.empty()) entry.type = "unicast";
    for (const Json& hop : read.Array(route, "nexthops")) {
      if (!hop.is_object()) {
        // Ends only the hop loop. The remaining routes are still read, but the check after them
        // turns the result into an error.
        read.ok = false;
        break;
      }
      entry.nexthops.push_back(RouteOf(hop, read));
    }
    out.push_back(std::move(entry));
  }
  if (!read.ok) return Error{"ip -j route show table all: unexpected JSON"};
  return out;
}

bool InterfaceExists(const std::string& name) {
  // if_nametoindex returns 0 when no interface has the name; real indexes start at 1.
  return !name.empty() && ::if_nametoindex(name.c_str()) != 0;
}

bool IsTunDevice(const std::string& name) {
  // The name becomes part of a path, so one with a slash is turned down before it could point
  // elsewhere in the file system. The tun driver provides tun_flags, so other kinds of link lack
  // the file, as does a name no link has.
  return !name.empty() && name.find('/') == std::string::npos && FileExists("/sys/class/net/" + name + "/tun_flags");
}

}  // namespace corvatel
