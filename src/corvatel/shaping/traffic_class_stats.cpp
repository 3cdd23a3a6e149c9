/*
 * Reads the HTB classes of shaped devices back from `tc` and turns them into records, without
 * changing the host. A device name goes to GetTcClassesJSON, which runs `tc` and hands the output
 * to parseTcClassListing; that tries the JSON form, then the text parser, and both forms end as
 * TcClassInfo. The device and network views build a device list first and read each distinct name
 * once; the client view also picks out the classes whose ids derive from the client's mark.
 * Failures come back as empty lists or zeros, so a caller cannot tell a failed read from an idle
 * device.
 */
#include "corvatel/shaping/traffic_class_stats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "base/address.h"
#include "base/strings.h"
#include "corvatel/host/host.h"
#include "corvatel/shaping/traffic_control.h"

namespace corvatel {

namespace {

// The members of one element of tc's JSON class listing that are read.
struct TcJSONStats {
  int64_t Bytes = 0;
  int64_t Packets = 0;
  int64_t Drops = 0;
  int64_t Overlimits = 0;
  int64_t Backlog = 0;
  int64_t Qlen = 0;

  static const RecordFields<TcJSONStats>& Fields() {
    static const RecordFields<TcJSONStats> fields = {
        Field("bytes", &TcJSONStats::Bytes),         Field("packets", &TcJSONStats::Packets),
        Field("drops", &TcJSONStats::Drops),         Field("overlimits", &TcJSONStats::Overlimits),
        Field("backlog", &TcJSONStats::Backlog),     Field("qlen", &TcJSONStats::Qlen),
    };
    return fields;
  }
};

// One class as the JSON form gives it. Rate and Ceil are carried over as plain numbers, while the
// text form needs parseTcRateUnit for them.
struct TcJSON {
  std::string Class;
  std::string Handle;
  std::string Parent;
  bool Root = false;
  int64_t Rate = 0;
  int64_t Ceil = 0;
  TcJSONStats Stats;

