/*
 * Keeps three things in step: the ad-block fields of the DNS record, a cache file of domains for
 * each downloaded list, and the zone file built from those caches. Edits change a copy of the
 * record, save it, and only then let it replace the original, so a failed save leaves memory and
 * file agreeing. Edits of lists and whitelist do not rebuild the zone; AdBlockUpdate does, from a
 * snapshot of the record, and a background task repeats it. The functions starting with "Dns" are
 * the entry points that lock and reread `DNS` before they hand over to the steps.
 */
#include "corvatel/dns/adblock.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/record_file.h"
#include "base/task_group.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/dns/adblock_download.h"
#include "corvatel/dns/bind9_files.h"

namespace corvatel {

namespace {

// The refusals in CheckNewAdBlockList spell out both limits as text, so a change here must be made
// there too.
constexpr size_t kMaxListName = 64;
constexpr size_t kMaxListURL = 2048;
constexpr std::chrono::hours kUpdatePeriod{24};

std::mutex& AdBlockMutex() {
  static std::mutex mu;
  return mu;
}

// The parts are joined without a separator, so `Config.DataDir` must end in a slash.
std::string AdBlockCacheDir() { return Config.DataDir + "dns/adblock/"; }

std::string LocalTimestamp() {
  const std::tm now = LocalNow();
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &now));
}

void LogDropped(const std::string& name, const ParsedAdBlockList& parsed) {
  for (const auto& line : parsed.dropped) {
    LogWARN("AdBlock: " + name + ": dropped a line that is no host name: " + PrintableLine(line));
  }
  // `dropped` may hold fewer lines than `droppedCount` tells: with 10 kept of 25, the log names
  // those 10 and adds "15 more lines dropped". The comparison keeps the unsigned subtraction from
  // wrapping.
  if (parsed.droppedCount > parsed.dropped.size()) {
    LogWARN("AdBlock: " + name + ": " + std::to_string(parsed.droppedCount - parsed.dropped.size()) +
            " more lines dropped");
  }
}

struct DownloadPlan {
  std::vector<AdBlockList> lists;  // the enabled ones, in stored order
  std::vector<std::string> whitelist;
};

// Copies by value, so that the slow downloads need no lock and later edits cannot disturb them.
// The record is taken from memory as it is; the callers of AdBlockUpdate here have just refreshed
// it through AdBlockSwitchOn.
DownloadPlan PlanFromLive() {
  std::lock_guard lock(DnsMutex());
  DownloadPlan plan;
  for (const auto& list : DNS.AdBlockLists) {
    if (list.Enabled) plan.lists.push_back(list);
  }
  plan.whitelist = DNS.AdBlockWhitelist;
  return plan;
}

// The domains of a cache file (none when it cannot be read). The panel
// writes it, but a restore or a hand may have put anything there: its lines
// pass the parser of a download, so that only host names reach the zone.
std::vector<std::string> CachedDomains(const std::string& name) {
  auto text = ReadWholeFile(adblockCacheFile(name));
  if (!text) return {};
  Result<ParsedAdBlockList> parsed = ParseAdBlockList(*text);
  if (!parsed) {
    LogWARN("AdBlock: " + name + ": cache not read: " + parsed.error().message);
    return {};
  }
  LogDropped(name, *parsed);
  return std::move(parsed->domains);
}

// Downloads every list of the plan into its cache file; the counts of the
// lists that arrived, by name.
std::map<std::string, int64_t> DownloadAll(const DownloadPlan& plan) {
  std::map<std::string, int64_t> counts;
  for (const auto& list : plan.lists) {
    LogINFO("AdBlock: downloading " + list.Name);
    Result<ParsedAdBlockList> parsed = AdBlockDownloadList(list.URL);
    // A failed list gets no entry in `counts`, so its stored count stays, and its cache file is
    // left alone, so its earlier domains still go into the zone.
    if (!parsed) {
      LogERROR("AdBlock: failed to download " + list.Name + ": " + parsed.error().message);
      continue;
    }
    LogDropped(list.Name, *parsed);
    std::string text;
    for (const auto& domain : parsed->domains) {
      if (!text.empty()) text += '\n';
      text += domain;
    }
    // A cache file that cannot be written keeps its former domains; the
    // count still tells what arrived.
    (void)WriteFileAtomically(adblockCacheFile(list.Name), text, kModePublic);
    counts[list.Name] = static_cast<int64_t>(parsed->domains.size());
    LogINFO("AdBlock: " + list.Name + " \u2014 " + std::to_string(parsed->domains.size()) + " domains");
  }
  return counts;
}

