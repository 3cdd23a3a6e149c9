/*
 * Splits interfaces text into logical lines, names the kind of each, moves option lines into a
 * NetIface and back out as text, and reduces stanzas to a form that can be compared. SplitLines
 * joins continuations first, so Classify, ParseIfaceOption and StanzaMeaning each work on one
 * joined line. Parsing keeps the hook keys as spelled (post-up apart from up), while StanzaMeaning
 * folds synonyms through CanonicalOptionKey, so a record rendered with another spelling of a key
 * still compares equal. The string views handed around point into the caller's text and live no
 * longer than it does.
 */
#include "corvatel/host_networking/interfaces_syntax.h"

#include <algorithm>

#include "base/strings.h"

namespace corvatel::ifsyntax {

namespace {

// Counted per physical line without its line feed; a logical line joined from several may be
// longer.
constexpr size_t kMaxLineBytes = 65535;

// ifupdown's blanks: isspace() in the C locale.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into `content`, not a copy. Content without words gives an empty view.
std::string_view FirstWord(std::string_view content) {
  std::vector<std::string_view> words = corvatel::Fields(content);
  return words.empty() ? std::string_view() : words[0];
}

// The key and the value of an option line: the first word, and the rest
// with surrounding blanks removed (inner blanks stay as written).
std::pair<std::string_view, std::string_view> KeyAndValue(std::string_view content) {
  std::string_view trimmed = TrimSpace(content);
  size_t end = 0;
  while (end < trimmed.size() && !IsBlank(trimmed[end])) ++end;
  return {trimmed.substr(0, end), TrimSpace(trimmed.substr(end))};
}

// An empty value writes nothing, so callers pass unset fields without checking them.
// ParseIfaceOption skips valueless options in the same way.
void WriteOption(std::string& text, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  text += '\t';
  text += key;
  text += ' ';
  text += value;
  text += '\n';
}

// Zero stands for "not set" in the record, and OptionNumber gives 0 for text that is no number, so
// neither reaches the file.
void WriteNumberOption(std::string& text, std::string_view key, int64_t value) {
  if (value > 0) WriteOption(text, key, std::to_string(value));
}

// A line without "#" gets one, since ifupdown would otherwise read the words as a keyword or an
// option: "uplink" becomes "# uplink", while "#uplink" stays as it is. Blank lines are dropped.
void WriteCommentLines(std::string& text, std::string_view comment) {
  for (const std::string& line : SplitString(comment, '\n')) {
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) continue;
    if (!trimmed.starts_with("#")) text += "# ";
    text += trimmed;
    text += '\n';
  }
}

// Looks in the three hook lists from which ParseIfaceOption also fills Routes. A route that came
// from a hook is found here and not written a second time as an up command.
bool RouteHeldByHooks(const NetIface& iface, const NetRoute& route) {
  for (const auto* hooks : {&iface.PostUp, &iface.Up, &iface.PreUp}) {
    for (const std::string& hook : *hooks) {
      if (HookAddsRoute(hook, route)) return true;
    }
  }
  return false;
}

void WriteInetOptions(std::string& text, const NetIface& iface) {
  WriteOption(text, "address", iface.Address);
  WriteOption(text, "netmask", iface.Netmask);
  WriteOption(text, "gateway", iface.Gateway);
  WriteOption(text, "dns-nameservers", iface.DNS);
  WriteOption(text, "dns-search", iface.DNSSearch);
  WriteNumberOption(text, "mtu", iface.MTU);
  WriteOption(text, "vlan-raw-device", iface.VlanRawDev);
  WriteOption(text, "bridge-ports", iface.BridgePorts);
  WriteOption(text, "bridge-stp", iface.BridgeSTP);
  WriteOption(text, "bond-slaves", iface.BondSlaves);
  WriteOption(text, "bond-mode", iface.BondMode);
  WriteNumberOption(text, "bond-miimon", iface.BondMiimon);
  WriteOption(text, "bond-primary", iface.BondPrimary);
  // Extra is a map, so these options come out sorted by key and not in the order they were read.
  for (const auto& [key, value] : iface.Extra) WriteOption(text, key, value);
  // The order of commands within one list is kept, because hooks run in sequence. The lists
  // themselves come out in this fixed order.
  const std::pair<const char*, const std::vector<std::string>*> hooks[] = {
      {"pre-up", &iface.PreUp},     {"up", &iface.Up},     {"post-up", &iface.PostUp},
      {"pre-down", &iface.PreDown}, {"down", &iface.Down}, {"post-down", &iface.PostDown},
  };
  for (const auto& [key, commands] : hooks) {
    for (const std::string& command : *commands) WriteOption(text, key, command);
  }
  // Written after the hooks, for routes that no hook adds, such as one added to the record by
  // itself. The command comes from BuildRouteCmd, which ParseRouteFromHook can read back.
  for (const NetRoute& route : iface.Routes) {
    if (!RouteHeldByHooks(iface, route)) WriteOption(text, "up", BuildRouteCmd(route));
  }
}

// Expects a key that has been through CanonicalOptionKey. That is why post-up and pre-down are not
// listed: they arrive as up and down.
bool IsHook(std::string_view canonical_key) {
  return canonical_key == "pre-up" || canonical_key == "up" || canonical_key == "down" ||
         canonical_key == "post-down";
}

}  // namespace

