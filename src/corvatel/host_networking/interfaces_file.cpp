#include "corvatel/host_networking/interfaces_file.h"

#include <glob.h>

#include <algorithm>
#include <set>

#include "base/address.h"
#include "base/files.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "corvatel/host/host.h"

namespace corvatel {

namespace {

HostNetworkPaths& MutablePaths() {
  static HostNetworkPaths paths;
  return paths;
}

constexpr size_t kMaxLineBytes = 65535;

constexpr const char* kHeaderLine1 = "# This file describes the network interfaces available on your system";
constexpr const char* kHeaderLine2 = "# and how to activate them. For more information, see interfaces(5).";
constexpr const char* kManagedLine = "# Managed by CORVATEL \u2014 manual changes may be overwritten.";

// One line of the expanded file and the file it stands in ("" for the main
// file).
struct SourcedLine {
  std::string text;
  std::string file;
};

Result<std::vector<std::string>> ReadFileLines(const std::filesystem::path& path) {
  auto text = ReadWholeFile(path);
  if (!text) return text.error();
  std::vector<std::string> lines = SplitString(*text, '\n');
  if (!text->empty() && text->back() == '\n') lines.pop_back();
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLineBytes) return Error{"a line is longer than 65535 bytes"};
  }
  return lines;
}

std::vector<std::string> DirectoryFiles(const std::string& dir) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_directory(ec)) paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The main file's lines with every source and source-directory line replaced
// by the lines of the files it names; those lines are noted in `config`.
std::vector<SourcedLine> ExpandSources(const std::vector<std::string>& main_lines, InterfacesConfig& config) {
  std::vector<SourcedLine> lines;
  for (const std::string& line : main_lines) {
    std::string_view trimmed = TrimSpace(line);
    std::vector<std::string> files;
    if (trimmed.starts_with("source ")) {
      files = MatchingFiles(std::string(TrimSpace(trimmed.substr(7))));
    } else if (trimmed.starts_with("source-directory ")) {
      files = DirectoryFiles(std::string(TrimSpace(trimmed.substr(17))));
    } else {
      lines.push_back({line, ""});
      continue;
    }
    config.source_lines.emplace_back(trimmed);
    for (const std::string& file : files) {
      auto sourced = ReadFileLines(file);
      if (!sourced) continue;
      config.sourced_files.push_back(file);
      for (std::string& text : *sourced) lines.push_back({std::move(text), file});
    }
  }
  return lines;
}

bool IsManagedHeader(std::string_view line) {
  std::string_view trimmed = TrimSpace(line);
  return trimmed == kHeaderLine1 || trimmed == kHeaderLine2 || trimmed == kManagedLine ||
         trimmed.starts_with("# Managed by CORVATEL");
}

bool IsIndentedOption(std::string_view raw) { return raw.starts_with("\t") || raw.starts_with("    "); }

bool IsStanzaKeyword(std::string_view trimmed) {
  return trimmed.starts_with("auto ") || trimmed.starts_with("allow-hotplug ") || trimmed.starts_with("iface ");
}

std::string RightTrimmed(std::string_view line) {
  size_t end = line.find_last_not_of(" \t\r");
  return end == std::string_view::npos ? std::string() : std::string(line.substr(0, end + 1));
}

void AppendLine(std::string& text, std::string_view line) {
  if (!text.empty()) text += '\n';
  text += line;
}

void ParseIfaceOption(NetIface& iface, std::string_view trimmed, std::string_view family) {
  size_t blank = trimmed.find_first_of(" \t");
  if (blank == std::string_view::npos) return;
  const std::string key(trimmed.substr(0, blank));
  const std::string value(TrimSpace(trimmed.substr(blank)));
  const bool inet6 = family == "inet6";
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
    iface.Extra[key] = value;
  }
}

// One pass over the expanded lines.
class StanzaParser {
 public:
  explicit StanzaParser(InterfacesConfig& config) : config_(config) {}

