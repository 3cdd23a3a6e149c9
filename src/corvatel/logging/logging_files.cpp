#include "corvatel/logging/logging_files.h"

#include <grp.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <vector>

#include "base/address.h"
#include "base/record_file.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

namespace {

// One optional field of the LOG line: its switch, name, how its value is
// found in the line and what is cut off the match.
struct OptionalField {
  bool TrafficLoggingConfig::*on;
  const char* name;
  const char* regex;
  const char* cut;
  const char* comment;
};

// In the order both templates and the rule block list them. IN starts
// with a blank so that it cannot match the end of "PHYSIN=" or the like.
constexpr OptionalField kOptionalFields[] = {
    {&TrafficLoggingConfig::InterfaceIN, "IN", " IN=[^ ]+", " IN=", "# Interface IN"},
    {&TrafficLoggingConfig::InterfaceOUT, "OUT", "OUT=[^ ]+", "OUT=", "# Interface OUT"},
    {&TrafficLoggingConfig::LEN, "LEN", "LEN=[^ ]+", "LEN=", "# Packet length"},
    {&TrafficLoggingConfig::MARK, "MARK", "MARK=[^ ]+", "MARK=", "# Firewall mark"},
    {&TrafficLoggingConfig::TOS, "TOS", "TOS=[^ ]+", "TOS=", "# Type of service"},
};

constexpr const char* kStandardFields[] = {"PROTO", "SRC", "SPT", "DST", "DPT"};

// A double-quoted string of rsyslog's configuration language.
std::string RainerQuoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// A basic string of TOML: backslash, double quote and every control
// character escaped, so that no value ends its string.
std::string TomlQuoted(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (unsigned char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += "\\u00";
          out += kHex[ch >> 4];
          out += kHex[ch & 0xf];
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

std::string ExtractStatement(std::string_view name, std::string_view regex, std::string_view cut) {
  return "\tset $." + std::string(name) + " = replace(re_extract($msg, '" + std::string(regex) +
         "', 0, '-', 0), '" + std::string(cut) + "', '');\n";
}

std::string SyslogTemplate(const TrafficLoggingConfig& cfg) {
  std::string text =
      "%$.kernel_time% TIMEGENERATED=%$year%-%$month%-%$day% %timegenerated:12:19:date-rfc3339% "
      "DIR=%$.DIR% PUBLIC=%$.PUBLIC% NETWORK=%$.NETWORK% SRC=%$.SRC% SPT=%$.SPT% DST=%$.DST% "
      "DPT=%$.DPT% PROTO=%$.PROTO%";
  for (const OptionalField& f : kOptionalFields) {
    if (cfg.*f.on) text += " " + std::string(f.name) + "=%$." + f.name + "%";
  }
  return text + "\\n";
}

std::string InfluxTemplate(const TrafficLoggingConfig& cfg) {
  std::string text =
      "traffic,PUBLIC=%$.PUBLIC%,NETWORK=%$.NETWORK%,DIR=%$.DIR%,SRC=%$.SRC%,DST=%$.DST%,"
      "PROTO=%$.PROTO%,SPT=%$.SPT%,DPT=%$.DPT%";
  for (const OptionalField& f : kOptionalFields) {
    if (cfg.*f.on) text += "," + std::string(f.name) + "=%$." + f.name + "%";
  }
  return text + " count=1i %timegenerated:::date-unixtimestamp%000000000\\n";
}

std::string ForwardAction(std::string_view target, int64_t port, std::string_view tmpl) {
  return "\taction(type=\"omfwd\" target=" + RainerQuoted(target) + " port=\"" + std::to_string(port) +
         "\" protocol=\"udp\" template=\"" + std::string(tmpl) + "\")\n";
}

// Only names and addresses that cannot leave a Starlark string (nor the
// TOML literal string around the source) go into the map.
bool StarlarkPlain(std::string_view text) {
  for (unsigned char ch : text) {
    if (!std::isalnum(ch) && ch != '-' && ch != '_' && ch != '.' && ch != '@') return false;
  }
  return !text.empty();
}

// The group of the account telegraf runs under; root's when there is none.
gid_t TelegrafGroup() {
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(4096);
  if (getgrnam_r("telegraf", &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_gid;
  }
  return 0;
}

// Whether a file was there to remove.
bool RemoveQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::remove(path, ignored);
}

}  // namespace

std::string SyslogRuleText(const TrafficLoggingConfig& cfg) {
  std::string text = "# CORVATEL iptables traffic logging\n# Auto-generated \u2014 do not edit manually\n\n";
  if (cfg.EnabledRemoteSyslog) {
    text += "template(name=\"syslog\" type=\"string\" string=\"" + SyslogTemplate(cfg) + "\")\n";
  }
  if (cfg.EnabledInfluxDB) {
    text += "template(name=\"influxdb\" type=\"string\" string=\"" + InfluxTemplate(cfg) + "\")\n";
  }
  text += "\nif ($msg contains \"P=\") then {\n";
  text += "\t# Prevent telegraf feedback loop\n";
  text += "\tif ($msg contains \"[inputs.socket_listener]\") then stop\n";
  text += "\tset $.kernel_time = re_extract($msg, '\\\\[[0-9.]+ ', 0, ' ', 0);\n";
  text += "\t# CORVATEL log-prefix fields\n";
  text += ExtractStatement("PUBLIC", "P=[^, ]+", "P=");
  text += ExtractStatement("NETWORK", ",N=[^ ]+", ",N=");
  // The LOG rules of outgoing connections log at level 4, incoming at 5.
  text += "\tif ($syslogseverity == 5) then {\n\t\tset $.DIR = \"IN\";\n\t} else {\n\t\tset $.DIR = \"OUT\";\n\t}\n";
  text += "\t# Standard iptables fields\n";
  for (const char* name : kStandardFields) {
    text += ExtractStatement(name, std::string(name) + "=[^ ]+", std::string(name) + "=");
  }
  for (const OptionalField& f : kOptionalFields) {
    if (!(cfg.*f.on)) continue;
    text += "\t" + std::string(f.comment) + "\n" + ExtractStatement(f.name, f.regex, f.cut);
  }
  if (cfg.EnabledRemoteSyslog) {
    text += "\t# Remote syslog output\n" +
            ForwardAction(cfg.RemoteSyslogServer, cfg.RemoteSyslogServerPort == 0 ? 514 : cfg.RemoteSyslogServerPort,
                          "syslog");
  }
  if (cfg.EnabledInfluxDB) {
    text += "\t# InfluxDB output via telegraf\n" + ForwardAction("127.0.0.1", 8094, "influxdb");
  }
  text += "\tstop\n}\n";
  return text;
}

std::string TelegrafConfText(const TrafficLoggingConfig& cfg, const TelegrafHost& host) {
  std::string text = "# CORVATEL Telegraf Configuration\n# Auto-generated \u2014 do not edit manually\n\n";
  text += "[global_tags]\n\n";
  text += "[agent]\n";
  text += "  interval = \"10s\"\n  round_interval = true\n  metric_batch_size = 10000\n";
  text += "  metric_buffer_limit = 100000\n  collection_jitter = \"5s\"\n  flush_interval = \"10s\"\n";
  text += "  flush_jitter = \"5s\"\n  precision = \"\"\n";
  text += "  hostname = " + TomlQuoted(host.Hostname) + "\n  omit_hostname = false\n\n";
  text += "[[outputs.influxdb_v2]]\n";
  text += "  urls = [" + TomlQuoted(cfg.InfluxDBUrl) + "]\n";
  text += "  token = " + TomlQuoted(cfg.InfluxDBToken) + "\n";
  text += "  organization = " + TomlQuoted(cfg.InfluxDBOrganization) + "\n";
  text += "  bucket = " + TomlQuoted(cfg.InfluxDBBucket) + "\n";
  text += "  timeout = \"5s\"\n\n";
  text += "[[inputs.socket_listener]]\n  service_address = \"udp://127.0.0.1:8094\"\n  data_format = \"influx\"\n\n";
  if (cfg.EnabledMetrics) {
    text += "[[inputs.http]]\n";
    text += "  urls = [" + TomlQuoted("http://127.0.0.1:" + host.WebPort + "/metrics") + "]\n";
    text += "  data_format = \"influx\"\n  interval = \"30s\"\n  timeout = \"10s\"\n\n";
  }
  text += "[[processors.starlark]]\n  namepass = [\"traffic\"]\n  source = '''\n";
  text += host.IpMap + "\n";
  text +=
      "def apply(metric):\n"
      "    src = metric.tags.get(\"SRC\", \"\")\n"
      "    dst = metric.tags.get(\"DST\", \"\")\n"
      "    if src in ip_map:\n"
      "        metric.tags[\"CLIENT\"] = ip_map[src]\n"
      "    elif dst in ip_map:\n"
      "        metric.tags[\"CLIENT\"] = ip_map[dst]\n"
      "    return metric\n"
      "'''\n";
  return text;
}

std::optional<std::string> PatchedRateLimit(std::string_view rsyslog_conf) {
  static constexpr std::string_view kModule = "module(load=\"imuxsock\")";
  if (rsyslog_conf.find("SysSock.RateLimit.Interval") != std::string_view::npos) return std::nullopt;
  size_t at = rsyslog_conf.find(kModule);
  if (at == std::string_view::npos) return std::nullopt;
  std::string patched(rsyslog_conf);
  patched.replace(at, kModule.size(),
                  "module(load=\"imuxsock\" SysSock.RateLimit.Interval=\"0\" SysSock.RateLimit.Burst=\"0\")");
  return patched;
}

std::string BuildIPMapStarlark() {
  std::vector<std::string> pairs;
  SNetworks.WithNetworks([&](const std::map<std::string, Network>& networks) {
    for (const auto& [name, nw] : networks) {
      for (const auto& [clientName, client] : nw.Clients) {
        if (client.IPv4.empty()) continue;
        if (!client.IPv4.Is4() || !StarlarkPlain(client.Name.Text())) continue;
        pairs.push_back("\"" + client.IPv4.Text() + "\": \"" + client.Name.Text() + "\"");
      }
    }
  });
  std::string text = "ip_map = {";
  for (size_t i = 0; i < pairs.size(); ++i) text += (i == 0 ? "" : ", ") + pairs[i];
  return text + "}";
}

bool CreateSyslogConfig(const TrafficLoggingConfig& cfg) {
  const bool removedOld = RemoveQuietly(kRsyslogOldRateLimitFile);
  const bool removed = RemoveQuietly(kRsyslogRuleFile);
  if (!cfg.Enabled) return removedOld || removed;
  if (auto conf = ReadWholeFile(kRsyslogConf)) {
    if (auto patched = PatchedRateLimit(*conf)) (void)WriteFileAtomically(kRsyslogConf, *patched, kModePublic);
  }
  if (auto written = WriteFileAtomically(kRsyslogRuleFile, SyslogRuleText(cfg), kModePublic); !written) {
    LogERROR("Traffic logging: could not write " + std::string(kRsyslogRuleFile) + ": " + written.error().message);
  }
  return true;
}

void CreateTelegrafConfig(const TrafficLoggingConfig& cfg) {
  RemoveQuietly(kTelegrafConf);
  if (!cfg.Enabled) return;
  const TelegrafHost host{Config.Domain, Config.WebPort, BuildIPMapStarlark()};
  // Readable by root and telegraf's group only from the moment it exists:
  // it holds the InfluxDB token.
  if (auto written = WriteFileAtomically(kTelegrafConf, TelegrafConfText(cfg, host), 0640); !written) {
    LogERROR("Traffic logging: could not write " + std::string(kTelegrafConf) + ": " + written.error().message);
    return;
  }
  if (::chown(kTelegrafConf, 0, TelegrafGroup()) != 0) {
    LogERROR("Traffic logging: could not give " + std::string(kTelegrafConf) + " to telegraf's group");
  }
}

}  // namespace corvatel
