/*
 * Checks the text fields of network and client records, both when a new record is submitted and
 * when a stored one is loaded. Static tables pair each field's JSON key with a way to read it, a
 * way to restore it, a check and a reason, and the same tables drive both paths. The
 * CheckNetworkTexts and CheckClientTexts path collects problems and changes nothing. The
 * DropUnsafeTexts path edits the record in place, restoring failing fields from a fallback,
 * removing failing list entries and logging each. New input is also held to stricter rules for
 * routes, descriptions and the VPN domain, which loading does not apply.
 */
#include "corvatel/networks/networks_validation.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <span>

#include "base/address.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/validators.h"
#include "config/log.h"
#include "corvatel/host/wireguard_keys.h"

namespace corvatel {

namespace {

using TextCheck = bool (*)(std::string_view);

// One field of a record as the text it is stored with, and the check that
// text must pass.
template <class R>
struct TextField {
  const char* key;
  // Returns a reference into the record, so the result must not be used after the record is
  // changed or gone.
  std::function<const std::string&(const R&)> text;
  // Puts the field's value of `fallback` back into `record`.
  std::function<void(R& record, const R& fallback)> restore;
  TextCheck valid;
  // Worded to follow the field's key, so that "dns_1" and the reason read as one sentence in
  // LogNotApplied.
  const char* reason;
};

// Row picks one of these overloads by the type of the member. A field of a new type needs its own
// overload here, above Row, because argument-dependent lookup does not search this unnamed
// namespace when the template is instantiated.
const std::string& TextOf(const std::string& text) { return text; }
const std::string& TextOf(const ClientStatus& status) { return status.Text(); }
const std::string& TextOf(const Bandwidth& limit) { return limit.Text(); }
const std::string& TextOf(const TrafficMark& mark) { return mark.Text(); }
template <class Kind>
const std::string& TextOf(const RecordName<Kind>& name) {
  return name.Text();
}
const std::string& TextOf(const Port& port) { return port.Text(); }
const std::string& TextOf(const Cidr& prefix) { return prefix.Text(); }
const std::string& TextOf(const HostAddress& address) { return address.Text(); }

// Builds a table entry from a pointer to member, so reading and restoring cannot end up on
// different fields. R and T are both deduced from that pointer.
template <class R, class T>
TextField<R> Row(const char* key, T R::*member, TextCheck valid, const char* reason) {
  // The explicit return type matters: without it the lambda would return a copy of the string, and
  // the reference handed on by std::function would dangle.
  return {key, [member](const R& record) -> const std::string& { return TextOf(record.*member); },
          [member](R& record, const R& fallback) { record.*member = fallback.*member; }, valid,
          reason};
}

constexpr const char* kNotName = "is not made of letters, digits, '-' and '_'";
constexpr const char* kNotAddressOrPrefix = "is not an IP address or prefix";
constexpr const char* kNotPrefix = "is not an IP prefix";
constexpr const char* kNotIPv4 = "is not an IPv4 address";
constexpr const char* kNotIPv6 = "is not an IPv6 address";
constexpr const char* kNotAddress = "is not an IP address";
constexpr const char* kNotHost = "is not a domain name or IP address";
constexpr const char* kNotAddressList = "is not a list of IP addresses or prefixes";
constexpr const char* kNotPort = "is not a port number";
constexpr const char* kNotInterface = "is not an interface name";
constexpr const char* kNotKey = "is not a WireGuard key";
constexpr const char* kNotDecimal = "is not a whole number";
constexpr const char* kNotToken = "holds a character that is not allowed";
constexpr const char* kControl = "holds a control character";
constexpr const char* kNotProtocol = "is not tcp or udp";
constexpr const char* kNotIPv4Subnet = "is not an IPv4 subnet";
constexpr const char* kNotNetworkForm = "is not in its network form (host bits set)";
// The number is written out in the message, so it has to change together with kMaxTextLength.
constexpr const char* kTooLong = "is longer than 1024 characters";

// Every text of a network or client lands in a file, and most of them in a
// daemon's configuration or a command line: none needs more.
constexpr size_t kMaxTextLength = 1024;

// For free text: empty passes, and so does any character that is not a control character.
bool SafeText(std::string_view t) { return !HasControlCharacter(t); }
bool Name(std::string_view t) { return IsLetterNum(t); }
// The Opt checks accept an empty text as a field that is not set and hold anything else to the
// named rule. Name above has no such exception and leaves the empty text to IsLetterNum.
bool OptName(std::string_view t) { return t.empty() || IsLetterNum(t); }
bool OptAddressOrPrefix(std::string_view t) { return t.empty() || IsAddressOrPrefix(t); }
bool OptPrefix(std::string_view t) { return t.empty() || IpPrefix::Parse(t).ok(); }
bool OptAddress(std::string_view t) { return t.empty() || IpAddress::Parse(t).has_value(); }
bool OptHost(std::string_view t) { return t.empty() || IsHostOrAddress(t); }
bool OptAddressList(std::string_view t) { return t.empty() || IsAddressList(t); }
bool OptPort(std::string_view t) { return t.empty() || IsPort(t); }
bool OptInterface(std::string_view t) { return t.empty() || validIfaceName(t); }
bool OptKey(std::string_view t) { return t.empty() || WGValidKeyFormat(t); }
bool OptToken(std::string_view t) { return t.empty() || IsConfigToken(t); }

// A text that parses but is negative fails, so "0" and "250" pass and "-5" does not. No upper
// limit is set here; the limits of a client get a further check in CheckClientLimitsAndStatus.
bool OptDecimal(std::string_view t) {
  if (t.empty()) return true;
  auto value = ParseDecimal(t);
  return value && *value >= 0;
}

bool OptIPv4(std::string_view t) { return t.empty() || IsIPv4Address(t); }

bool OptIPv6(std::string_view t) { return t.empty() || isIPv6Address(t); }

// Problems are reported in the order of these rows. The checks differ between similar fields:
// address must be a prefix, while address_wireguard and its siblings also take a bare address, and
// dns_1 takes a prefix where dns_1_ipv6 does not. A text field added to NetworkSettings is neither
// checked nor restored until it has a row here.
const TextField<NetworkSettings> kNetworkFields[] = {
    Row("name", &NetworkSettings::Name, Name, kNotName),
    Row("address", &NetworkSettings::Address, OptPrefix, kNotPrefix),
    Row("address_wireguard", &NetworkSettings::AddressWireGuard, OptAddressOrPrefix, kNotAddressOrPrefix),
    Row("address_openvpn", &NetworkSettings::AddressOpenVPN, OptAddressOrPrefix, kNotAddressOrPrefix),
    Row("address_ikev2", &NetworkSettings::AddressIKEv2, OptAddressOrPrefix, kNotAddressOrPrefix),
    Row("vpn_domain", &NetworkSettings::VPNDomain, OptHost, kNotHost),
    Row("upstream", &NetworkSettings::Upstream, SafeText, kControl),
    Row("dns_1", &NetworkSettings::DNS1, OptAddressOrPrefix, kNotAddressOrPrefix),
    Row("dns_2", &NetworkSettings::DNS2, OptAddressOrPrefix, kNotAddressOrPrefix),
    Row("address_ipv6", &NetworkSettings::AddressIPv6, OptPrefix, kNotPrefix),
    Row("dns_1_ipv6", &NetworkSettings::DNS1IPv6, OptAddress, kNotAddress),
    Row("dns_2_ipv6", &NetworkSettings::DNS2IPv6, OptAddress, kNotAddress),
    Row("b_download", &NetworkSettings::BDownload, OptDecimal, kNotDecimal),
    Row("b_upload", &NetworkSettings::BUpload, OptDecimal, kNotDecimal),
};

// Keys in a section's table are relative; the caller passes "wireguard." as the path, which gives
// "wireguard.listen_port" in a problem.
const TextField<NetworkWireGuard> kWireGuardFields[] = {
    Row("interface_name", &NetworkWireGuard::InterfaceName, OptInterface, kNotInterface),
    Row("listen_port", &NetworkWireGuard::ListenPort, OptPort, kNotPort),
    Row("private_key", &NetworkWireGuard::PrivateKey, OptKey, kNotKey),
    Row("public_key", &NetworkWireGuard::PublicKey, OptKey, kNotKey),
    Row("allowed_ips", &NetworkWireGuard::AllowedIPs, OptAddressList, kNotAddressList),
};

// IsConfigToken has no space, quote or line break in its set, so a value that passes stays a
// single word where it is written.
const TextField<NetworkOpenVPN> kOpenVPNFields[] = {
    Row("proto", &NetworkOpenVPN::Proto, OptToken, kNotToken),
    Row("cipher", &NetworkOpenVPN::Cipher, OptToken, kNotToken),
    Row("auth", &NetworkOpenVPN::Auth, OptToken, kNotToken),
    Row("compress", &NetworkOpenVPN::Compress, OptToken, kNotToken),
};

const TextField<NetworkIKEv2> kIKEv2Fields[] = {
    Row("esp", &NetworkIKEv2::Esp, OptToken, kNotToken),
    Row("ike", &NetworkIKEv2::Ike, OptToken, kNotToken),
};

// The rules become kernel rules field by field; each value is one argument.
const TextField<NetworkFirewallRule> kFirewallRuleFields[] = {
    Row("name", &NetworkFirewallRule::Name, SafeText, kControl),
    Row("chain", &NetworkFirewallRule::Chain, SafeText, kControl),
    Row("action", &NetworkFirewallRule::Action, SafeText, kControl),
    Row("protocol", &NetworkFirewallRule::Protocol, SafeText, kControl),
    Row("s_ip", &NetworkFirewallRule::Sip, SafeText, kControl),
    Row("d_ip", &NetworkFirewallRule::Dip, SafeText, kControl),
    Row("s_port", &NetworkFirewallRule::Sport, SafeText, kControl),
    Row("d_port", &NetworkFirewallRule::Dport, SafeText, kControl),
    Row("to_source", &NetworkFirewallRule::ToSource, SafeText, kControl),
    Row("to_ip", &NetworkFirewallRule::ToIp, SafeText, kControl),
    Row("to_port", &NetworkFirewallRule::ToPort, SafeText, kControl),
    Row("set_mark", &NetworkFirewallRule::SetMark, SafeText, kControl),
    Row("log_prefix", &NetworkFirewallRule::LogPrefix, SafeText, kControl),
};

// The client's own name is the one field here checked with Name; username and network_name may be
// empty. For status only control characters are refused at this point, and its permitted values
// are checked in CheckClientLimitsAndStatus.
const TextField<Client> kClientFields[] = {
    Row("name", &Client::Name, Name, kNotName),
    Row("mangle", &Client::Mangle, OptDecimal, kNotDecimal),
    Row("status", &Client::Status, SafeText, kControl),
    Row("username", &Client::Username, OptName, kNotName),
    Row("password", &Client::Password, SafeText, kControl),
    Row("ipv4", &Client::IPv4, OptIPv4, kNotIPv4),
    Row("ipv6", &Client::IPv6, OptIPv6, kNotIPv6),
    Row("b_download", &Client::BDownload, OptDecimal, kNotDecimal),
    Row("b_upload", &Client::BUpload, OptDecimal, kNotDecimal),
    Row("network_name", &Client::NetworkName, OptName, kNotName),
};

const TextField<ClientWireGuard> kClientWireGuardFields[] = {
    Row("private_key", &ClientWireGuard::PrivateKey, OptKey, kNotKey),
    Row("public_key", &ClientWireGuard::PublicKey, OptKey, kNotKey),
};

// Appends to the caller's list, so one list can gather the problems of several sections. A field
// adds at most one problem.
template <class R>
void Inspect(const R& record, std::span<const TextField<R>> fields, const std::string& path,
             std::vector<TextProblem>& problems) {
  for (const auto& field : fields) {
    const std::string& value = field.text(record);
    // Length comes first, so an overlong text that also fails its own check is reported only as
    // too long. Exactly 1024 characters pass and 1025 do not.
    if (CharacterCount(value) > kMaxTextLength) {
      problems.push_back({path + field.key, kTooLong});
    } else if (!field.valid(value)) {
      problems.push_back({path + field.key, field.reason});
    }
  }
}

// The same check with a list of its own, for callers that judge one entry at a time, as
// RuleProblems does.
template <class R>
std::vector<TextProblem> Inspect(const R& record, std::span<const TextField<R>> fields,
                                 const std::string& path) {
  std::vector<TextProblem> problems;
  Inspect(record, fields, path, problems);
  return problems;
}

void InspectRoute(const NetworkRoute& route, const std::string& path,
                  std::vector<TextProblem>& problems) {
  if (!IsAddressOrPrefix(route.Destination)) {
    problems.push_back({path + "destination", kNotAddressOrPrefix});
  }
}

// What a new route's destination is held to: the subnet in its network
// form. A stored route from before is loaded as InspectRoute takes it.
void InspectNewRoute(const NetworkRoute& route, const std::string& path, std::vector<TextProblem>& problems) {
  std::optional<std::string> subnet = RouteSubnet(route.Destination);
  if (!IsAddressOrPrefix(route.Destination)) {
    problems.push_back({path + "destination", kNotAddressOrPrefix});
  } else if (!subnet) {
    problems.push_back({path + "destination", kNotIPv4Subnet});
  } else if (*subnet != route.Destination) {
    problems.push_back({path + "destination", kNotNetworkForm});
  }
}

// Only new input is held to it, as for descriptions: a stored domain loads
// as it is and is reported by the profiles it fails.
void InspectNewVpnDomain(const std::string& domain, std::vector<TextProblem>& problems) {
  // A domain that is neither a host name nor an address is passed over here because the vpn_domain
  // row already reports it; otherwise it would be listed twice.
  if (!domain.empty() && IsHostOrAddress(domain) && !IsVpnDomain(domain)) {
    problems.push_back({"vpn_domain", kNotIPv4});
  }
}

// Both ends are included: 0 and 65535 pass, -1 and 65536 fail.
bool PortInRange(int64_t port) { return port >= 0 && port <= 65535; }

// Unlike the other paths, this one comes without a trailing dot, because a bad key is reported
// under the path itself and the fields add their own dot. The tests are independent, so one entry
// can yield several problems.
void InspectPortForward(const std::string& key, const PortForwarding& pf, const std::string& path,
                        std::vector<TextProblem>& problems) {
  if (!IsLetterNum(key)) problems.push_back({path, kNotName});
  // An exact comparison: "TCP" and an empty protocol both fail.
  if (pf.Protocol != "tcp" && pf.Protocol != "udp")
    problems.push_back({path + ".protocol", kNotProtocol});
  if (!PortInRange(pf.DstPort)) problems.push_back({path + ".dst_port", kNotPort});
  if (!IsLetterNum(pf.ToClient)) problems.push_back({path + ".to_client", kNotName});
  if (!PortInRange(pf.ToPort)) problems.push_back({path + ".to_port", kNotPort});
}

using RuleList = std::vector<NetworkFirewallRule> NetworkFirewall::*;

// Holds a pointer to member, so a single loop can visit the rule lists of any firewall record.
struct RuleListField {
  const char* key;
  RuleList member;
};

// Both the check and the load walk this table, so a rule list added to NetworkFirewall needs a row
// here to be covered by either.
const RuleListField kRuleLists[] = {
    {"top_filter", &NetworkFirewall::TopFilter}, {"custom_filter", &NetworkFirewall::CustomFilter},
    {"top_nat", &NetworkFirewall::TopNat},       {"custom_nat", &NetworkFirewall::CustomNat},
    {"top_dnat", &NetworkFirewall::TopDNat},     {"custom_dnat", &NetworkFirewall::CustomDNat},
    {"top_mangle", &NetworkFirewall::TopMangle}, {"custom_mangle", &NetworkFirewall::CustomMangle},
};

// Counts from zero: "routes" and 2 give "routes[2]", to which callers add "." and a field key.
std::string Indexed(const std::string& path, size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

// --- Loading: put back, drop and log ---

void LogNotApplied(std::string_view kind, const std::string& owner, const TextProblem& problem,
                   std::string_view what) {
  LogERROR(std::string(kind) + " " + owner + ": " + problem.field + " " + problem.reason + "; " +
           std::string(what));
}

template <class R>
void PutBack(R& record, const R& fallback, std::span<const TextField<R>> fields,
             const std::string& path, std::string_view kind, const std::string& owner) {
  for (const auto& field : fields) {
    if (field.valid(field.text(record))) continue;
    LogNotApplied(kind, owner, {path + field.key, field.reason}, "the value is not applied");
    field.restore(record, fallback);
  }
}

// A section's fields fall back to the section as it was, or to its empty
// default when it was absent.
template <class R>
void PutBackSection(std::optional<R>& section, const std::optional<R>& fallback,
                    std::span<const TextField<R>> fields, const std::string& path,
                    const std::string& owner) {
  // An absent section stays absent, even when the fallback has one; only fields of a section that
  // is present are restored.
  if (!section) return;
  PutBack(*section, fallback.value_or(R{}), fields, path, "Network", owner);
}

// Entries are removed whole rather than repaired, and the rest keep their order. Of three entries
// with a bad second one, the first and third remain and the log names index 1, the position before
// removal.
template <class T, class Problems>
void DropEntries(std::vector<T>& entries, const std::string& path, const std::string& owner,
                 Problems problemsOf) {
  std::vector<T> kept;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The problems own their strings and are gathered before the entry is moved from, so nothing
    // below reads a moved-from entry.
    auto problems = problemsOf(entries[i], Indexed(path, i) + ".");
    for (const auto& problem : problems) {
      LogNotApplied("Network", owner, problem, "the entry is dropped");
    }
    if (problems.empty()) kept.push_back(std::move(entries[i]));
  }
  entries = std::move(kept);
}

std::vector<TextProblem> RouteProblems(const NetworkRoute& route, const std::string& path) {
  std::vector<TextProblem> problems;
  InspectRoute(route, path, problems);
  return problems;
}

// One failing field is enough for DropEntries to remove the whole rule.
std::vector<TextProblem> RuleProblems(const NetworkFirewallRule& rule, const std::string& path) {
  return Inspect<NetworkFirewallRule>(rule, kFirewallRuleFields, path);
}

// The log names the record by the name it was looked up with: a rejected
// name in the file is not repeated.
template <class Kind>
std::string OwnerName(const RecordName<Kind>& name) {
  // The name comes from the fallback record; "?" stands in when that one is not valid either.
  return name.IsValid() ? name.Text() : "?";
}

// A description is one line of the console, a file and a log line. Only
// new input is held to it: a stored description from before is shown as it
// is rather than lost at the next load.
void InspectDescription(const std::string& description, const std::string& path,
                        std::vector<TextProblem>& problems) {
  if (CharacterCount(description) > kMaxTextLength) {
    problems.push_back({path, kTooLong});
  } else if (HasControlCharacter(description)) {
    problems.push_back({path, kControl});
  }
}

}  // namespace

// Reads the record only. An empty result means that no problem was found, and absent sections add
// none.
std::vector<TextProblem> CheckNetworkTexts(const Network& nw) {
  std::vector<TextProblem> problems;
  // The record type is spelled out because the table is an array, from which the compiler cannot
  // deduce the span's type. It also selects the NetworkSettings part of the network.
  Inspect<NetworkSettings>(nw, kNetworkFields, "", problems);
  InspectDescription(nw.Description, "description", problems);
  InspectNewVpnDomain(nw.VPNDomain, problems);
  for (size_t i = 0; i < nw.Routes.size(); ++i) {
    // Destination and description are judged separately, so one route can add two problems.
    InspectNewRoute(nw.Routes[i], Indexed("routes", i) + ".", problems);
    InspectDescription(nw.Routes[i].Description, Indexed("routes", i) + ".description", problems);
  }
  if (nw.WireGuard)
    Inspect<NetworkWireGuard>(*nw.WireGuard, kWireGuardFields, "wireguard.", problems);
  if (nw.OpenVPN) Inspect<NetworkOpenVPN>(*nw.OpenVPN, kOpenVPNFields, "openvpn.", problems);
  if (nw.IKEv2) Inspect<NetworkIKEv2>(*nw.IKEv2, kIKEv2Fields, "ikev2.", problems);
  for (const auto& [key, pf] : nw.PortForwards) {
    // The key is part of the path here, as the caller needs to know which entry to correct; the
    // load path leaves it out.
    InspectPortForward(key, pf, "port_forwarding." + key, problems);
  }
  if (nw.Firewall) {
    for (const auto& list : kRuleLists) {
      const auto& rules = (*nw.Firewall).*list.member;
      for (size_t i = 0; i < rules.size(); ++i) {
        Inspect<NetworkFirewallRule>(rules[i], kFirewallRuleFields,
                                     Indexed(std::string("firewall.") + list.key, i) + ".",
                                     problems);
      }
    }
  }
  return problems;
}

// Does not cover the permitted limits and status values; a caller that takes those from a request
// also needs CheckClientLimitsAndStatus.
std::vector<TextProblem> CheckClientTexts(const Client& client) {
  std::vector<TextProblem> problems;
  Inspect<Client>(client, kClientFields, "", problems);
  if (client.WireGuard) {
    Inspect<ClientWireGuard>(*client.WireGuard, kClientWireGuardFields, "wireguard.", problems);
  }
  return problems;
}

// The fallback must be a separate copy taken before the decode. If it were the same object,
// restoring a field would assign the failing value to itself.
void DropUnsafeTexts(Network& nw, const Network& fallback) {
  // Taken from the fallback, since the name in the decoded record may itself be one of the failing
  // values.
  const std::string owner = OwnerName(fallback.Name);
  PutBack<NetworkSettings>(nw, fallback, kNetworkFields, "", "Network", owner);
  DropEntries(nw.Routes, "routes", owner, RouteProblems);
  PutBackSection<NetworkWireGuard>(nw.WireGuard, fallback.WireGuard, kWireGuardFields, "wireguard.",
                                   owner);
  PutBackSection<NetworkOpenVPN>(nw.OpenVPN, fallback.OpenVPN, kOpenVPNFields, "openvpn.", owner);
  PutBackSection<NetworkIKEv2>(nw.IKEv2, fallback.IKEv2, kIKEv2Fields, "ikev2.", owner);
  // A forward is dropped whole, like a list entry. The fixed path keeps its key, which may be the
  // rejected text, out of the log.
  std::erase_if(nw.PortForwards, [&](const auto& entry) {
    std::vector<TextProblem> problems;
    InspectPortForward(entry.first, entry.second, "port_forwarding entry", problems);
    for (const auto& problem : problems) {
      LogNotApplied("Network", owner, problem, "the entry is dropped");
    }
    return !problems.empty();
  });
  if (nw.Firewall) {
    for (const auto& list : kRuleLists) {
      DropEntries((*nw.Firewall).*list.member, std::string("firewall.") + list.key, owner,
                  RuleProblems);
    }
  }
}

void DropUnsafeTexts(Client& client, const Client& fallback) {
  const std::string owner = OwnerName(fallback.Name);
  PutBack<Client>(client, fallback, kClientFields, "", "Client", owner);
  // Done here rather than through PutBackSection, which logs its records as "Network". The rule is
  // the same: no section, nothing to restore, and empty defaults when the fallback lacks one.
  if (client.WireGuard) {
    PutBack<ClientWireGuard>(*client.WireGuard, fallback.WireGuard.value_or(ClientWireGuard{}),
                             kClientWireGuardFields, "wireguard.", "Client", owner);
  }
}

bool IsAddressList(std::string_view text) {
  // The trimming below would hide a line break at either end.
  if (HasControlCharacter(text)) return false;
  for (const auto& entry : SplitString(text, ',')) {
    if (!IsAddressOrPrefix(TrimSpace(entry))) return false;
  }
  return true;
}

// Stops at the first refusal, in the order download, upload, status, and names the field's key
// with it. Each field's stored text is parsed again, because a record can hold a text that its
// type's Parse refuses.
Outcome CheckClientLimitsAndStatus(const Client& client) {
  if (auto limit = Bandwidth::Parse(client.BDownload.Text()); !limit) {
    return Outcome::Refused("Download bandwidth " + limit.error().message, "b_download");
  }
  if (auto limit = Bandwidth::Parse(client.BUpload.Text()); !limit) {
    return Outcome::Refused("Upload bandwidth " + limit.error().message, "b_upload");
  }
  if (auto status = ClientStatus::Parse(client.Status.Text()); !status) {
    return Outcome::Refused(status.error().message, "status");
  }
  return Outcome::Done();
}

std::optional<std::string> RouteSubnet(std::string_view destination) {
  const size_t slash = destination.find('/');
  // Requires a slash and an IPv4 address before it, which turns away bare addresses and IPv6
  // prefixes before any prefix is parsed.
  if (slash == std::string_view::npos || !IsIPv4Address(destination.substr(0, slash))) return std::nullopt;
  auto prefix = IpPrefix::Parse(destination);
  if (!prefix || !prefix->Is4()) return std::nullopt;
  if (prefix->length() == 0 && destination.substr(0, slash) != "0.0.0.0") return std::nullopt;
  return prefix->Masked().ToString();
}

bool IsHostOrAddress(std::string_view text) {
  return isDomainName(text) || IpAddress::Parse(text).has_value();
}

bool IsConfigToken(std::string_view text) {
  // Compiled once, on the first call, and then shared. The anchors make the partial match cover
  // the whole text, and in RE2 "$" matches only at the very end, so a trailing line break is
  // refused. The "+" refuses an empty text, which OptToken lets through by itself.
  // "AES-256-GCM:AES-128-GCM" passes; a text with a space or "/" does not.
  static const RE2 pattern(R"(^[A-Za-z0-9._:+,!-]+$)");
  return RE2::PartialMatch(text, pattern);
}

}  // namespace corvatel