  void Parse(const std::vector<SourcedLine>& lines) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0 && lines[i].file != lines[i - 1].file) EndFile(lines[i - 1].file);
      ParseLine(lines, i);
    }
    if (!lines.empty()) EndFile(lines.back().file);
    for (NetIface& iface : config_.interfaces) {
      if (iface.Type.empty()) iface.Type = DetectIfaceType(iface);
    }
  }

 private:
  void ParseLine(const std::vector<SourcedLine>& lines, size_t i) {
    const std::string raw = RightTrimmed(lines[i].text);
    const std::string_view trimmed = TrimSpace(raw);
    if (trimmed.starts_with("#")) {
      if (IsManagedHeader(trimmed)) return;
      // A comment inside a stanza belongs to that interface; one after its
      // last option line belongs to the next interface (or ends the file).
      if (open_ >= 0 && StanzaGoesOn(lines, i)) {
        AppendLine(config_.interfaces[open_].Comment, trimmed);
      } else {
        AppendLine(pending_, trimmed);
      }
      return;
    }
    if (trimmed.empty()) {
      if (!pending_.empty()) pending_ += '\n';
      return;
    }
    if (trimmed.starts_with("auto ") || trimmed.starts_with("allow-hotplug ")) {
      const bool is_auto = trimmed.starts_with("auto ");
      std::vector<std::string_view> words = corvatel::Fields(trimmed);
      for (size_t w = 1; w < words.size(); ++w) {
        NetIface& iface = config_.interfaces[FindOrAdd(words[w], lines[i].file)];
        (is_auto ? iface.Auto : iface.AllowHotplug) = true;
      }
      return;
    }
    if (trimmed.starts_with("iface ")) {
      std::vector<std::string_view> words = corvatel::Fields(trimmed);
      if (words.size() < 4) return;
      open_ = static_cast<int>(FindOrAdd(words[1], lines[i].file));
      NetIface& iface = config_.interfaces[open_];
      if (stanza_seen_.insert(iface.Name).second) iface.SourceFile = lines[i].file;
      family_ = std::string(words[2]);
      (family_ == "inet6" ? iface.Method6 : iface.Method) = std::string(words[3]);
      std::string_view comment = TrimSpace(pending_);
      if (!comment.empty()) AppendLine(iface.Comment, comment);
      pending_.clear();
      iface.Type = DetectIfaceType(iface);
      return;
    }
    if (open_ >= 0 && IsIndentedOption(raw)) {
      ParseIfaceOption(config_.interfaces[open_], trimmed, family_);
      return;
    }
    open_ = -1;
  }

  // Whether an option line of the open stanza follows the comment and blank
  // lines from `i` on, in the same file.
  static bool StanzaGoesOn(const std::vector<SourcedLine>& lines, size_t i) {
    for (size_t j = i; j < lines.size() && lines[j].file == lines[i].file; ++j) {
      const std::string raw = RightTrimmed(lines[j].text);
      std::string_view trimmed = TrimSpace(raw);
      if (trimmed.empty() || trimmed.starts_with("#")) continue;
      return IsIndentedOption(raw) && !IsStanzaKeyword(trimmed);
    }
    return false;
  }

  // A stanza does not run on into the next file; comments left pending at a
  // file's end stay at that file's end.
  void EndFile(const std::string& file) {
    std::string_view comment = TrimSpace(pending_);
    if (!comment.empty()) AppendLine(config_.trailing_comments[file], comment);
    pending_.clear();
    open_ = -1;
  }

  size_t FindOrAdd(std::string_view name, const std::string& file) {
    for (size_t k = 0; k < config_.interfaces.size(); ++k) {
      if (config_.interfaces[k].Name == name) return k;
    }
    NetIface iface;
    iface.Name = std::string(name);
    iface.SourceFile = file;
    config_.interfaces.push_back(std::move(iface));
    return config_.interfaces.size() - 1;
  }

  InterfacesConfig& config_;
  int open_ = -1;
  std::string family_;
  std::string pending_;
  std::set<std::string> stanza_seen_;
};

void WriteCommentLines(std::string& text, std::string_view comment) {
  for (const std::string& line : SplitString(comment, '\n')) {
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) continue;
    if (!trimmed.starts_with("#")) text += "# ";
    text += trimmed;
    text += '\n';
  }
}

void WriteOption(std::string& text, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  text += '\t';
  text += key;
  text += ' ';
  text += value;
  text += '\n';
}

void WriteNumberOption(std::string& text, std::string_view key, int64_t value) {
  if (value > 0) WriteOption(text, key, std::to_string(value));
}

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
  for (const auto& [key, value] : iface.Extra) WriteOption(text, key, value);
  const std::pair<const char*, const std::vector<std::string>*> hooks[] = {
      {"pre-up", &iface.PreUp},     {"up", &iface.Up},     {"post-up", &iface.PostUp},
      {"pre-down", &iface.PreDown}, {"down", &iface.Down}, {"post-down", &iface.PostDown},
  };
  for (const auto& [key, commands] : hooks) {
    for (const std::string& command : *commands) WriteOption(text, key, command);
  }
  for (const NetRoute& route : iface.Routes) {
    if (!RouteHeldByHooks(iface, route)) WriteOption(text, "up", BuildRouteCmd(route));
  }
}

