#include "web/certificate_mode.h"

#include <string>
#include <string_view>

#include "base/strings.h"
#include "config/config.h"

namespace corvatel::web {

namespace {

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// The Host header without its port: the redirect goes to HTTPS on its own
// port, and "example.com:80" there would reach no listener. Brackets of an
// IPv6 literal stay.
std::string HostWithoutPort(std::string host) {
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos &&
      (host.front() == '[' || host.find(':') == colon)) {
    host.resize(colon);
  }
  return host;
}

// A host name, an IPv4 literal or a bracketed IPv6 literal, with a port:
// anything else in the header is not put in a Location.
bool IsHostHeader(std::string_view host) {
  if (host.empty() || host.size() > 260) return false;
  for (char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-' || c == ':' || c == '[' || c == ']';
    if (!allowed) return false;
  }
  return true;
}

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
  const std::string sent = request.Header("Host");
  std::string host = IsHostHeader(sent) ? HostWithoutPort(sent) : "";
  if (host.empty()) host = AsciiLower(Config.Domain);
  context.Redirect(301, "https://" + host + request.path + (request.query.empty() ? "" : "?" + request.query));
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
