// The compiled name and address validators that every edge of the panel uses
// to check outside text: user, network, client, rule and token names, IPv4
// addresses, LOG prefixes, domain names and host interface names.
//
// Each pattern is compiled once, on first use, and is safe to use from any
// thread. Every Is*/valid* check matches the whole text.
#pragma once

#include <cstdint>

#include <optional>
#include <string>
#include <string_view>

namespace corvatel {

// The longest name of anything the panel stores. A name becomes a file
// name, part of iptables comments and of log lines, an OpenVPN certificate's
// common name (at most 64): a longer one is no name.
inline constexpr size_t kMaxNameLength = 64;

// One to kMaxNameLength ASCII letters, "-" or "_" (panel user names).
bool IsLetter(std::string_view text);

// One to kMaxNameLength ASCII letters, digits, "-" or "_" (names of
// networks, clients, global rules, peerings, permission groups and API
// tokens).
bool IsLetterNum(std::string_view text);

// The refusal of a network or client name that IsLetterNum does not take:
// its length when it is longer than kMaxNameLength, else what it may hold.
std::string WrongNameMessage(std::string_view text);

// A dotted IPv4 address with an optional "/0" to "/32". The four groups are
// not range-checked: 999.1.1.1 passes.
bool IsCidr(std::string_view text);

// At most 29 letters, digits, "_", "-" or blanks; empty passes.
bool IsLogPrefix(std::string_view text);

// At least two dot-separated labels of letters, digits and inner hyphens,
// at most 63 characters a label and 253 in all.
bool isDomainName(std::string_view text);

// A VPN domain: a domain name (isDomainName) or an IP address, where a
// text made only of digits and dots is meant as an IPv4 address and must
// be one ("999.1.1.1" or "1.5" would be written into every client profile
// as the server's address).
bool IsVpnDomain(std::string_view text);

// A host name: dot-separated labels of ASCII letters, digits and inner
// hyphens, at least two labels, each 1 to 63 characters, 253 at most in
// all, and a last label that is neither all digits (so never a mistyped
// IPv4 address such as 999.1.1.1) nor one beginning "rpz-" in any case.
// bind9 takes such a name as an owner name in a zone without surprises; in
// a response-policy zone a last label "rpz-client-ip", "rpz-ip",
// "rpz-nsip", "rpz-nsdname" or "rpz-drop" makes the name a trigger on
// every client or every answer instead of a domain.
bool IsHostName(std::string_view text);

// A plain e-mail address: at most 254 characters, a local part of at most
// 64 ASCII letters, digits and the marks . ! # $ % & ' * + / = ? ^ _ ` { | }
// ~ -, "@", and a host name of letters, digits and inner hyphens. No blank,
// control character or other script: the address lands in answers, pages
// and log lines as it was given.
bool IsEmailAddress(std::string_view text);

// An absolute web address: "http://" or "https://", a host, and at most
// 2048 characters in all, without blanks, control characters, double quotes
// or backslashes (the address goes out in headers and configuration lines).
bool IsWebAddress(std::string_view text);

// Whether `text` holds a byte below 0x20 or DEL: such a text would end or
// split a line of a configuration file, a header or a log line.
bool HasControlCharacter(std::string_view text);

// A certificate subject's country: empty, or two ASCII letters (ISO 3166).
// Tools write any text there, and a client's TLS library refuses a
// certificate whose country is longer.
bool IsCountryCode(std::string_view text);

// A dotted IPv4 address (groups not range-checked) with an optional "/" and
// one or two digits.
bool validIPCIDR(std::string_view text);

// A letter, then at most 14 letters, digits, ".", "_", ":" or "-".
bool validIfaceName(std::string_view text);

// The route that an "ip route add ..." found anywhere in `line` adds: the
// rest of the line after the blanks that follow "add". nullopt when the line
// holds no such command.
std::optional<std::string> FindRouteAdd(std::string_view line);

// A text of digits alone whose value lies in [low, high]: DecimalInRange
// without the sign it would take.
bool DigitsInRange(std::string_view text, int64_t low, int64_t high);

}  // namespace corvatel