bool AdBlockSwitchOn() {
  std::lock_guard lock(DnsMutex());
  // A settings file that cannot be read says nothing of the switch; the
  // zone named serves stays as it is.
  return DNS.Read() && DNS.AdBlockEnabled;
}

// `change` made on a copy of `conf`, which takes the copy's place once its
// file is written; could not save, with `conf` as it was, otherwise.
template <class F>
Outcome StoreChanged(DnsConf& conf, F&& change) {
  DnsConf next = conf;
  change(next);
  if (Outcome saved = next.Save(); !saved.IsDone()) return saved;
  conf = std::move(next);
  return Outcome::Done();
}

}  // namespace

// The URL is a list's identity. When one is changed here, the stored row with the old URL loses
// its built-in flag and the new row is added beside it.
const std::vector<AdBlockList>& defaultAdBlockLists() {
  static const std::vector<AdBlockList> lists = {
      {"StevenBlack Unified", "https://raw.githubusercontent.com/StevenBlack/hosts/master/hosts", true, true, 0},
      {"HaGeZi Light", "https://raw.githubusercontent.com/hagezi/dns-blocklists/main/wildcard/light.txt", true,
       true, 0},
      {"Peter Lowe Ad Servers",
       "https://pgl.yoyo.org/adservers/serverlist.php?hostformat=nohtml&showintro=0&mimetype=plaintext", false, true,
       0},
      {"HaGeZi Pro", "https://raw.githubusercontent.com/hagezi/dns-blocklists/main/wildcard/pro.txt", false, true, 0},
  };
  return lists;
}

// "My List_1" becomes "My_20List__1.txt". A "/" turns into "_2f", so a name cannot reach into
// another folder. A byte grows to three at most: a name of 64 bytes gives 64 * 3 + 4 = 196, below
// the usual limit of 255 for a file name. The loop takes unsigned bytes because a negative `c >>
// 4` would index before `kHex`.
std::string AdBlockCacheFileName(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string file;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      file += static_cast<char>(c);
    } else if (c == '_') {
      file += "__";
    } else {
      file += '_';
      file += kHex[c >> 4];
      file += kHex[c & 0xf];
    }
  }
  return file + ".txt";
}

std::string adblockCacheFile(const std::string& name) { return AdBlockCacheDir() + AdBlockCacheFileName(name); }

void ensureBuiltinLists(DnsConf& conf) {
  const auto& builtins = defaultAdBlockLists();
  for (const auto& row : builtins) {
    bool stored = std::any_of(conf.AdBlockLists.begin(), conf.AdBlockLists.end(),
                              [&](const AdBlockList& list) { return list.URL == row.URL; });
    if (!stored) conf.AdBlockLists.push_back(row);
  }
  // The flag is worked out anew for every row, so what the settings file says of it has no effect.
  for (auto& list : conf.AdBlockLists) {
    list.Builtin = std::any_of(builtins.begin(), builtins.end(),
                               [&](const AdBlockList& row) { return row.URL == list.URL; });
  }
}

// Reads and parses the cache of every list, disabled ones included, so its cost grows with their
// size. A list without a readable cache counts 0.
void adblockCountFromCache(DnsConf& conf) {
  for (auto& list : conf.AdBlockLists) list.Count = static_cast<int64_t>(CachedDomains(list.Name).size());
}

std::unordered_set<std::string> JoinAdBlockDomains(const std::vector<std::vector<std::string>>& lists,
                                                   const std::vector<std::string>& whitelist) {
  std::unordered_set<std::string> domains;
  for (const auto& list : lists) domains.insert(list.begin(), list.end());
  for (const auto& entry : whitelist) {
    const std::string allowed = AsciiLower(TrimSpace(entry));
    if (allowed.empty()) continue;
    // The leading dot limits the match to whole labels: "example.com" takes out "ads.example.com"
    // but leaves "notexample.com".
    const std::string suffix = "." + allowed;
    std::erase_if(domains, [&](const std::string& d) { return d == allowed || d.ends_with(suffix); });
  }
  return domains;
}