  static const RecordFields<TcJSON>& Fields() {
    static const RecordFields<TcJSON> fields = {
        Field("class", &TcJSON::Class), Field("handle", &TcJSON::Handle),
        Field("parent", &TcJSON::Parent), Field("root", &TcJSON::Root),
        Field("rate", &TcJSON::Rate),   Field("ceil", &TcJSON::Ceil),
        Field("stats", &TcJSON::Stats),
    };
    return fields;
  }
};

// The trailing blank matters: it keeps a longer word such as "classid" from being taken for the
// start of a class block.
constexpr std::string_view kClassLine = "class ";
constexpr std::string_view kHtbClassLine = "class htb ";

// Folds an unreadable number into 0, so one odd field costs its own value and not the whole class.
int64_t DecimalOrZero(std::string_view text) { return ParseDecimal(text).value_or(0); }

// A size as tc prints queue lengths in bytes: "1514b", and a whole number
// of KiB or MiB as "2Kb" or "3Mb".
int64_t SizeOrZero(std::string_view text) {
  // The "b" goes first so that the K or M before it becomes the last character: "2Kb" becomes
  // "2K", then factor 1024 and "2", giving 2048.
  if (text.ends_with('b')) text.remove_suffix(1);
  int64_t factor = 1;
  if (text.ends_with('K')) factor = int64_t{1} << 10;
  if (text.ends_with('M')) factor = int64_t{1} << 20;
  if (factor != 1) text.remove_suffix(1);
  int64_t value = DecimalOrZero(text);
  // Tested by division before multiplying, since signed overflow is undefined. With factor 1024
  // the largest value let through is 9007199254740991; anything above reads as 0.
  if (value > std::numeric_limits<int64_t>::max() / factor) return 0;
  return value * factor;
}

// Answers nullopt when the text is not JSON or not a list of the expected shape, which tells the
// caller to try the text form; an empty vector means a listing without classes.
std::optional<std::vector<TcClassInfo>> DecodeJSONListing(const std::string& dev,
                                                          std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return std::nullopt;
  std::vector<TcJSON> elements;
  if (!JsonCodec<std::vector<TcJSON>>::Decode(*parsed, elements)) return std::nullopt;
  std::vector<TcClassInfo> classes;
  for (const TcJSON& e : elements) {
    // Filled by position, so this order must match the member order of TcClassInfo. The counters
    // are all int64_t, and two swapped ones would still compile.
    classes.push_back({dev, e.Handle, e.Root ? "root" : e.Parent, e.Rate, e.Ceil, e.Stats.Bytes,
                       e.Stats.Packets, e.Stats.Drops, e.Stats.Overlimits, e.Stats.Backlog,
                       e.Stats.Qlen});
  }
  return classes;
}

// "class htb 1:5 root prio 0 rate 10Mbit ceil 10Mbit burst 1600b ..."
void ReadClassLine(std::string_view line, TcClassInfo& cls) {
  // The caller has cut off "class htb ", so the first word is the class id, "1:5" in the example
  // above.
  std::vector<std::string_view> fields = Fields(line);
  if (fields.empty()) return;
  cls.Handle = fields[0];
  // Stands when the line names neither "root" nor a parent.
  cls.Parent = "root";
  for (size_t i = 1; i < fields.size(); ++i) {
    const bool hasNext = i + 1 < fields.size();
    if (fields[i] == "root") {
      cls.Parent = "root";
    } else if (fields[i] == "rate" && hasNext) {
      // The ++i also steps over the value, so it is not examined as a keyword in the next round.
      // "10Mbit" is stored as 1250000 bytes per second.
      cls.Rate = parseTcRateUnit(fields[++i]);
    } else if (fields[i] == "ceil" && hasNext) {
      cls.Ceil = parseTcRateUnit(fields[++i]);
    } else if (fields[i] == "parent" && hasNext) {
      cls.Parent = fields[++i];
    }
  }
}

// "Sent 512 bytes 1 pkt (dropped 0, overlimits 1 requeues 0)"
// "backlog 2Kb 4p requeues 0"
void ReadStatsLine(std::string_view line, TcClassInfo& cls) {
  std::vector<std::string_view> fields = Fields(line);
  // Splitting on blanks puts the byte count at index 1 and the packet count at index 3, hence the
  // demand for more than three words.
  if (line.starts_with("Sent ") && fields.size() > 3) {
    cls.Bytes = DecimalOrZero(fields[1]);
    cls.Packets = DecimalOrZero(fields[3]);
    if (size_t open = line.find('('); open != std::string_view::npos) {
      std::string counters(line.substr(open + 1));
      // Blanks in place of the punctuation turn "0," into "0", which then parses as a number. The
      // words are views into `counters`, so it must outlive them.
      std::replace(counters.begin(), counters.end(), ',', ' ');
      std::replace(counters.begin(), counters.end(), ')', ' ');
      std::vector<std::string_view> words = Fields(counters);
      // Written as i + 1 < size() because size() - 1 would wrap around for an empty list.
      for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "dropped") cls.Drops = DecimalOrZero(words[i + 1]);
        if (words[i] == "overlimits") cls.Overlimits = DecimalOrZero(words[i + 1]);
      }
    }
  } else if (line.starts_with("backlog ") && fields.size() > 1) {
    cls.Backlog = SizeOrZero(fields[1]);
    if (fields.size() > 2) {
      std::string_view qlen = fields[2];
      if (qlen.ends_with('p')) qlen.remove_suffix(1);
      cls.Qlen = DecimalOrZero(qlen);
    }
  }
}

// Each device once, in the order first met, without empty names.
std::vector<std::string> Distinct(const std::vector<std::string>& devices) {
  std::vector<std::string> distinct;
  for (const std::string& dev : devices) {
    if (!dev.empty() && std::find(distinct.begin(), distinct.end(), dev) == distinct.end()) {
      distinct.push_back(dev);
    }
  }
  return distinct;
}

std::vector<TcInterfaceInfo> ReadDevices(const std::vector<std::string>& devices) {
  std::vector<TcInterfaceInfo> interfaces;
  // A device whose read failed still gets its entry, with an empty class list. The devices are
  // read one after another, so their counters are not from the same instant.
  for (const std::string& dev : Distinct(devices)) interfaces.push_back({dev, GetTcClassesJSON(dev)});
  return interfaces;
}

// The devices shaping puts a client's download classes on, listed with the
// gateway devices first: the order in which the statistics rows are shown.
std::vector<std::string> DownloadRowDevices(const ClientInterfaces& ifs) {
  std::vector<std::string> devices;
  // Same condition as in DownloadDevices: the gateway devices carry download classes only with
  // IKEv2 on. The two must name the same devices, or rows would go missing here.
  if (ifs.ikev2) devices = ifs.gwIfs;
  devices.push_back(ifs.wgIf);
  devices.push_back(ifs.ovpnIf);
  return Distinct(devices);
}

