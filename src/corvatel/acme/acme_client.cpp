/*
 * Runs ACME orders over an AcmeTransport and hands back the issued key and chain as PEM.
 * ObtainCertificate opens a new session per challenge kind. A session reads the directory, then
 * finds the account, and the order must be that way round: signing needs a nonce from a URL in the
 * directory, and later requests are signed under the account's URL. A loop then asks NextOrderStep
 * what the order's latest JSON calls for, does it and fetches the order again. Signed requests go
 * through Send, which carries the nonce of one answer over to the next request. Challenge answers
 * reach other threads through the ChallengeBoard, which has its own lock.
 */
#include "corvatel/acme/acme_client.h"

#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/task_group.h"
#include "corvatel/acme/certified_key.h"
#include "corvatel/acme/jws.h"
#include "corvatel/acme/order_state.h"
#include "corvatel/acme/tls_alpn_challenge.h"

namespace corvatel::acme {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds kPollPause{1};
// Bounds two loops separately: the rounds of an order in Run and the looks at one authorization in
// AuthorizeOne. At one pause per look, 180 looks take at least three minutes, plus the time of the
// requests.
constexpr int kMaxPolls = 180;
// A server may refuse a nonce now and then (it says "badNonce"); the
// request is then signed again with the fresh nonce its answer carries.
constexpr int kMaxNonceRetries = 3;

// "HTTP 403: <the server's own explanation>".
Error Refusal(const AcmeAnswer& answer, const std::string& what) {
  // Exceptions are off, so a body that is not JSON gives a discarded value instead of a throw.
  // With neither member found the text ends at the status, as in "new order: HTTP 503".
  json problem = json::parse(answer.body, nullptr, false);
  std::string detail = TextMember(problem, "detail");
  if (detail.empty()) detail = TextMember(problem, "type");
  return Error{what + ": HTTP " + std::to_string(answer.status) + (detail.empty() ? "" : ": " + detail)};
}

// The "detail" of the problem an order, authorization or challenge reports
// under "error", else its status.
std::string ProblemDetail(const json& resource) {
  auto problem = resource.is_object() ? resource.find("error") : resource.end();
  if (problem != resource.end() && !TextMember(*problem, "detail").empty()) return TextMember(*problem, "detail");
  return "status " + TextMember(resource, "status");
}

// Both the status and the type must match: any other 400 answer is a real refusal, which signing
// again would not change, and goes back to the caller.
bool IsBadNonce(const AcmeAnswer& answer) {
  return answer.status == 400 &&
         TextMember(json::parse(answer.body, nullptr, false), "type") == "urn:ietf:params:acme:error:badNonce";
}

// A DER certificate request for `domain` signed by `key`.
Result<std::string> CertificateRequest(EVP_PKEY* key, const std::string& domain) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(X509_REQ_new(), X509_REQ_free);
  if (!request) return Error{"cannot make the certificate request"};
  X509_NAME* name = X509_REQ_get_subject_name(request.get());
  // OpenSSL refuses a common name of more than 64 characters, which leaves the subject empty. The
  // subject alternative name below carries the domain in either case.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(domain.c_str()), -1,
                             -1, 0);
  STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
  const std::string names = "DNS:" + domain;
  X509_EXTENSION* alt_names = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, names.c_str());
  // Signing comes last because the signature covers the extensions and the public key; a change
  // after it would make the request invalid. X509_REQ_sign answers the signature's size, hence ">
  // 0" and not "== 1".
  bool made = alt_names != nullptr && sk_X509_EXTENSION_push(extensions, alt_names) > 0 &&
              X509_REQ_add_extensions(request.get(), extensions) == 1 &&
              X509_REQ_set_pubkey(request.get(), key) == 1 && X509_REQ_sign(request.get(), key, EVP_sha256()) > 0;
  // The request holds its own encoding of the extensions, so the stack and its entry are freed
  // here, before the check, on success and failure alike.
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  if (!made) return Error{"cannot make the certificate request"};
  // The first call only measures. The second writes and moves `out` past the end, which is why it
  // gets a pointer of its own.
  int size = i2d_X509_REQ(request.get(), nullptr);
  std::string der(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(request.get(), &out);
  return der;
}