void writeAdBlockRPZ(const DnsConf& conf, const std::unordered_set<std::string>& domains) {
  if (domains.empty() || !conf.AdBlockEnabled) {
    std::error_code ignored;
    std::filesystem::remove(kAdBlockZoneFile, ignored);
    return;
  }
  // A set has no fixed order; sorting gives the same domains the same sequence in every zone file.
  std::vector<std::string> sorted(domains.begin(), domains.end());
  std::sort(sorted.begin(), sorted.end());
  if (auto written = WriteFileAtomically(kAdBlockZoneFile, AdBlockZoneText(sorted, LocalNow()), kModePublic);
      !written) {
    LogERROR("AdBlock: failed to write RPZ zone: " + written.error().message);
  }
}

// The zone goes only once the switch-off is stored, so that a failed write
// leaves ad-blocking as it was.
Outcome AdBlockDisable(DnsConf& conf) {
  DnsConf next = conf;
  next.AdBlockEnabled = false;
  next.AdBlockTotalCount = 0;
  if (Outcome saved = next.Save(); !saved.IsDone()) return saved;
  std::error_code ignored;
  std::filesystem::remove(kAdBlockZoneFile, ignored);
  conf = std::move(next);
  return DnsApplied(conf.Commit());
}

Outcome AdBlockAddList(DnsConf& conf, AdBlockList list) {
  if (Outcome checked = CheckNewAdBlockList(conf, list); !checked.IsDone()) return checked;
  return StoreChanged(conf, [&](DnsConf& next) { next.AdBlockLists.push_back(std::move(list)); });
}

// Trimming comes first because the later checks and the stored values rely on it; `list` is
// therefore changed even when it is refused. Names are compared without regard to case, so "ads"
// collides with "ADS", while URLs must match exactly.
Outcome CheckNewAdBlockList(const DnsConf& conf, AdBlockList& list) {
  list.Name = std::string(TrimSpace(list.Name));
  list.URL = std::string(TrimSpace(list.URL));
  if (list.Name.empty()) return Outcome::Refused("Name is required", "name");
  if (list.URL.empty()) return Outcome::Refused("URL is required", "url");
  if (!list.URL.starts_with("http://") && !list.URL.starts_with("https://")) {
    return Outcome::Refused("URL must start with http:// or https://", "url");
  }
  if (list.Name.size() > kMaxListName || HasControlCharacter(list.Name)) {
    return Outcome::Refused("Name must be at most 64 characters, without control characters", "name");
  }
  if (list.URL.size() > kMaxListURL) return Outcome::Refused("URL must be at most 2048 characters", "url");
  if (std::string why = CheckAdBlockURL(list.URL); !why.empty()) return Outcome::Refused(why, "url");
  for (const auto& stored : conf.AdBlockLists) {
    if (EqualFoldAscii(stored.Name, list.Name)) {
      return Outcome::Refused("A list with this name already exists", "name");
    }
    if (stored.URL == list.URL) return Outcome::Refused("A list with this URL already exists", "url");
  }
  list.Builtin = false;
  return Outcome::Done();
}

Outcome AdBlockDeleteList(DnsConf& conf, const std::string& name) {
  auto found = std::find_if(conf.AdBlockLists.begin(), conf.AdBlockLists.end(),
                            [&](const AdBlockList& list) { return list.Name == name; });
  if (found == conf.AdBlockLists.end()) return Outcome::Refused("List not found");
  // A deleted built-in list would come back through ensureBuiltinLists at the next read.
  if (found->Builtin) return Outcome::Refused("Cannot delete builtin list");
  DnsConf next = conf;
  // `found` points into `conf`, so its distance from the start is used to find the same row in the
  // copy.
  next.AdBlockLists.erase(next.AdBlockLists.begin() + (found - conf.AdBlockLists.begin()));
  if (Outcome saved = next.Save(); !saved.IsDone()) return saved;
  // The cache goes only after the save, so a failed save keeps both the list and its domains. The
  // zone still holds those domains until the next update.
  std::error_code ignored;
  std::filesystem::remove(adblockCacheFile(name), ignored);
  conf = std::move(next);
  return Outcome::Done();
}

