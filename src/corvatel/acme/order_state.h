// The decisions of the certificate life cycle that need no network: what an
// ACME order's state asks for next, which challenge of an authorization we
// answer, and when a certificate is due for renewal.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvatel::acme {

enum class OrderStep {
  kAuthorize,  // "pending": its authorizations need answers
  kFinalize,   // "ready": send the certificate request
  kWait,       // "processing", or "valid" before the certificate link appears
  kDownload,   // "valid" with a certificate link
  kFailed,     // "invalid", or a state this client does not know
};

OrderStep NextOrderStep(const nlohmann::json& order);

// The challenges this client answers: "http-01" on port 80 and
// "tls-alpn-01" on port 443.
enum class ChallengeKind { kHttp01, kTlsAlpn01 };
const char* ChallengeType(ChallengeKind kind);

// A challenge of an authorization: its token and URL.
struct Challenge {
  std::string token;
  std::string url;
};

// The challenge of `kind` of a pending authorization; none when the
// authorization offers no such challenge or its token is not made of
// Base64Url characters (an HTTP token becomes a path on our port 80).
std::optional<Challenge> FindChallenge(const nlohmann::json& authorization, ChallengeKind kind);

// The text member `name` of an ACME object; "" when `object` is no object or
// the member is missing or not text.
std::string TextMember(const nlohmann::json& object, const char* name);

// A certificate is renewed once less than a third of its lifetime, and at
// most 30 days, remains; one that is not yet valid or already expired is
// replaced at once.
bool NeedsRenewal(std::chrono::system_clock::time_point not_before, std::chrono::system_clock::time_point not_after,
                  std::chrono::system_clock::time_point now);

}  // namespace corvatel::acme