// One direction and IP family of a client's classes. It refers to the device list without owning
// it, so the list must outlive the row.
struct ClientRow {
  int64_t offset;
  const char* direction;
  const char* protocol;
  const std::vector<std::string>& devices;
};

}  // namespace

const RecordFields<TcClassInfo>& TcClassInfo::Fields() {
  // Built on the first call only, which C++ makes thread-safe, so concurrent readers can share the
  // returned reference.
  static const RecordFields<TcClassInfo> fields = {
      Field("dev", &TcClassInfo::Dev),
      Field("handle", &TcClassInfo::Handle),
      Field("parent", &TcClassInfo::Parent),
      Field("rate", &TcClassInfo::Rate),
      Field("ceil", &TcClassInfo::Ceil),
      Field("bytes", &TcClassInfo::Bytes),
      Field("packets", &TcClassInfo::Packets),
      Field("drops", &TcClassInfo::Drops),
      Field("overlimits", &TcClassInfo::Overlimits),
      Field("backlog", &TcClassInfo::Backlog),
      Field("qlen", &TcClassInfo::Qlen),
  };
  return fields;
}

const RecordFields<TcInterfaceInfo>& TcInterfaceInfo::Fields() {
  static const RecordFields<TcInterfaceInfo> fields = {
      Field("dev", &TcInterfaceInfo::Dev),
      Field("classes", &TcInterfaceInfo::Classes),
  };
  return fields;
}

const RecordFields<TcClientStats>& TcClientStats::Fields() {
  static const RecordFields<TcClientStats> fields = {
      Field("direction", &TcClientStats::Direction),
      Field("protocol", &TcClientStats::Protocol),
      Field("dev", &TcClientStats::Dev),
      Field("handle", &TcClientStats::Handle),
      Field("rate", &TcClientStats::Rate),
      Field("ceil", &TcClientStats::Ceil),
      Field("bytes", &TcClientStats::Bytes),
      Field("packets", &TcClientStats::Packets),
      Field("drops", &TcClientStats::Drops),
      Field("overlimits", &TcClientStats::Overlimits),
      Field("backlog", &TcClientStats::Backlog),
  };
  return fields;
}

// Splits the text into a leading number and a unit, converts to bits, then divides by 8. "1.5Kbit"
// gives 1.5 * 1000 / 8 = 187.5, returned as 187.
int64_t parseTcRateUnit(std::string_view s) {
  s = TrimSpace(s);
  size_t end = 0;
  while (end < s.size() && ((s[end] >= '0' && s[end] <= '9') || s[end] == '.')) ++end;
  if (end == 0) return 0;
  double value = 0;
  auto [stop, error] = std::from_chars(s.data(), s.data() + end, value);
  // The number must use up the whole run of digits and dots: "1.2.3" parses only as far as "1.2"
  // and so yields 0.
  if (error != std::errc() || stop != s.data() + end) return 0;
  static const std::map<std::string, double, std::less<>> kBitsPerUnit = {
      {"bit", 1},    {"bps", 8},       {"kbit", 1e3},  {"kbps", 8e3},  {"mbit", 1e6},
      {"mbps", 8e6}, {"gbit", 1e9},    {"gbps", 8e9},  {"tbit", 1e12},
  };
  // Lowercased to match the table's keys. The "bps" units are bytes, so their factor 8 cancels the
  // division below: "800bps" stays 800.
  auto unit = kBitsPerUnit.find(AsciiLower(TrimSpace(s.substr(end))));
  const double bitsPerUnit = unit == kBitsPerUnit.end() ? 1 : unit->second;
  const double bytes = std::trunc(value * bitsPerUnit / 8);
  // 2^63 itself does not fit: the cast would be undefined.
  if (bytes >= 0x1p63) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(bytes);
}