Outcome AdBlockAddWhitelist(DnsConf& conf, std::string domain) {
  if (Outcome checked = CheckNewWhitelistDomain(conf, domain); !checked.IsDone()) return checked;
  return StoreChanged(conf, [&](DnsConf& next) { next.AdBlockWhitelist.push_back(std::move(domain)); });
}

// " Example.COM " is stored as "example.com", so the duplicate search can compare exactly.
Outcome CheckNewWhitelistDomain(const DnsConf& conf, std::string& domain) {
  domain = AsciiLower(TrimSpace(domain));
  if (domain.empty()) return Outcome::Refused("Domain is required", "domain");
  if (!IsHostName(domain)) return Outcome::Refused("Must be a valid domain name", "domain");
  if (std::find(conf.AdBlockWhitelist.begin(), conf.AdBlockWhitelist.end(), domain) != conf.AdBlockWhitelist.end()) {
    return Outcome::Refused("Domain already in whitelist", "domain");
  }
  return Outcome::Done();
}

Outcome AdBlockDeleteWhitelist(DnsConf& conf, const std::string& domain) {
  DnsConf next = conf;
  // Matches the stored text exactly, without trimming or lowering `domain`. The erase works on the
  // copy, so a refusal leaves `conf` untouched.
  if (std::erase(next.AdBlockWhitelist, domain) == 0) return Outcome::Refused("Domain not found in whitelist");
  if (Outcome saved = next.Save(); !saved.IsDone()) return saved;
  conf = std::move(next);
  return Outcome::Done();
}

std::string AdBlockUpdate() {
  std::lock_guard updating(AdBlockMutex());
  if (auto made = MakeDirectories(AdBlockCacheDir()); !made) LogERROR(made.error().message);
  const DownloadPlan plan = PlanFromLive();
  const std::map<std::string, int64_t> counts = DownloadAll(plan);
  std::vector<std::vector<std::string>> cached;
  // Reads back the caches of the whole plan, not only of the lists that just arrived, so that one
  // failed download does not empty its share of the zone.
  for (const auto& list : plan.lists) cached.push_back(CachedDomains(list.Name));
  const std::unordered_set<std::string> domains = JoinAdBlockDomains(cached, plan.whitelist);

  // The record may have changed during the downloads. Counts are matched by name, so a deleted
  // list is passed over and a new one keeps its count; the domains still follow the snapshot, and
  // such edits reach the zone at the next update.
  std::lock_guard lock(DnsMutex());
  for (auto& list : DNS.AdBlockLists) {
    if (auto count = counts.find(list.Name); count != counts.end()) list.Count = count->second;
  }
  DNS.AdBlockLastUpdate = LocalTimestamp();
  DNS.AdBlockTotalCount = static_cast<int64_t>(domains.size());
  DNS.Write();
  // Looks at the switch again under the lock: if it was turned off during the downloads, the zone
  // is removed, not written. This must precede the commit, which declares the zone that exists.
  writeAdBlockRPZ(DNS, domains);
  // The update runs on its own schedule too; a file that could not be
  // written is logged, and the next update writes it again.
  (void)DNS.Commit();
  LogINFO("AdBlock: updated \u2014 " + std::to_string(domains.size()) + " domains blocked");
  return "success";
}

void AdBlockAutoUpdateStart() {
  static std::once_flag started;
  std::call_once(started, [] {
    // Owned by the updater for the life of the process, which ends without
    // joining it.
    static std::jthread task([](std::stop_token stop) {
      if (AdBlockSwitchOn()) AdBlockUpdate();
      // The wait starts when an update has ended, so start times drift by its duration. The switch
      // is read at each waking; turning it on does not wake the task, which may take up to 24
      // hours to notice.
      while (SleepUnlessStopped(stop, kUpdatePeriod)) {
        if (AdBlockSwitchOn()) AdBlockUpdate();
      }
    });
  });
}

const RecordFields<AdBlockListSwitch>& AdBlockListSwitch::Fields() {
  static const RecordFields<AdBlockListSwitch> fields = {
      Field("name", &AdBlockListSwitch::Name),
      Field("enabled", &AdBlockListSwitch::Enabled),
  };
  return fields;
}