// Takes a challenge's posting down when its authorization is settled,
// whichever way.
class Posting {
 public:
  Posting(ChallengeBoard& board, std::string token, const std::string& answer)
      : board_(board), token_(std::move(token)) {
    board_.Publish(token_, answer);
  }
  Posting(ChallengeBoard& board, std::shared_ptr<const CertifiedKey> certificate) : board_(board) {
    board_.PublishCertificate(std::move(certificate));
  }
  // The token tells which constructor ran, so an "http-01" posting must have a non-empty token to
  // be withdrawn by it.
  ~Posting() {
    if (token_.empty()) {
      board_.WithdrawCertificate();
    } else {
      board_.Withdraw(token_);
    }
  }
  // A copy would take the posting down when the first of the two dies, while the server may still
  // be checking.
  Posting(const Posting&) = delete;
  Posting& operator=(const Posting&) = delete;

 private:
  ChallengeBoard& board_;
  std::string token_;  // empty for a certificate
};

// One attempt at an order with one challenge kind. It borrows the transport and the key, which
// must outlive it, and its directory, account URL and nonce change as requests go out without a
// lock, so it belongs to one thread.
class OrderSession {
 public:
  OrderSession(AcmeTransport& transport, EVP_PKEY* key, json jwk, ChallengeKind kind, std::stop_token stop)
      : transport_(transport), key_(key), jwk_(std::move(jwk)), kind_(kind), stop_(std::move(stop)) {}

  // A usual order passes through kAuthorize, kFinalize, perhaps some kWait rounds, and kDownload.
  // Every round counts towards kMaxPolls, also those that do not wait.
  Result<IssuedCertificate> Run(const std::string& directory_url, const std::string& domain, ChallengeBoard& board) {
    if (auto read = ReadDirectory(directory_url); !read.ok()) return read.error();
    if (auto account = FindAccount(); !account.ok()) return account.error();
    auto created = Send(TextMember(directory_, "newOrder"),
                        json{{"identifiers", json::array({json{{"type", "dns"}, {"value", domain}}})}}.dump());
    if (!created) return created.error();
    if (created->status != 201) return Refusal(*created, "new order");
    // The order is polled at this URL, which comes in the "Location" header and not in the body.
    // If it is empty, the first Fetch fails in Send.
    const std::string order_url = created->location;
    json order = json::parse(created->body, nullptr, false);
    // Lives outside the loop because the key made in the finalize round is needed in a later
    // round, when the certificate is downloaded.
    std::optional<KeyPtr> certificate_key;
    for (int round = 0; round < kMaxPolls; ++round) {
      switch (NextOrderStep(order)) {
        case OrderStep::kAuthorize:
          if (auto done = Authorize(order, domain, board); !done.ok()) return done.error();
          break;
        case OrderStep::kFinalize: {
          auto key = GenerateKey();
          if (!key) return key.error();
          certificate_key = std::move(*key);
          if (auto done = Finalize(order, certificate_key->get(), domain); !done.ok()) return done.error();
          break;
        }
        case OrderStep::kWait:
          if (!Pause()) return Error{"stopped"};
          break;
        case OrderStep::kDownload:
          // Without the private key made in this session a chain cannot be used, so an order found
          // valid at the outset ends in an error.
          if (!certificate_key) return Error{"the order was valid before it was finalized"};
          return Download(TextMember(order, "certificate"), certificate_key->get());
        case OrderStep::kFailed:
          return Error{"the order failed: " + ProblemDetail(order)};
      }
      // Reached after authorizing, finalizing or waiting; the other steps return. Finalize's own
      // answer is not read, so this fetch is what moves the order on.
      auto fresh = Fetch(order_url, "order");
      if (!fresh) return fresh.error();
      order = *fresh;
    }
    return Error{"the order did not complete in time"};
  }

 private:
  Result<void> ReadDirectory(const std::string& url) {
    auto answer = transport_.Get(url);
    if (!answer) return answer.error();
    if (answer->status != 200) return Refusal(*answer, "directory");
    directory_ = json::parse(answer->body, nullptr, false);
    // Checked up front so that the error names the missing entry; Send would only say that the
    // server named no URL.
    for (const char* name : {"newNonce", "newAccount", "newOrder"}) {
      if (TextMember(directory_, name).empty()) return Error{"the directory names no " + std::string(name)};
    }
    return Ok();
  }

  // Creating an account that exists already answers 200 with its URL, so
  // the key alone identifies the account and nothing else is stored.
  Result<void> FindAccount() {
    // `true` has the request signed with the public key in its header, since the account URL that
    // later requests name is what this one asks for.
    auto answer = Send(TextMember(directory_, "newAccount"), json{{"termsOfServiceAgreed", true}}.dump(), true);
    if (!answer) return answer.error();
    if ((answer->status != 200 && answer->status != 201) || answer->location.empty()) {
      return Refusal(*answer, "account");
    }
    kid_ = answer->location;
    return Ok();
  }

