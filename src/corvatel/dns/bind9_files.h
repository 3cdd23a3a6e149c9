// The bind9 files the DNS server runs from, all under /etc/bind and all
// derived from `DnsConf`: the options file with the access list and the
// forwarders, the local zones file that declares the response-policy zones,
// and the static-record zone. The ad-block zone's text is built here too;
// adblock.h decides when it is written or removed.
//
// The *Text functions are pure; the writers replace each file whole
// (mode 0644, readable by named's own account) and log a failure rather
// than return it. Callers hold the DNS mutex.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "corvatel/dns/dns_conf.h"

namespace corvatel {

inline constexpr const char* kBindOptionsFile = "/etc/bind/named.conf.options";
inline constexpr const char* kBindLocalFile = "/etc/bind/named.conf.local";
inline constexpr const char* kStaticZoneFile = "/etc/bind/db.rpz.corvatel";
inline constexpr const char* kAdBlockZoneFile = "/etc/bind/db.rpz.adblock";
inline constexpr const char* kStaticZoneName = "rpz.corvatel";

// The longest owner name, relative to `zone`, that the DNS carries: a
// whole name is at most 255 octets on the wire (each label with its length
// octet, then the root's), and named refuses the whole zone over one longer.
size_t LongestNameIn(std::string_view zone);

// Ad-blocking is on and its zone file exists.
bool AdBlockZoneInUse(const DnsConf& conf);

std::string Bind9OptionsText(const DnsConf& conf, bool adblockInUse);
std::string Bind9LocalText(bool hasRecords, bool adblockInUse);
// The static records' zone; `now` is local time (the serial is its date).
std::string StaticZoneText(const std::vector<DnsRecord>& records, const std::tm& now);
// The ad-block zone of `domains`, which the caller has sorted; the serial is
// the local date and hour of `now`.
std::string AdBlockZoneText(const std::vector<std::string>& domains, const std::tm& now);

// Writes the options file, then WriteRPZZone: Ok, or the first file that
// could not be written (each is tried).
Result<void> WriteBind9Config(const DnsConf& conf);
// Writes the local zones file and writes or removes the static zone.
Result<void> WriteRPZZone(const DnsConf& conf);

// Replaces `path` with `text` for named; the error (logged) when it failed.
Result<void> WriteBindFile(const std::string& path, const std::string& text);
// The host's local time now.
std::tm LocalNow();

}  // namespace corvatel
