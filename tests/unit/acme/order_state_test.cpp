/*
 * Checks three decisions in the life of a certificate: the next step for an order, the challenge
 * to answer, and whether renewal is due. The first two get JSON built here, malformed replies
 * included, and must turn those into a failed step or an empty result. The third gets the current
 * time as an argument, so no test needs a network or the real clock.
 */
#include "corvatel/acme/order_state.h"

#include <gtest/gtest.h>

#include <chrono>

namespace corvatel::acme {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A valid order without its certificate link still means waiting, while an invalid one fails even
// with a link. Unknown or unreadable replies fail too, so they do not count as a reason to keep
// waiting.
TEST(NextOrderStep, FollowsTheOrderStatus) {
  struct Case {
    const char* name;
    json order;
    OrderStep step;
  } cases[] = {
      {"pending", {{"status", "pending"}}, OrderStep::kAuthorize},
      {"ready", {{"status", "ready"}}, OrderStep::kFinalize},
      {"processing", {{"status", "processing"}}, OrderStep::kWait},
      {"valid without link yet", {{"status", "valid"}}, OrderStep::kWait},
      {"valid", {{"status", "valid"}, {"certificate", "https://ca/cert/1"}}, OrderStep::kDownload},
      {"invalid", {{"status", "invalid"}, {"certificate", "https://ca/cert/1"}}, OrderStep::kFailed},
      {"unknown status", {{"status", "expired"}}, OrderStep::kFailed},
      {"status not text", {{"status", 3}}, OrderStep::kFailed},
      {"no object", json::array({"pending"}), OrderStep::kFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(NextOrderStep(c.order), c.step) << c.name;
}

TEST(FindChallenge, TakesTheChallengeOfTheKindWithASafeToken) {
  auto with = [](json challenges) { return json{{"status", "pending"}, {"challenges", challenges}}; };
  json dns = {{"type", "dns-01"}, {"token", "dnstoken"}, {"url", "https://ca/chall/1"}};
  json http = {{"type", "http-01"}, {"token", "Ab-_9z"}, {"url", "https://ca/chall/2"}};
  json tls = {{"type", "tls-alpn-01"}, {"token", "Tls_tok"}, {"url", "https://ca/chall/3"}};

  // The wanted challenge stands last here and in the next lookup, so picking the first entry would
  // fail.
  auto found = FindChallenge(with({dns, tls, http}), ChallengeKind::kHttp01);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->token, "Ab-_9z");
  EXPECT_EQ(found->url, "https://ca/chall/2");
  found = FindChallenge(with({dns, http, tls}), ChallengeKind::kTlsAlpn01);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, "https://ca/chall/3");
  EXPECT_FALSE(FindChallenge(with({dns, http}), ChallengeKind::kTlsAlpn01));

  struct Case {
    const char* name;
    json authorization;
  } refused[] = {
      {"no http challenge", with({dns, tls})},
      {"token with a slash", with({{{"type", "http-01"}, {"token", "../x"}, {"url", "https://ca/c"}}})},
      {"empty token", with({{{"type", "http-01"}, {"token", ""}, {"url", "https://ca/c"}}})},
      {"token too long", with({{{"type", "http-01"}, {"token", std::string(300, 'a')}, {"url", "https://ca/c"}}})},
      {"no url", with({{{"type", "http-01"}, {"token", "abc"}}})},
      {"challenges not a list", {{"challenges", "http-01"}}},
  };
  for (const auto& c : refused) EXPECT_FALSE(FindChallenge(c.authorization, ChallengeKind::kHttp01)) << c.name;
}

TEST(NeedsRenewal, RenewsInTheLastThirdAndAtMostThirtyDaysAhead) {
  // A fixed moment keeps the results the same on each run.
  const auto now = std::chrono::system_clock::time_point(1'800'000'000s);
  const auto day = 24h;
  struct Case {
    const char* name;
    // Negative hours turn a row around: the start then lies ahead of now, or the end behind it.
    std::chrono::hours since_start;
    std::chrono::hours until_end;
    bool renew;
  } cases[] = {
      {"90 days, 31 left", 59 * day, 31 * day, false},
      {"90 days, 30 left", 60 * day, 30 * day, true},
      {"one year, 31 left", 334 * day, 31 * day, false},
      {"one year, 29 left", 336 * day, 29 * day, true},
      {"6 days, 3 left", 3 * day, 3 * day, false},
      {"6 days, 1 left", 5 * day, 1 * day, true},
      {"expired", 91 * day, -1 * day, true},
      {"not yet valid", -1 * day, 91 * day, true},
  };
  // For 90 days the last third is 30 days, so 31 left waits and 30 left renews. For a year a third
  // would be over 121 days, but the limit of 30 decides: 31 waits, 29 renews. For 6 days the third
  // is 2 days, so 3 left waits and 1 left renews.
  for (const auto& c : cases) {
    EXPECT_EQ(NeedsRenewal(now - c.since_start, now + c.until_end, now), c.renew) << c.name;
  }
}

}  // namespace
}  // namespace corvatel::acme
