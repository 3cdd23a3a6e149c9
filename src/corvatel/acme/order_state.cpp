/*
 * Turns the JSON of ACME orders and authorizations, and a certificate's dates, into decisions,
 * without keeping state. Members are read through TextMember, so a missing or mistyped one becomes
 * "" and falls into the refusing or waiting branch instead of throwing.
 */
#include "corvatel/acme/order_state.h"

#include <algorithm>

namespace corvatel::acme {

namespace {

// A token is random Base64Url text of at least 128 bits; the upper bound
// only keeps a hostile server from planting a long path.
constexpr size_t kMaxTokenBytes = 256;

bool IsBase64UrlText(const std::string& text) {
  return !text.empty() && text.size() <= kMaxTokenBytes && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

OrderStep NextOrderStep(const nlohmann::json& order) {
  if (!order.is_object()) return OrderStep::kFailed;
  const std::string status = TextMember(order, "status");
  if (status == "pending") return OrderStep::kAuthorize;
  if (status == "ready") return OrderStep::kFinalize;
  if (status == "processing") return OrderStep::kWait;
  // A missing link means waiting, so a caller does not try to download from an empty URL.
  if (status == "valid") return TextMember(order, "certificate").empty() ? OrderStep::kWait : OrderStep::kDownload;
  return OrderStep::kFailed;
}

// Every kind other than kHttp01 gets the second name, so a new kind needs its own case here.
const char* ChallengeType(ChallengeKind kind) { return kind == ChallengeKind::kHttp01 ? "http-01" : "tls-alpn-01"; }

std::optional<Challenge> FindChallenge(const nlohmann::json& authorization, ChallengeKind kind) {
  if (!authorization.is_object()) return std::nullopt;
  auto challenges = authorization.find("challenges");
  if (challenges == authorization.end() || !challenges->is_array()) return std::nullopt;
  for (const auto& challenge : *challenges) {
    if (!challenge.is_object() || TextMember(challenge, "type") != ChallengeType(kind)) continue;
    Challenge found{TextMember(challenge, "token"), TextMember(challenge, "url")};
    // The first challenge of the wanted type decides: if its token or URL is unusable, later ones
    // are not tried.
    if (!IsBase64UrlText(found.token) || found.url.empty()) return std::nullopt;
    return found;
  }
  return std::nullopt;
}

bool NeedsRenewal(std::chrono::system_clock::time_point not_before, std::chrono::system_clock::time_point not_after,
                  std::chrono::system_clock::time_point now) {
  using namespace std::chrono_literals;
  if (now < not_before || now >= not_after) return true;
  // A 90-day certificate has a margin of 30 days and is due from day 60; a 7-day one has 56 hours;
  // a 365-day one is capped at 30 days instead of about 121.
  const auto margin = std::min<std::chrono::system_clock::duration>((not_after - not_before) / 3, 24h * 30);
  return not_after - now <= margin;
}

std::string TextMember(const nlohmann::json& object, const char* name) {
  auto it = object.is_object() ? object.find(name) : object.end();
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace corvatel::acme