const RecordFields<AdBlockEditRequest>& AdBlockEditRequest::Fields() {
  static const RecordFields<AdBlockEditRequest> fields = {
      Field("adblock_enabled", &AdBlockEditRequest::AdBlockEnabled),
      Field("adblock_lists", &AdBlockEditRequest::AdBlockLists),
  };
  return fields;
}

const RecordFields<AdBlockView>& AdBlockView::Fields() {
  static const RecordFields<AdBlockView> fields = {
      Field("adblock_enabled", &AdBlockView::AdBlockEnabled),
      Field("adblock_lists", &AdBlockView::AdBlockLists),
      Field("adblock_whitelist", &AdBlockView::AdBlockWhitelist),
      Field("adblock_last_update", &AdBlockView::AdBlockLastUpdate),
      Field("adblock_total_count", &AdBlockView::AdBlockTotalCount),
  };
  return fields;
}

// The values are matched to the members by position, so their order must follow the declaration of
// AdBlockView.
AdBlockView AdBlockView::Of(const DnsConf& conf) {
  return {conf.AdBlockEnabled, conf.AdBlockLists, conf.AdBlockWhitelist, conf.AdBlockLastUpdate,
          conf.AdBlockTotalCount};
}

// Switching on only commits: the zone that exists is declared again, and
// changed lists reach it at the next update.
DnsChangeAnswer DnsAdBlockEdit(const AdBlockEditRequest& request) {
  std::lock_guard lock(DnsMutex());
  DNS.Read();
  DnsConf next = DNS;
  if (request.AdBlockLists) {
    std::map<std::string, bool> enabled;
    // When a name occurs twice, the later entry wins. Names without a stored list are ignored, and
    // lists not named keep their flag.
    for (const auto& entry : *request.AdBlockLists) enabled[entry.Name] = entry.Enabled;
    for (auto& list : next.AdBlockLists) {
      if (auto flag = enabled.find(list.Name); flag != enabled.end()) list.Enabled = flag->second;
    }
  }
  Outcome outcome = Outcome::Done();
  // There are three cases: on stores and commits, on to off removes the zone, and off to off only
  // saves the list flags. A request that carries only lists has the switch false, so it turns off
  // ad-blocking that was on.
  if (request.AdBlockEnabled) {
    next.AdBlockEnabled = true;
    outcome = DNS.Store(std::move(next));
  } else if (DNS.AdBlockEnabled) {
    outcome = AdBlockDisable(next);
    if (outcome.IsDone()) DNS = std::move(next);
  } else {
    outcome = next.Save();
    if (outcome.IsDone()) DNS = std::move(next);
  }
  // Rereading makes the answer show what the file holds, also when AdBlockDisable saved the change
  // but its commit failed and `next` was not taken over.
  DNS.Read();
  return {outcome, DNS};
}

DnsChangeAnswer DnsAdBlockUpdateNow() {
  if (!AdBlockSwitchOn()) {
    std::lock_guard lock(DnsMutex());
    return {Outcome::Refused("Ad blocking is not enabled"), DNS};
  }
  // Must be called without the DNS mutex, which AdBlockUpdate takes itself after its own lock; the
  // lock above ends with its block.
  AdBlockUpdate();
  std::lock_guard lock(DnsMutex());
  DNS.Read();
  return {Outcome::Done(), DNS};
}

// The reread makes the duplicate checks run against the stored lists. The new list is only saved
// here; its domains are fetched by the next update that finds it enabled.
Outcome DnsAdBlockListAdd(const AdBlockList& list) {
  std::lock_guard lock(DnsMutex());
  DNS.Read();
  return AdBlockAddList(DNS, list);
}

Outcome DnsAdBlockListDelete(const std::string& name) {
  std::lock_guard lock(DnsMutex());
  DNS.Read();
  return AdBlockDeleteList(DNS, name);
}

Outcome DnsAdBlockWhitelistAdd(const std::string& domain) {
  std::lock_guard lock(DnsMutex());
  DNS.Read();
  return AdBlockAddWhitelist(DNS, domain);
}

Outcome DnsAdBlockWhitelistDelete(const std::string& domain) {
  std::lock_guard lock(DnsMutex());
  DNS.Read();
  return AdBlockDeleteWhitelist(DNS, domain);
}

}  // namespace corvatel
