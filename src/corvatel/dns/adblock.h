// Ad-blocking for the VPN clients: source lists downloaded over HTTP(S),
// each kept as a cache file of its domains under DataDir + "dns/adblock/",
// joined into one set, the whitelisted domains (with their subdomains)
// taken out, and written as the response-policy zone "rpz.adblock", in
// which every listed name answers as non-existent. The switch, lists,
// whitelist and counters are fields of `DnsConf` (dns_conf.h).
//
// The operations on a `DnsConf` run under the DNS mutex like every other
// change of `DNS`. An update is the exception: it holds the updater's own
// lock (one update at a time) for the whole run and takes the DNS mutex
// only to copy the lists before its downloads and to store the outcome
// after them. Lock order: the updater's lock, then the DNS mutex.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "corvatel/dns/dns_conf.h"

namespace corvatel {

// The four built-in lists; a list is built in exactly when its URL is one
// of theirs.
const std::vector<AdBlockList>& defaultAdBlockLists();

// DataDir + "dns/adblock/" + AdBlockCacheFileName(name).
std::string adblockCacheFile(const std::string& name);
// The list's name with ASCII letters, digits and "-" kept, "_" written
// "__" and every other byte "_" and two hexadecimal digits, then ".txt":
// distinct names never share a cache file.
std::string AdBlockCacheFileName(std::string_view name);

// Steps of DnsConf::Read: the built-in lists merged in and flagged; every
// list's count taken from its cache file.
void ensureBuiltinLists(DnsConf& conf);
void adblockCountFromCache(DnsConf& conf);

// The distinct domains of `lists` without the whitelisted entries (trimmed,
// lower case) and their subdomains.
std::unordered_set<std::string> JoinAdBlockDomains(const std::vector<std::vector<std::string>>& lists,
                                                   const std::vector<std::string>& whitelist);

// Writes the zone of `domains` while the switch is on and the set is not
// empty; removes it otherwise.
void writeAdBlockRPZ(const DnsConf& conf, const std::unordered_set<std::string>& domains);

// Ad-blocking off, the total 0, the zone removed; stored and committed.
Outcome AdBlockDisable(DnsConf& conf);
Outcome AdBlockAddList(DnsConf& conf, AdBlockList list);
// The checks of AdBlockAddList against the lists of `conf`, with `list`
// trimmed and made no built-in one: done, or the first refusal.
Outcome CheckNewAdBlockList(const DnsConf& conf, AdBlockList& list);
Outcome AdBlockDeleteList(DnsConf& conf, const std::string& name);
Outcome AdBlockAddWhitelist(DnsConf& conf, std::string domain);
// The checks of AdBlockAddWhitelist against the whitelist of `conf`, with
// `domain` trimmed and in lower case: done, or the first refusal.
Outcome CheckNewWhitelistDomain(const DnsConf& conf, std::string& domain);
Outcome AdBlockDeleteWhitelist(DnsConf& conf, const std::string& domain);

// Downloads the enabled lists of `DNS`, rebuilds the zone and commits.
// Takes the locks itself (see above); always "success".
std::string AdBlockUpdate();

// Starts, once per process, the task that runs an update now when
// ad-blocking is on and then every 24 hours.
void AdBlockAutoUpdateStart();

// --- What the API calls (under the DNS mutex, as dns_conf.h says) ---

// The body of an ad-block edit: the switch (off when absent) and, when
// given, the enabled flags of lists by name.
struct AdBlockListSwitch {
  std::string Name;
  bool Enabled = false;

  static const RecordFields<AdBlockListSwitch>& Fields();
};
struct AdBlockEditRequest {
  bool AdBlockEnabled = false;
  std::optional<std::vector<AdBlockListSwitch>> AdBlockLists;

  static const RecordFields<AdBlockEditRequest>& Fields();
};

// The ad-block part of a record, as the API answers it.
struct AdBlockView {
  bool AdBlockEnabled = false;
  std::vector<AdBlockList> AdBlockLists;
  std::vector<std::string> AdBlockWhitelist;
  std::string AdBlockLastUpdate;
  int64_t AdBlockTotalCount = 0;

  static const RecordFields<AdBlockView>& Fields();
  static AdBlockView Of(const DnsConf& conf);
};

DnsChangeAnswer DnsAdBlockEdit(const AdBlockEditRequest& request);
// Refused with "Ad blocking is not enabled" while the switch is off.
DnsChangeAnswer DnsAdBlockUpdateNow();
Outcome DnsAdBlockListAdd(const AdBlockList& list);
Outcome DnsAdBlockListDelete(const std::string& name);
Outcome DnsAdBlockWhitelistAdd(const std::string& domain);
Outcome DnsAdBlockWhitelistDelete(const std::string& domain);

}  // namespace corvatel