const char* const kHeaderLines[3] = {
    "# This file describes the network interfaces available on your system",
    "# and how to activate them. For more information, see interfaces(5).",
    "# Managed by CORVATEL \u2014 manual changes may be overwritten.",
};

// Works in two passes: the length check covers all physical lines before the first is joined, so a
// caller gets either every line or none. For example "up a \" followed by "b" gives one line with
// content "up a b", a raw text that still holds the backslash and line feed, and the number of the
// "up" line.
std::vector<LogicalLine> SplitLines(std::string_view text, bool& too_long) {
  too_long = false;
  std::vector<std::string> physical = SplitString(text, '\n');
  // A final line feed ends the last line and does not start another, so the empty piece after it
  // is removed.
  if (!text.empty() && text.back() == '\n') physical.pop_back();
  if (text.empty()) physical.clear();
  std::vector<LogicalLine> lines;
  for (size_t i = 0; i < physical.size(); ++i) {
    if (physical[i].size() > kMaxLineBytes) {
      too_long = true;
      return {};
    }
  }
  for (size_t i = 0; i < physical.size(); ++i) {
    LogicalLine line{physical[i], physical[i], static_cast<int>(i) + 1};
    // Tested on the trimmed text, so an indented comment does not continue either, even when it
    // ends in a backslash.
    if (!TrimSpace(line.content).starts_with("#")) {
      // The test repeats on the joined content, so a chain of continued lines collapses into one.
      // Advancing `i` here also keeps the outer loop from visiting the joined lines again.
      while (line.content.ends_with('\\')) {
        line.content.pop_back();
        // A backslash on the last line has nothing to join; it is removed from the content and
        // stays in raw.
        if (i + 1 == physical.size()) break;
        ++i;
        line.raw += '\n';
        line.raw += physical[i];
        line.content += physical[i];
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

LineKind Classify(std::string_view content) {
  std::string_view trimmed = TrimSpace(content);
  if (trimmed.empty()) return LineKind::kBlank;
  if (trimmed.starts_with("#")) return LineKind::kComment;
  std::string_view word = FirstWord(trimmed);
  if (word == "iface") return LineKind::kIface;
  if (word == "mapping") return LineKind::kMapping;
  // Must come before the general "allow-" test below, which would otherwise claim allow-auto and
  // allow-hotplug as plain keywords.
  if (word == "auto" || word == "allow-auto" || word == "allow-hotplug") return LineKind::kMarks;
  if (word == "source" || word == "source-directory" || word == "source-dir") return LineKind::kSource;
  // "allow-" is 6 characters, so the size test asks for at least one more: "allow-x" is a keyword,
  // a bare "allow-" falls through to an option.
  if (word == "rename" || word == "no-auto-down" || word == "no-scripts" ||
      (word.starts_with("allow-") && word.size() > 6)) {
    return LineKind::kKeyword;
  }
  return LineKind::kOption;
}

bool IsManagedHeader(std::string_view line) {
  std::string_view trimmed = TrimSpace(line);
  // The third line is also matched by its beginning, so a header whose wording after the name
  // differs is still recognised.
  return trimmed == kHeaderLines[0] || trimmed == kHeaderLines[1] || trimmed == kHeaderLines[2] ||
         trimmed.starts_with("# Managed by CORVATEL");
}

std::string_view CanonicalOptionKey(std::string_view key) {
  if (key == "bridge_ports") return "bridge-ports";
  if (key == "bridge_stp") return "bridge-stp";
  if (key == "slaves") return "bond-slaves";
  if (key == "post-up") return "up";
  if (key == "pre-down") return "down";
  return key;
}

// Needs iface.Name to be set, since the VLAN id is cut from it. Address, netmask and gateway go to
// separate fields for inet6; other options share one field for both families. A repeated
// single-valued option keeps the last value, while hooks accumulate in reading order.
void ParseIfaceOption(NetIface& iface, std::string_view content, std::string_view family) {
  auto [key_view, value_view] = KeyAndValue(content);
  if (value_view.empty()) return;
  const std::string key(key_view);
  const std::string value(value_view);
  const bool inet6 = family == "inet6";
  // The command is stored word for word, and a route found in it is listed in Routes as well.
  // RouteHeldByHooks later matches the two, so writing the record back gives the command once.
  auto route_hook = [&](std::vector<std::string>& hooks) {
    hooks.push_back(value);
    if (std::optional<NetRoute> route = ParseRouteFromHook(value)) iface.Routes.push_back(*route);
  };
  if (key == "address") {
    (inet6 ? iface.Address6 : iface.Address) = value;
  } else if (key == "netmask") {
    (inet6 ? iface.Netmask6 : iface.Netmask) = value;
  } else if (key == "gateway") {
    (inet6 ? iface.Gateway6 : iface.Gateway) = value;
  } else if (key == "dns-nameservers") {
    iface.DNS = value;
  } else if (key == "dns-search") {
    iface.DNSSearch = value;
  } else if (key == "mtu") {
    iface.MTU = OptionNumber(value);
  } else if (key == "vlan-raw-device") {
    iface.VlanRawDev = value;
    iface.Type = "vlan";
    // For "eth0.100" the last dot is at index 4 and the id becomes 100. A name without a dot
    // leaves VlanID as it was.
    size_t dot = iface.Name.rfind('.');
    if (dot != std::string::npos) iface.VlanID = OptionNumber(std::string_view(iface.Name).substr(dot + 1));
  } else if (key == "bridge-ports" || key == "bridge_ports") {
    iface.BridgePorts = value;
    iface.Type = "bridge";
  } else if (key == "bridge-stp" || key == "bridge_stp") {
    iface.BridgeSTP = value;
  } else if (key == "bond-slaves" || key == "slaves") {
    iface.BondSlaves = value;
    iface.Type = "bond";
  } else if (key == "bond-mode") {
    iface.BondMode = value;
  } else if (key == "bond-miimon") {
    iface.BondMiimon = OptionNumber(value);
  } else if (key == "bond-primary") {
    iface.BondPrimary = value;
  } else if (key == "pre-up") {
    route_hook(iface.PreUp);
  } else if (key == "up") {
    route_hook(iface.Up);
  } else if (key == "post-up") {
    route_hook(iface.PostUp);
  } else if (key == "pre-down") {
    iface.PreDown.push_back(value);
  } else if (key == "down") {
    iface.Down.push_back(value);
  } else if (key == "post-down") {
    iface.PostDown.push_back(value);
  } else {
    // Unknown options are kept so that WriteInetOptions can put them back.
    iface.Extra[key] = value;
  }
}

std::string RenderIfaceBlock(const NetIface& iface, bool with_auto, bool with_hotplug) {
  std::string text;
  WriteCommentLines(text, iface.Comment);
  if (with_auto) text += "auto " + iface.Name + "\n";
  if (with_hotplug) text += "allow-hotplug " + iface.Name + "\n";
  // The inet stanza is written even when the record has no inet method; "manual" then brings up no
  // address.
  const std::string method = iface.Method.empty() ? "manual" : iface.Method;
  // The name "lo" forces the loopback method, whatever the record says.
  if (method == "loopback" || iface.Name == "lo") {
    text += "iface " + iface.Name + " inet loopback\n";
  } else {
    text += "iface " + iface.Name + " inet " + method + "\n";
  }
  WriteInetOptions(text, iface);
  // Without a Method6 there is no inet6 stanza, and the IPv6 address fields are not written. Hooks
  // and remaining options already stand in the inet stanza.
  if (!iface.Method6.empty()) {
    text += "iface " + iface.Name + " inet6 " + iface.Method6 + "\n";
    WriteOption(text, "address", iface.Address6);
    WriteOption(text, "netmask", iface.Netmask6);
    WriteOption(text, "gateway", iface.Gateway6);
  }
  return text;
}

// Gathers options under the iface line they follow, then sorts what may differ in order without
// changing the result. Options before the first iface line, and lines of other kinds, are left
// out.
std::vector<std::string> StanzaMeaning(const std::vector<std::string_view>& lines) {
  struct Stanza {
    std::string head;
    std::vector<std::string> options;
    std::vector<std::pair<std::string, std::string>> hooks;
  };
  std::vector<Stanza> stanzas;
  for (std::string_view content : lines) {
    LineKind kind = Classify(content);
    if (kind == LineKind::kIface) {
      std::vector<std::string_view> words = corvatel::Fields(content);
      Stanza stanza;
      // Starts at word 2 to skip "iface" and the name: "iface eth0 inet static" gives "inet
      // static".
      for (size_t w = 2; w < words.size(); ++w) stanza.head += std::string(w > 2 ? " " : "") + std::string(words[w]);
      stanzas.push_back(std::move(stanza));
    } else if (kind == LineKind::kOption && !stanzas.empty()) {
      auto [key, value] = KeyAndValue(content);
      std::string canonical(CanonicalOptionKey(key));
      if (IsHook(canonical)) {
        stanzas.back().hooks.emplace_back(canonical, value);
      } else {
        stanzas.back().options.push_back(canonical + " " + std::string(value));
      }
    }
  }
  std::vector<std::string> meaning;
  for (Stanza& stanza : stanzas) {
    std::sort(stanza.options.begin(), stanza.options.end());
    // Must be a stable sort that compares keys alone: commands under one key run in order, so
    // swapping two of them has to show as a difference. "post-up b" before "up a" becomes "up b",
    // "up a" and stays in that order.
    std::stable_sort(stanza.hooks.begin(), stanza.hooks.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text = stanza.head;
    for (const std::string& option : stanza.options) text += "\n" + option;
    for (const auto& [key, value] : stanza.hooks) text += "\n" + key + " " + value;
    meaning.push_back(std::move(text));
  }
  // The order of the stanzas does not count, so inet before inet6 equals inet6 before inet.
  std::sort(meaning.begin(), meaning.end());
  return meaning;
}

}  // namespace corvatel::ifsyntax
