// The texts of network and client records that later reach a command line or
// a configuration file of a daemon or of a VPN client: names, addresses,
// route destinations, allowed IPs, the VPN domain, DNS servers, ports,
// interface names, keys and daemon options.
//
// Every entry point applies the same checks: the add and edit operations
// refuse a record with a problem, and a record read from disk (a current or
// older file, or one put back by a restore) keeps its previous value for a
// failing field and loses a failing list entry, with an ERROR line that names
// the record and the field but never the value. No check accepts a control
// character.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "base/validators.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

struct TextProblem {
  std::string field;   // JSON key path: "dns_1", "wireguard.allowed_ips", "routes[2].destination"
  std::string reason;  // what the value is not, e.g. "is not an IP address or prefix"
};

// Every problem of the record, in field order. A record is checked as it is
// to be stored: after its address fields lost their prefix lengths and its
// defaults were filled.
std::vector<TextProblem> CheckNetworkTexts(const Network& nw);
std::vector<TextProblem> CheckClientTexts(const Client& client);

// The bandwidth limits and the status of a client as sent: done when each
// is empty or valid (a whole number from 0 to 10000; "enable" or
// "disable"), else the refusal about the first that is not. A value that is not taken
// is refused rather than quietly replaced, so a caller never reads
// "success" for a change that was not made.
Outcome CheckClientLimitsAndStatus(const Client& client);

// For a record just decoded from disk over `fallback` (its value before the
// decode): each failing field gets its value from `fallback` again (a section
// field its empty default when `fallback` lacks the section), each failing
// list entry is removed, and each is logged at ERROR.
void DropUnsafeTexts(Network& nw, const Network& fallback);
void DropUnsafeTexts(Client& client, const Client& fallback);

// A route's destination as it is stored: an IPv4 subnet ("a.b.c.d/len")
// in its network form, "192.0.2.5/24" giving "192.0.2.0/24". Nullopt for
// anything else: an IPv6 prefix (clients are pushed IPv4 routes only), a
// bare address, text, and a /0 of any address but 0.0.0.0: every bit of it
// is a host bit, so the address says nothing and the route would take all
// traffic; that is a mistyped length far more often than a default route,
// which is written 0.0.0.0/0.
std::optional<std::string> RouteSubnet(std::string_view destination);

// Comma-separated IsAddressOrPrefix entries, blanks around them allowed.
bool IsAddressList(std::string_view text);
// A domain name (two labels or more) or an IP address.
bool IsHostOrAddress(std::string_view text);
// A daemon option such as a cipher list or an ESP proposal: letters, digits
// and . _ : + , ! -
bool IsConfigToken(std::string_view text);

}  // namespace corvatel
