// The read-only probes of the integrity checks: does a chain, a commented
// rule, a jump, a routing rule, a routing table's default route, an HTB
// root or class, the forwarding switch, a chain policy, a set or a set member
// exist. Each runs one host program with its arguments as separate words (or
// reads one file) and answers true or false; none changes or logs anything.
//
// A missing program, a run that cannot start or exits non-zero, and an
// unreadable file all answer false. Listings are taken apart into rules and
// words and compared word for word: a comment, a jump target, a class id, a
// mark or a table is matched whole, never as a piece of a longer one (the
// comment of client "a" must not be found in the rule of client "ab", nor
// class 1:5 in 1:50), and the two halves of a routing rule must stand in the
// same rule. IPv4 only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace corvatel {

bool iptablesChainExists(const std::string& table, const std::string& chain);
bool iptablesRuleExistsByComment(const std::string& table, const std::string& chain,
                                 const std::string& comment);
// The word after `option` in the first rule of `chain` that carries exactly
// `comment` ("" when the rule has no such option); nullopt when the chain
// cannot be listed or holds no such rule.
std::optional<std::string> iptablesRuleOptionByComment(const std::string& table, const std::string& chain,
                                                       const std::string& comment, const std::string& option);
// The comments of the rules of `chain` and of each chain of `under` that
// `chain` jumps to, for checks that ask after many comments spread over a
// chain and the chains below it (a network's mark rules stand in up to 64
// block chains). One listing of the whole table serves them all; nullopt
// when the table cannot be listed.
std::optional<std::unordered_set<std::string>> iptablesChainComments(const std::string& table,
                                                                     const std::string& chain,
                                                                     const std::vector<std::string>& under);
bool iptablesJumpExists(const std::string& table, const std::string& chain,
                        const std::string& target);
// `table` in decimal; `markHex` as "0x" and lower-case hexadecimal, the forms
// `ip rule show` prints.
bool ipRuleExistsForSubnet(const std::string& subnet, const std::string& table);
bool ipRuleExistsForFwmark(const std::string& markHex, const std::string& table);
bool ipRouteTableHasDefault(const std::string& table);
// The HTB root "1:" of the device.
bool tcQdiscExists(const std::string& dev);
bool tcClassExists(const std::string& dev, const std::string& classid);
bool ipForwardEnabled();
// The filter table's chain; `expectedPolicy` as iptables prints it.
bool iptablesPolicyIs(const std::string& chain, const std::string& expectedPolicy);
bool ipsetExists(const std::string& setName);
bool ipsetMemberExists(const std::string& setName, const std::string& member);
// The host has a link of this name with its UP flag set.
bool interfaceIsUp(const std::string& name);

// The readings of the listings, for the probes above.

// Whether a rule of `chain` in an `iptables -S` listing carries exactly
// `comment` as its comment.
bool ListingHasComment(std::string_view listing, std::string_view chain, std::string_view comment);
// Whether a rule of `chain` jumps exactly to `target`.
bool ListingHasJump(std::string_view listing, std::string_view chain, std::string_view target);
// Whether one rule of an `ip rule show` listing has the selector `key`
// ("from", "fwmark") with exactly `value` and looks up exactly `table`.
bool RuleListingHas(std::string_view listing, std::string_view key, std::string_view value,
                    std::string_view table);
// Whether an `ip route show table` listing holds the default route.
bool RouteListingHasDefault(std::string_view listing);
// Whether a `tc qdisc show` listing holds the HTB root with handle 1:.
bool QdiscListingHasHtbRoot(std::string_view listing);
// Whether a `tc class show` listing holds the HTB class `classid`.
bool ClassListingHas(std::string_view listing, std::string_view classid);
// Whether the header line of an `iptables -L CHAIN -n` listing names
// exactly `policy`.
bool PolicyLineIs(std::string_view listing, std::string_view policy);

}  // namespace corvatel
