/*
 * Turns the text of a peer address and the forwarding headers into one client address. Parse
 * builds the prefix list from the setting; ClientAddress checks the peer against it with Trusts,
 * and only then lets FromHeader read a header. When no header yields a client, the peer's own
 * address is the answer.
 */
#include "web/client_address.h"

#include "base/strings.h"

namespace corvatel::web {

namespace {

// Cuts a zone before parsing: "fe80::1%eth0" is read as "fe80::1".
std::optional<IpAddress> ParseAddress(std::string_view text) {
  size_t zone = text.find('%');
  if (zone != std::string_view::npos) text = text.substr(0, zone);
  return IpAddress::Parse(text);
}

}  // namespace

TrustedProxies TrustedProxies::Parse(std::string_view setting) {
  TrustedProxies proxies;
  if (setting.empty() || setting == "none") return proxies;
  for (const std::string& item : SplitString(setting, ',')) {
    std::string_view entry = TrimSpace(item);
    if (entry.find('/') == std::string_view::npos) {
      auto address = IpAddress::Parse(entry);
      if (!address) break;
      // A full-length prefix matches this one address only, so Trusts needs a single kind of test
      // for both forms.
      proxies.prefixes_.emplace_back(*address, address->Is4() ? 32 : 128);
    } else {
      auto prefix = IpPrefix::Parse(entry);
      if (!prefix.ok()) break;
      proxies.prefixes_.push_back(*prefix);
    }
  }
  return proxies;
}

bool TrustedProxies::Trusts(const IpAddress& peer) const {
  for (const IpPrefix& prefix : prefixes_) {
    if (prefix.Contains(peer)) return true;
  }
  return false;
}

std::string TrustedProxies::ClientAddress(std::string_view peer, const Headers& headers) const {
  auto address = ParseAddress(peer);
  if (!address) return "";
  if (Trusts(*address)) {
    for (const char* name : {"X-Forwarded-For", "X-Real-IP"}) {
      auto it = headers.find(std::string_view(name));
      if (it == headers.end()) continue;
      // An unusable X-Forwarded-For does not end the search: X-Real-IP is tried next.
      if (auto client = FromHeader(it->second)) return *client;
    }
  }
  return address->ToString();
}

// Each proxy appends the address it got the request from, so the right end
// is the most trustworthy; what lies left of the first untrusted address
// was written by the client and may be forged.
std::optional<std::string> TrustedProxies::FromHeader(std::string_view value) const {
  if (value.empty()) return std::nullopt;
  std::vector<std::string> items = SplitString(value, ',');
  for (size_t i = items.size(); i-- > 0;) {
    auto address = IpAddress::Parse(TrimSpace(items[i]));
    if (!address) return std::nullopt;
    // With only P trusted, "A, B, P" passes over P and returns B without looking at A; "P, P" ends
    // at i == 0 and returns the leftmost P.
    if (i == 0 || !Trusts(*address)) return address->ToString();
  }
  return std::nullopt;
}

std::string WrittenAddress(std::string_view address) {
  auto parsed = ParseAddress(address);
  return parsed ? parsed->ToString() : "";
}

}  // namespace corvatel::web