  Result<void> Authorize(const json& order, const std::string& domain, ChallengeBoard& board) {
    const auto urls = order.find("authorizations");
    if (urls == order.end() || !urls->is_array()) return Error{"the order lists no authorizations"};
    for (const auto& url : *urls) {
      if (!url.is_string()) return Error{"the order lists no authorizations"};
      if (auto done = AuthorizeOne(url.get<std::string>(), domain, board); !done.ok()) return done;
    }
    return Ok();
  }

  Result<void> AuthorizeOne(const std::string& url, const std::string& domain, ChallengeBoard& board) {
    auto authorization = Fetch(url, "authorization");
    if (!authorization) return authorization.error();
    // A CA may still hold an earlier validation of the domain. Nothing is posted then and no
    // challenge is started.
    if (TextMember(*authorization, "status") == "valid") return Ok();
    const std::string type = ChallengeType(kind_);
    std::optional<Challenge> challenge = FindChallenge(*authorization, kind_);
    if (!challenge) return Error{"the server offers no usable " + type + " challenge"};
    const std::string key_authorization = KeyAuthorization(challenge->token, jwk_);
    // Declared at function level so that the posting outlasts the polling and is withdrawn on
    // every return below, errors and stops included.
    std::optional<Posting> posting;
    if (kind_ == ChallengeKind::kHttp01) {
      posting.emplace(board, challenge->token, key_authorization);
    } else {
      auto certificate = MakeTlsAlpnCertificate(domain, key_authorization);
      if (!certificate) return certificate.error();
      posting.emplace(board, std::move(*certificate));
    }
    // The empty object tells the server to start checking, unlike the empty payload Fetch sends,
    // which only reads. The posting has to be up before this, because the check may come at once.
    auto accepted = Send(challenge->url, "{}");
    if (!accepted) return accepted.error();
    if (accepted->status != 200) return Refusal(*accepted, "challenge");
    for (int round = 0; round < kMaxPolls; ++round) {
      if (!Pause()) return Error{"stopped"};
      authorization = Fetch(url, "authorization");
      if (!authorization) return authorization.error();
      const std::string status = TextMember(*authorization, "status");
      if (status == "valid") return Ok();
      // Only "pending" keeps the loop going. "invalid", any other status and a missing one end the
      // attempt at once.
      if (status != "pending") return Error{"the " + type + " challenge failed: " + ChallengeError(*authorization)};
    }
    return Error{"the " + type + " challenge was not checked in time"};
  }

  // Takes the first challenge that reports an error, since that one was tried and tells why; the
  // others of the list usually carry none. Without one, the authorization's own problem or status
  // is used.
  static std::string ChallengeError(const json& authorization) {
    auto challenges = authorization.find("challenges");
    if (challenges != authorization.end() && challenges->is_array()) {
      for (const auto& challenge : *challenges) {
        if (challenge.is_object() && challenge.contains("error")) return ProblemDetail(challenge);
      }
    }
    return ProblemDetail(authorization);
  }

  Result<void> Finalize(const json& order, EVP_PKEY* certificate_key, const std::string& domain) {
    auto request = CertificateRequest(certificate_key, domain);
    if (!request) return request.error();
    auto answer = Send(TextMember(order, "finalize"), json{{"csr", Base64Url(*request)}}.dump());
    if (!answer) return answer.error();
    if (answer->status != 200) return Refusal(*answer, "finalize");
    return Ok();
  }

  Result<IssuedCertificate> Download(const std::string& url, EVP_PKEY* certificate_key) {
    auto answer = Send(url, "");
    if (!answer) return answer.error();
    if (answer->status != 200) return Refusal(*answer, "certificate");
    auto key_pem = KeyPem(certificate_key);
    if (!key_pem) return key_pem.error();
    // Reading the pair back proves that the chain parses and its leaf belongs to this key, before
    // the caller stores or serves it.
    if (auto readable = ReadCertifiedKey(*key_pem, answer->body); !readable.ok()) {
      return Error{"the issued certificate is unusable: " + readable.error().message};
    }
    return IssuedCertificate{*key_pem, answer->body};
  }