void WriteBlock(std::string& text, const NetIface& iface) {
  WriteCommentLines(text, iface.Comment);
  if (iface.Auto) text += "auto " + iface.Name + "\n";
  if (iface.AllowHotplug) text += "allow-hotplug " + iface.Name + "\n";
  const std::string method = iface.Method.empty() ? "manual" : iface.Method;
  if (method == "loopback" || iface.Name == "lo") {
    text += "iface " + iface.Name + " inet loopback\n";
  } else {
    text += "iface " + iface.Name + " inet " + method + "\n";
  }
  WriteInetOptions(text, iface);
  if (!iface.Method6.empty()) {
    text += "iface " + iface.Name + " inet6 " + iface.Method6 + "\n";
    WriteOption(text, "address", iface.Address6);
    WriteOption(text, "netmask", iface.Netmask6);
    WriteOption(text, "gateway", iface.Gateway6);
  }
  text += '\n';
}

// A sourced file as it stands now, read and rendered as the writer would:
// equal to the new rendering when none of its interfaces changed.
std::optional<std::string> RenderCurrent(const std::string& file) {
  auto lines = ReadFileLines(file);
  if (!lines) return std::nullopt;
  InterfacesConfig current;
  std::vector<SourcedLine> sourced;
  for (std::string& text : *lines) sourced.push_back({std::move(text), file});
  StanzaParser(current).Parse(sourced);
  return RenderInterfacesFile(current, file);
}

}  // namespace

const HostNetworkPaths& NetPaths() { return MutablePaths(); }

void SetHostNetworkPaths(const HostNetworkPaths& paths) { MutablePaths() = paths; }

Result<InterfacesConfig> ReadInterfacesConfig() {
  const std::filesystem::path& path = NetPaths().interfaces;
  auto main_lines = ReadFileLines(path);
  if (!main_lines) return Error{"cannot read " + path.string() + ": " + main_lines.error().message};
  InterfacesConfig config;
  std::vector<SourcedLine> lines = ExpandSources(*main_lines, config);
  StanzaParser(config).Parse(lines);
  return config;
}

Result<std::vector<NetIface>> ParseInterfacesFile() {
  auto config = ReadInterfacesConfig();
  if (!config) return config.error();
  return std::move(config->interfaces);
}

std::string RenderInterfacesFile(const InterfacesConfig& config, const std::string& file) {
  std::string text;
  if (file.empty()) {
    text = std::string(kHeaderLine1) + "\n" + kHeaderLine2 + "\n" + kManagedLine + "\n\n";
    for (const std::string& line : config.source_lines) text += line + "\n";
    if (!config.source_lines.empty()) text += "\n";
  }
  for (const NetIface& iface : config.interfaces) {
    if (iface.SourceFile == file) WriteBlock(text, iface);
  }
  auto trailing = config.trailing_comments.find(file);
  if (trailing != config.trailing_comments.end()) WriteCommentLines(text, trailing->second);
  return text;
}

Result<void> WriteInterfacesConfig(const InterfacesConfig& config) {
  auto written = WriteFileAtomically(NetPaths().interfaces, RenderInterfacesFile(config, ""), kModePublic);
  if (!written) return written;
  std::set<std::string> files(config.sourced_files.begin(), config.sourced_files.end());
  for (const NetIface& iface : config.interfaces) {
    if (!iface.SourceFile.empty()) files.insert(iface.SourceFile);
  }
  for (const std::string& file : files) {
    std::string text = RenderInterfacesFile(config, file);
    if (RenderCurrent(file) == text) continue;
    written = WriteFileAtomically(file, text, kModePublic);
    if (!written) return written;
  }
  return {};
}

std::vector<std::string> MatchingFiles(const std::string& pattern) {
  std::vector<std::string> paths;
  glob_t found{};
  if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool IsUbuntu() {
  auto text = ReadWholeFile(NetPaths().os_release);
  return text && Contains(AsciiLower(*text), "ubuntu");
}

bool UseNetplan() {
  if (!IsUbuntu() || !Host().runner().LookPath("netplan")) return false;
  const std::string dir = NetPaths().netplan_dir.string();
  return !MatchingFiles(dir + "/*.yaml").empty() || !MatchingFiles(dir + "/*.yml").empty();
}

}  // namespace corvatel
