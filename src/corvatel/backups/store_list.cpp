#include "corvatel/backups/store_list.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/record_codec.h"
#include "base/record_reading.h"
#include "base/strings.h"
#include "base/validators.h"
#include "corvatel/backups/restored_decoding.h"
#include "corvatel/dns/dns_conf.h"
#include "corvatel/firewall/firewall.h"
#include "corvatel/firewall/firewall_rules.h"
#include "corvatel/firewall/peering.h"
#include "corvatel/firewall/routing.h"
#include "corvatel/ikev2/ikev2_advanced.h"
#include "corvatel/ikev2/ikev2_conf.h"
#include "corvatel/logging/traffic_logging.h"
#include "corvatel/networks/networks_validation.h"
#include "corvatel/openvpn/openvpn_settings.h"
#include "corvatel/otl/otl.h"
#include "corvatel/otl/otl_sections.h"
#include "corvatel/system/system_settings.h"
#include "corvatel/wireguard/upstreams.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

namespace {

// A check that answers the first failure's message, or "".
Outcome Refusal(const std::string& why) { return why.empty() ? Outcome::Done() : Outcome::Refused(why); }

Outcome CheckSystemSettings(const std::string& content) {
  SystemConfig settings;
  settings.SetDefault();
  settings.Decode(content);
  return settings.Check();
}

Outcome CheckFirewallSettings(const std::string& content) {
  FirewallConfig settings;
  settings.Decode(content);
  return settings.Check();
}

Outcome CheckFirewallRules(const std::string& content) {
  std::optional<RuleLists> lists = DecodeRulesFile(content);
  return lists ? CheckRuleLists(std::move(*lists)) : Outcome::Refused("is not a rules file");
}

Outcome CheckDnsSettings(const std::string& content) {
  DnsConf settings;
  settings.Decode(content);
  return CheckDnsConf(std::move(settings));
}

// A record of a store whose reader decodes its file over the record's
// defaults.
template <class R>
R DecodedOverDefaults(const std::string& content) {
  R record;
  record.SetDefault();
  (void)DecodeRecordOver(content, record);
  return record;
}

Outcome CheckWireGuardSettings(const std::string& content) {
  return DecodedOverDefaults<WireGuardSettings>(content).Check();
}

Outcome CheckIkev2AdvancedSettings(const std::string& content) {
  return DecodedOverDefaults<Ikev2AdvancedSettings>(content).Check();
}

Outcome CheckOpenVpnSettings(const std::string& content) {
  return DecodedOverDefaults<OpenVpnSettings>(content).Check();
}

// The certificate names a CA is made from; the PEM texts and keys are
// those of the PKI folder, which is not a record.
Outcome CheckOpenVpnService(const std::string& content) {
  OpenVpnConf service;
  (void)DecodeRecordOver(content, service);
  return Refusal(CheckCertificateNames(service));
}

// The texts that reach rsyslog's and telegraf's files; what the switches
// ask of this host (telegraf installed) is the load's to find.
Outcome CheckTrafficLogging(const std::string& content) {
  TrafficLoggingConfig settings;
  (void)DecodeRecordOver(content, settings);
  return CheckTrafficLoggingTexts(settings);
}

Outcome CheckOtlSettings(const std::string& content) {
  OtlConf settings = DecodedOverDefaults<OtlConf>(content);
  return NormaliseOtlConf(settings);
}

template <class Section>
Outcome CheckOtlPageSection(const std::string& content) {
  return DecodedOverDefaults<Section>(content).Check();
}

// Each peering as an add takes it after the ones before it. Its networks
// are not looked up: a network's delete leaves its peerings, so the
// panel's own archive may hold some that name no network.
Outcome CheckPeerings(const std::string& content) {
  std::vector<NetworkPeering> added;
  for (const NetworkPeering& peering : DecodePeeringFile(content)) {
    if (Outcome checked = CheckNewPeering(peering, added); !checked.IsDone()) {
      return Outcome::Refused("peerings[" + std::to_string(added.size()) + "]: " + checked.message());
    }
    added.push_back(peering);
  }
  return Outcome::Done();
}

// `check` after the file decoded whole as `R`: a value of the wrong type
// would be passed over by the store's reader and the record loaded without
// it, so the check would judge a record the archive does not hold.
template <Record R>
SingleRecord::Check Typed(SingleRecord::Check check) {
  return [check = std::move(check)](const std::string& content) {
    if (Outcome decoded = DecodesWhole<R>(content); !decoded.IsDone()) return decoded;
    return check ? check(content) : Outcome::Done();
  };
}

// The same for a store whose reader keeps a file that holds none of the
// record's keys as unreadable (the firewall rules, the peering list): the
// restore would leave the store unreadable after the reload.
template <Record R>
SingleRecord::Check ReaderShaped(SingleRecord::Check check) {
  return [check = std::move(check)](const std::string& content) {
    if (Outcome decoded = DecodesWhole<R>(content); !decoded.IsDone()) return decoded;
    auto parsed = ParseJson(content);
    std::optional<std::string> problem = parsed ? RecordShapeProblem<R>(*parsed) : std::nullopt;
    if (problem) return Outcome::Refused(*problem);
    return check(content);
  };
}

// --- Which files each store owns ---

constexpr StoreFileFate kTaken{FileFate::kTaken, ""};
constexpr StoreFileFate kRefused{FileFate::kRefused, ""};
constexpr StoreFileFate kLeftover{FileFate::kLeftOut, "a leftover of an interrupted write"};

bool DigitsOfLength(const std::string& text, size_t count) {
  return text.size() == count && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A temporary file of an interrupted write (".name.tmp-XXXXXX"), which no
// reader takes, anywhere below the folder.
bool IsLeftover(const std::string& relative) {
  const std::vector<std::string> parts = SplitString(relative, '/');
  return std::any_of(parts.begin(), parts.end(), [](const std::string& part) { return part.starts_with('.'); });
}

// A store whose files are the named ones.
StoreDescription::Fate Named(std::vector<std::string_view> files) {
  return [files = std::move(files)](const std::string& relative, const std::string*) {
    if (std::find(files.begin(), files.end(), relative) != files.end()) return kTaken;
    return IsLeftover(relative) ? kLeftover : kRefused;
  };
}

// A store of one file per record, named as `isName` takes it.
StoreDescription::Fate OnePerFile(bool (*isName)(std::string_view)) {
  return [isName](const std::string& relative, const std::string*) {
    if (IsLeftover(relative)) return kLeftover;
    return relative.find('/') == std::string::npos && isName(relative) ? kTaken : kRefused;
  };
}

bool IsTokenDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsUpstreamFile(std::string_view text) { return text.ends_with(".json") && text.size() > 5; }

bool IsCertificateCacheFile(std::string_view text) {
  return text == "account.key" || (text.ends_with(".pem") && text.size() > 4);
}

// NAME/NAME: the record of a network or client in a folder of its name.
StoreDescription::Fate RecordFolders(bool clients) {
  return [clients](const std::string& relative, const std::string*) {
    if (IsLeftover(relative)) return kLeftover;
    const std::vector<std::string> parts = SplitString(relative, '/');
    const bool named = clients ? ClientName::FromText(parts[0]).IsValid() : NetworkName::FromText(parts[0]).IsValid();
    if (!named) return kRefused;
    if (parts.size() == 2 && parts[1] == parts[0]) return kTaken;
    if (!clients || parts.size() < 3 || parts[1] != "statistics") return kRefused;
    // A client's daily traffic, statistics/YYYY/MM/DD.traffic; the
    // statistics reader passes anything else there over (the older layout's
    // import brings its files as they were).
    if (parts.size() == 5 && DigitsOfLength(parts[2], 4) && DigitsOfLength(parts[3], 2) && parts[4].size() == 10 &&
        parts[4].ends_with(".traffic") && DigitsOfLength(parts[4].substr(0, 2), 2)) {
      return kTaken;
    }
    return StoreFileFate{FileFate::kLeftOut, "not a day's traffic file, which the statistics reader passes over"};
  };
}

StoreFileFate DnsFate(const std::string& relative, const std::string*) {
  if (relative == "config") return kTaken;
  if (relative.starts_with("adblock/") && relative.ends_with(".txt") && relative.find('/', 8) == std::string::npos) {
    return {FileFate::kLeftOut, "the ad-block lists are downloaded again", true};
  }
  return IsLeftover(relative) ? kLeftover : kRefused;
}

StoreFileFate OpenVpnFate(const std::string& relative, const std::string* content) {
  if (relative == "OpenVPN.conf" || relative == "OpenVpnSettings.conf") return kTaken;
  if (!relative.starts_with("pki/")) return IsLeftover(relative) ? kLeftover : kRefused;
  const std::string file = relative.substr(4);
  // The index's attributes are easy-rsa's only in their one form, which the
  // name alone does not show yet.
  const bool attributes = file == "index.txt.attr" || file == "index.txt.attr.old";
  if (attributes && content == nullptr) return kTaken;
  if (IsPkiDataFile(file, content != nullptr ? *content : "")) return kTaken;
  return {FileFate::kLeftOut, "easy-rsa's settings are never restored", true};
}

// The rules a start kept on disk for the networks whose record it could not
// read tell what this host's kernel held then; the start that reads them
// takes only those of networks still unreadable.
StoreFileFate FirewallFate(const std::string& relative, const std::string* content) {
  if (relative == kKeptStartRulesFileName) {
    return {FileFate::kLeftOut, "the rules a start kept for unreadable networks are this host's own", true};
  }
  return Named({"config", "rules"})(relative, content);
}

StoreFileFate OtlFate(const std::string& relative, const std::string* content) {
  if (relative == "list") return {FileFate::kLeftOut, "one-time links are never restored, the current ones stay", true};
  return Named({"config", "WireGuard.config", "IKEv2.config", "OpenVPN.config"})(relative, content);
}

// The readers of the live records, as the load runs them.
void ReadFirewall() {
  FConfig.Read();
  FRules.Read();
}

// The advanced settings' reader applies the defaults it writes for a
// missing file; here they are only written, and the reload applies them.
void ReadIkev2() {
  IKEv2Conf.Read();
  if (!FileExists(Ikev2AdvancedSettingsFile())) {
    Ikev2AdvancedSettings defaults;
    defaults.SetDefault();
    (void)defaults.Write();
  }
  if (FileExists(Ikev2AdvancedSettingsFile())) IKEv2AdvancedSettings.Read();
}

void ReadOpenVpn() {
  OpenVPNConf.Read();
  OpenVPNSettings.Read();
}

void ReadWireGuard() {
  WGConf.Read();
  WGSettings.Read();
}

std::vector<StoreDescription> MakeStores() {
  using Checks = std::vector<SingleRecord>;
  // clang-format off
  return {
      {"api_tokens",      "*",                   "API tokens",        true,  OnePerFile(IsTokenDigest), {}, {}},
      {"clients",         "client:write",        "clients",           true,  RecordFolders(true), {}, {}},
      {"dns",             "dns:write",           "DNS",               true,  DnsFate,
       Checks{{"config", Typed<DnsConf>(CheckDnsSettings)}}, {}},
      {"firewall",        "firewall:write",      "firewall",          true,  FirewallFate,
       Checks{{"config", Typed<FirewallConfig>(CheckFirewallSettings)}, {"rules", ReaderShaped<RulesFile>(CheckFirewallRules)}},
       ReadFirewall},
      {"groups",          "*",                   "permission groups", true,  OnePerFile(IsLetterNum), {}, {}},
      {"ikev2",           "ikev2:write",         "IKEv2",             true,
       Named({"IKEv2.conf", "IKEv2AdvancedSettings.conf"}),
       Checks{{"IKEv2.conf", Typed<Ikev2Conf>({})},
              {"IKEv2AdvancedSettings.conf", Typed<Ikev2AdvancedSettings>(CheckIkev2AdvancedSettings)}}, ReadIkev2},
      {"networks",        "network:write",       "networks",          true,  RecordFolders(false), {}, {}},
      {"openvpn",         "openvpn:write",       "OpenVPN",           true,  OpenVpnFate,
       Checks{{"OpenVpnSettings.conf", Typed<OpenVpnSettings>(CheckOpenVpnSettings)},
              {"OpenVPN.conf", Typed<OpenVpnConf>(CheckOpenVpnService)}}, ReadOpenVpn},
      // The page sections are read from their files by every edit; the
      // settings record is read without writing a missing file.
      {"otl",             "otl:write",           "one-time links",    true,  OtlFate,
       Checks{{"config", Typed<OtlConf>(CheckOtlSettings)},
              {"WireGuard.config", Typed<OtlWireGuardConf>(CheckOtlPageSection<OtlWireGuardConf>)},
              {"IKEv2.config", Typed<OtlIKEv2Conf>(CheckOtlPageSection<OtlIKEv2Conf>)},
              {"OpenVPN.config", Typed<OtlOpenVPNConf>(CheckOtlPageSection<OtlOpenVPNConf>)}},
       [] { Otl.Refresh(); }},
      {"peering",         "peering:write",       "peering",           true,  Named({"config"}),
       Checks{{"config", ReaderShaped<PeeringFile>(CheckPeerings)}}, [] { SPeerings.Read(); }},
      {"ssl",             "*",                   "certificates",      false, OnePerFile(IsCertificateCacheFile), {}, {}},
      {"system",          "system_config:write", "system settings",   true,  Named({"system.conf"}),
       Checks{{"system.conf", Typed<SystemConfig>(CheckSystemSettings)}}, [] { SysConf.Read(); }},
      {"traffic_logging", "traffic:write",       "monitoring",        true,  Named({"traffic_logging.conf"}),
       Checks{{"traffic_logging.conf", Typed<TrafficLoggingConfig>(CheckTrafficLogging)}}, [] { TLConfig.Read(); }},
      {"upstreams",       "upstream:write",      "upstreams",         true,  OnePerFile(IsUpstreamFile), {},
       [] { SWgUpstreams.Read(); }},
      {"users",           "*",                   "users",             false, OnePerFile(IsLetter), {}, {}},
      {"wireguard",       "wireguard:write",     "WireGuard",         true,  Named({"wireguard.conf", "settings.conf"}),
       Checks{{"settings.conf", Typed<WireGuardSettings>(CheckWireGuardSettings)}}, ReadWireGuard},
  };
  // clang-format on
}

}  // namespace

const std::vector<StoreDescription>& Stores() {
  static const std::vector<StoreDescription> stores = MakeStores();
  return stores;
}

const StoreDescription* FindStore(std::string_view folder) {
  for (const StoreDescription& store : Stores()) {
    if (store.folder == folder) return &store;
  }
  return nullptr;
}

StoreFileFate FateOf(const std::string& path, const std::string* content) {
  const size_t slash = path.find('/');
  if (slash == std::string::npos) return kRefused;
  const StoreDescription* store = FindStore(std::string_view(path).substr(0, slash));
  return store != nullptr ? store->fate(path.substr(slash + 1), content) : kRefused;
}

}  // namespace corvatel