  // A POST-as-GET of a resource that answers JSON.
  Result<json> Fetch(const std::string& url, const std::string& what) {
    auto answer = Send(url, "");
    if (!answer) return answer.error();
    if (answer->status != 200) return Refusal(*answer, what);
    json body = json::parse(answer->body, nullptr, false);
    // Callers look up members on the result right away, so arrays, plain values and unparsable
    // bodies are turned away here.
    if (!body.is_object()) return Error{what + ": the answer is no JSON object"};
    return body;
  }

  // Signs and posts one request; an empty payload makes it a read. A "badNonce" answer is tried
  // again up to kMaxNonceRetries times, so at most four posts go out, and the fourth answer is
  // returned whatever it says. Other HTTP refusals come back as answers, and the caller checks the
  // status.
  Result<AcmeAnswer> Send(const std::string& url, const std::string& payload, bool with_jwk = false) {
    if (url.empty()) return Error{"the server named no URL"};
    for (int attempt = 0;; ++attempt) {
      if (nonce_.empty()) {
        auto fresh = transport_.Get(TextMember(directory_, "newNonce"), true);
        if (!fresh) return fresh.error();
        if (fresh->replay_nonce.empty()) return Error{"the server gave no nonce"};
        nonce_ = fresh->replay_nonce;
      }
      auto signed_body = SignJws(key_, jwk_, with_jwk ? "" : kid_, nonce_, url, payload);
      if (!signed_body) return signed_body.error();
      auto answer = transport_.Post(url, *signed_body);
      // A nonce is good for one request. It is dropped even when the post failed, as the server
      // may have seen it; the next request then fetches a new one.
      nonce_.clear();
      if (!answer) return answer;
      // May be empty when the answer carries no nonce, in which case the next round or call asks
      // the newNonce URL.
      nonce_ = answer->replay_nonce;
      if (!IsBadNonce(*answer) || attempt == kMaxNonceRetries) return answer;
    }
  }

  bool Pause() { return SleepUnlessStopped(stop_, kPollPause); }

  AcmeTransport& transport_;
  EVP_PKEY* key_;
  json jwk_;
  ChallengeKind kind_;
  std::stop_token stop_;
  json directory_;
  // The account's URL, empty until FindAccount has run.
  std::string kid_;
  // The unused nonce of the last answer; empty means that one must be fetched.
  std::string nonce_;
};

}  // namespace

void ChallengeBoard::Publish(const std::string& token, const std::string& key_authorization) {
  std::lock_guard lock(mu_);
  answers_[token] = key_authorization;
}

void ChallengeBoard::Withdraw(const std::string& token) {
  std::lock_guard lock(mu_);
  answers_.erase(token);
}

// Answers a copy, so the caller can go on using it after the token is withdrawn.
std::optional<std::string> ChallengeBoard::Answer(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = answers_.find(token);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

// There is one slot, so a second certificate replaces the first, unlike tokens, which stand side
// by side.
void ChallengeBoard::PublishCertificate(std::shared_ptr<const CertifiedKey> certificate) {
  std::lock_guard lock(mu_);
  certificate_ = std::move(certificate);
}

void ChallengeBoard::WithdrawCertificate() {
  std::lock_guard lock(mu_);
  certificate_.reset();
}

// The caller shares ownership: a handshake that has the certificate keeps it alive past its
// withdrawal.
std::shared_ptr<const CertifiedKey> ChallengeBoard::Certificate() const {
  std::lock_guard lock(mu_);
  return certificate_;
}

Result<IssuedCertificate> ObtainCertificate(AcmeTransport& transport, EVP_PKEY* account_key,
                                            const std::string& directory_url, const std::string& domain,
                                            ChallengeBoard& board, std::stop_token stop) {
  auto jwk = PublicJwk(account_key);
  if (!jwk) return jwk.error();
  // A failed validation spends the order, so the other challenge gets an
  // order of its own.
  std::string failures;
  for (ChallengeKind kind : {ChallengeKind::kHttp01, ChallengeKind::kTlsAlpn01}) {
    auto issued = OrderSession(transport, account_key, *jwk, kind, stop).Run(directory_url, domain, board);
    // After a stop the error is returned as it is, and the second challenge kind is not tried.
    if (issued || stop.stop_requested()) return issued;
    // Both reasons are kept, joined by "; ", so that the log shows why each kind failed.
    failures += (failures.empty() ? "" : "; ") + std::string(ChallengeType(kind)) + ": " + issued.error().message;
  }
  return Error{failures};
}

}  // namespace corvatel::acme