std::vector<TcClassInfo> parseTcClassText(const std::string& dev, std::string_view out) {
  // A class's block runs from its "class" line to the next one. Only HTB
  // classes are read; the lines of any other kind's class, and whatever
  // comes before the first class, belong to no HTB class.
  std::vector<TcClassInfo> classes;
  bool inHtbClass = false;
  for (const std::string& raw : SplitString(out, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with(kClassLine)) {
      // Turned off by a class of another kind, so that its "Sent" and "backlog" lines do not
      // overwrite the counters of the HTB class before it.
      inHtbClass = line.starts_with(kHtbClassLine);
      if (!inHtbClass) continue;
      TcClassInfo cls;
      cls.Dev = dev;
      ReadClassLine(line.substr(kHtbClassLine.size()), cls);
      classes.push_back(std::move(cls));
    } else if (inHtbClass) {
      // back() is valid here because inHtbClass is true only after a class has been pushed.
      ReadStatsLine(line, classes.back());
    }
  }
  std::erase_if(classes, [](const TcClassInfo& cls) { return cls.Handle.empty(); });
  return classes;
}

std::vector<TcClassInfo> parseTcClassListing(const std::string& dev, std::string_view out) {
  // Trimmed first so that leading blanks or newlines do not hide the "[" that marks the JSON form.
  std::string_view text = TrimSpace(out);
  if (text.starts_with('[')) {
    if (auto classes = DecodeJSONListing(dev, text)) return std::move(*classes);
  }
  return parseTcClassText(dev, text);
}

// tc prints a JSON list only where its class listing has a JSON form
// (iproute2 6.1 prints the text even when asked for JSON), so the listing
// is read in whichever form it comes.
std::vector<TcClassInfo> GetTcClassesJSON(const std::string& dev) {
  if (dev.empty()) return {};
  // "-s" asks for the statistics; without it the counters would stay 0.
  auto listing = Host().OutputOrError("tc", {"-j", "-s", "class", "show", "dev", dev});
  if (!listing || listing->empty()) return {};
  return parseTcClassListing(dev, *listing);
}

std::vector<TcInterfaceInfo> GetAllTcInterfaces() { return ReadDevices(TC.ShapedDevices()); }

std::vector<TcInterfaceInfo> GetTcNetworkStats(const Network& nw) {
  // For a network left off the host this comes back empty, gateway devices included, so the answer
  // has no devices.
  const ClientInterfaces ifs = NetworkInterfaces(nw, TC.GatewayDevices());
  std::vector<std::string> devices = UploadDevices(ifs);
  // Either name may be empty when the service is off; ReadDevices drops empty names and repeats.
  devices.push_back(ifs.wgIf);
  devices.push_back(ifs.ovpnIf);
  return ReadDevices(devices);
}

std::vector<TcClientStats> GetTcClientStats(const Client& client) {
  // The class ids are built from the mark, so without a valid one there is nothing to look up and
  // `tc` need not run.
  if (!client.Mangle.IsClientMark()) return {};
  const ClientInterfaces ifs = TC.collectClientInterfaces(client);
  const std::vector<std::string> upload = Distinct(UploadDevices(ifs));
  const std::vector<std::string> download = DownloadRowDevices(ifs);
  const ClientRow rows[] = {
      {kUploadIPv4MarkOffset, "upload", "ipv4", upload},
      {kUploadIPv6MarkOffset, "upload", "ipv6", upload},
      {kDownloadIPv4MarkOffset, "download", "ipv4", download},
      {kDownloadIPv6MarkOffset, "download", "ipv6", download},
  };
  // Every row of a device is looked up in one reading of it, so the rows
  // of one answer show the same moment and tc runs once per device.
  std::map<std::string, std::vector<TcClassInfo>> listings;
  std::vector<TcClientStats> stats;
  for (const ClientRow& row : rows) {
    // Direction offset plus mark, in hexadecimal after "1:": offset 0x8000 with mark 5 gives
    // "1:8005".
    const std::string classId = TcClassId(row.offset, client.Mangle);
    for (const std::string& dev : row.devices) {
      auto listing = listings.find(dev);
      // An empty listing is kept too, so a device that failed is not asked again for the later
      // rows.
      if (listing == listings.end()) listing = listings.emplace(dev, GetTcClassesJSON(dev)).first;
      for (const TcClassInfo& cls : listing->second) {
        // Compared as text, so TcClassId must spell an id exactly as `tc` prints it. A class that
        // is not found adds no row, not a row of zeros.
        if (cls.Handle != classId) continue;
        stats.push_back({row.direction, row.protocol, dev, cls.Handle, cls.Rate, cls.Ceil,
                         cls.Bytes, cls.Packets, cls.Drops, cls.Overlimits, cls.Backlog});
      }
    }
  }
  return stats;
}

}  // namespace corvatel
