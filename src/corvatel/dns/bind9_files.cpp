#include "corvatel/dns/bind9_files.h"

#include <filesystem>

#include "base/files.h"
#include "base/record_file.h"
#include "config/log.h"

namespace corvatel {

namespace {

// The responsible mailbox of both zones' start of authority, root@localhost
// in zone-file form.
constexpr const char* kZoneMailbox = "root.localhost.";

std::string Formatted(const char* format, const std::tm& time) {
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, format, &time));
}

std::string SoaLines(const std::string& serial, const char* retry, const char* expire, const char* minimum) {
  std::string text = "@  IN  SOA  localhost. " + std::string(kZoneMailbox) + " (\n";
  text += "             " + serial + "  ; Serial\n";
  text += "             3600        ; Refresh\n";
  text += retry;
  text += expire;
  text += minimum;
  text += "@  IN  NS   localhost.\n";
  return text;
}

}  // namespace

bool AdBlockZoneInUse(const DnsConf& conf) { return conf.AdBlockEnabled && FileExists(kAdBlockZoneFile); }

std::string Bind9OptionsText(const DnsConf& conf, bool adblockInUse) {
  std::string text = "acl \"corvatel\" {\n";
  for (const auto& member : conf.Acl) text += "\t" + member + ";\n";
  text += "};\n\n";
  text += "options {\n";
  text += "\tdirectory \"/var/cache/bind\";\n";
  text += "\trecursion yes;\n";
  text += "\tallow-query { corvatel; };\n";
  text += "\tallow-query-cache { corvatel; };\n";
  text += "\tallow-recursion { corvatel; };\n";
  text += "\tallow-transfer { none; };\n";
  text += "\tforward only;\n";
  text += "\tdnssec-validation auto;\n";
  text += "\tmax-cache-ttl " + conf.MaxCacheTtl + ";\n";
  text += "\tforwarders {\n";
  text += "\t\t" + conf.Forwarders1 + ";\n";
  if (!conf.Forwarders2.empty()) text += "\t\t" + conf.Forwarders2 + ";\n";
  text += "\t};\n";
  // The static zone comes first: a static record wins over an ad-block
  // entry for the same name.
  if (!conf.StaticRecords.empty() || adblockInUse) {
    text += "\tresponse-policy {\n";
    if (!conf.StaticRecords.empty()) text += std::string("\t\tzone \"") + kStaticZoneName + "\";\n";
    if (adblockInUse) text += "\t\tzone \"rpz.adblock\";\n";
    text += "\t};\n";
  }
  text += "};\n";
  return text;
}

std::string Bind9LocalText(bool hasRecords, bool adblockInUse) {
  if (!hasRecords && !adblockInUse) return "// Managed by CORVATEL - no DNS records configured\n";
  std::string text = "// Managed by CORVATEL - do not edit manually\n";
  auto zone = [&text](const char* name, const char* file) {
    text += "zone \"" + std::string(name) + "\" {\n\ttype master;\n\tfile \"" + file + "\";\n};\n";
  };
  if (hasRecords) zone(kStaticZoneName, kStaticZoneFile);
  if (adblockInUse) zone("rpz.adblock", kAdBlockZoneFile);
  return text;
}

size_t LongestNameIn(std::string_view zone) {
  constexpr size_t kMaxWireName = 255;
  // "name.zone" written out is the wire form but for its first length
  // octet and the root's.
  return kMaxWireName - 2 - zone.size() - 1;
}

// The names carry no final dot: each lies under the zone's own name, which
// is how a response-policy zone names the domain it overrides.
std::string StaticZoneText(const std::vector<DnsRecord>& records, const std::tm& now) {
  std::string text = "$TTL 300\n";
  text += SoaLines(Formatted("%Y%m%d", now) + "01", "             900         ; Retry\n",
                   "             604800      ; Expire\n", "             300 )       ; Minimum TTL\n");
  for (const auto& record : records) {
    // A stored record from before the name check (an older archive, a file
    // edited by hand) stays stored and shown, but a name that is no host
    // name would be a policy trigger or a directive here.
    if (!IsHostName(record.Name) || record.Name.size() > LongestNameIn(kStaticZoneName)) {
      LogERROR("DNS: a static record of type " + record.Type +
               " has a name that is no host name or too long for the zone; not written");
      continue;
    }
    text += record.Name + "  IN  " + record.Type + "  " + record.Value + "\n";
  }
  return text;
}

// A CNAME to the root answers the name as non-existent.
std::string AdBlockZoneText(const std::vector<std::string>& domains, const std::tm& now) {
  std::string text = "$TTL 60\n";
  text += SoaLines(Formatted("%Y%m%d%H", now), "             600         ; Retry\n",
                   "             86400       ; Expire\n", "             60 )        ; Minimum TTL\n");
  text += "\n";
  // An owner name is the zone's own syntax: only a host name is written,
  // never a directive, a comment or a record of another type.
  for (const auto& domain : domains) {
    if (IsHostName(domain)) text += domain + "  CNAME  .\n";
  }
  return text;
}

Result<void> WriteBind9Config(const DnsConf& conf) {
  Result<void> options = WriteBindFile(kBindOptionsFile, Bind9OptionsText(conf, AdBlockZoneInUse(conf)));
  Result<void> zones = WriteRPZZone(conf);
  return options ? zones : options;
}

Result<void> WriteRPZZone(const DnsConf& conf) {
  const bool hasRecords = !conf.StaticRecords.empty();
  Result<void> local = WriteBindFile(kBindLocalFile, Bind9LocalText(hasRecords, AdBlockZoneInUse(conf)));
  Result<void> zone = Ok();
  if (hasRecords) {
    zone = WriteBindFile(kStaticZoneFile, StaticZoneText(conf.StaticRecords, LocalNow()));
  } else {
    std::error_code ignored;
    std::filesystem::remove(kStaticZoneFile, ignored);
  }
  return local ? zone : local;
}

// Replaced whole, never truncated in place: named may load a file at any
// moment, and a half-written zone would take every record of it away.
Result<void> WriteBindFile(const std::string& path, const std::string& text) {
  if (auto written = WriteFileAtomically(path, text, kModePublic); !written) {
    LogERROR("DNS: cannot write " + path + ": " + written.error().message);
    return Error{"cannot write " + path + ": " + written.error().message};
  }
  return Ok();
}

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

}  // namespace corvatel
