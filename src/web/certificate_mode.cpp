#include "web/certificate_mode.h"

#include <string>
#include <string_view>

#include "base/strings.h"
#include "config/config.h"

namespace corvatel::web {

namespace {

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

void AnswerChallengeOrRedirect(const acme::CertificateManager& manager, Context& context) {
  const Request& request = context.request();
  const std::string_view path = request.path;
  if (path.starts_with(kChallengePrefix) && (request.method == "GET" || request.method == "HEAD")) {
    auto answer = manager.ChallengeAnswer(std::string(path.substr(kChallengePrefix.size())));
    if (answer) {
      context.String(200, *answer);
    } else {
      context.String(404, "404 page not found");
    }
    context.Abort();
    return;
  }
  // The Host header is the client's word and the target may name another
  // host ("http://evil.example/"): either would make this an open
  // redirect. Only the certificate's own name is sent, with a path.
  if (!path.starts_with("/")) {
    context.String(400, "400 bad request");
    context.Abort();
    return;
  }
  context.Redirect(
      301, "https://" + AsciiLower(Config.Domain) + request.path + (request.query.empty() ? "" : "?" + request.query));
  context.Abort();
}

}  // namespace

std::shared_ptr<acme::CertificateManager> MakeCertificateManager() {
  return std::make_shared<acme::CertificateManager>(Config.Domain, Config.DataDir + "ssl", Config.ACMEDirectory,
                                                    acme::MakeCurlTransport(Config.ACMECABundle));
}

Router ChallengeRouter(const acme::CertificateManager& manager) {
  Router router;
  router.Use([&manager](Context& context) { AnswerChallengeOrRedirect(manager, context); });
  return router;
}

}  // namespace corvatel::web
