/*
 * Keeps one domain's certificate current. The constructor takes over a cached one, and Run then
 * loops: it looks at the current certificate, obtains a new one through Obtain if there is none or
 * renewal is due, and sleeps. Handshakes on other threads read the result through a pointer
 * guarded by mu_, which is held only to copy or swap it, so an order in progress does not hold
 * them up.
 */
#include "corvatel/acme/certificate_manager.h"

#include <ctime>
#include <iomanip>
#include <sstream>

#include "base/strings.h"
#include "base/task_group.h"
#include "base/validators.h"
#include "config/log.h"
#include "corvatel/acme/order_state.h"

namespace corvatel::acme {

namespace {

using namespace std::chrono_literals;

constexpr auto kCheckPeriod = 12h;
constexpr auto kFirstRetry = 5min;

std::string DateText(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  std::ostringstream text;
  text << std::put_time(gmtime_r(&seconds, &parts), "%Y-%m-%d %H:%M:%S UTC");
  return text.str();
}

}  // namespace

bool IsCertificateDomain(std::string_view name) { return isDomainName(name) && AsciiLower(name) == name; }

// domain_ is declared before usable_domain_, and must stay so, because the second is computed from
// the first.
CertificateManager::CertificateManager(std::string domain, std::filesystem::path cache_dir, std::string directory_url,
                                       std::unique_ptr<AcmeTransport> transport, Clock clock)
    : domain_(AsciiLower(domain)),
      usable_domain_(IsCertificateDomain(domain_)),
      cache_(std::move(cache_dir)),
      directory_url_(std::move(directory_url)),
      transport_(std::move(transport)),
      clock_(std::move(clock)) {
  if (!usable_domain_) {
    LogERROR("Certificate mode: the Domain \"" + domain + "\" is no host name; no certificate is obtained");
    return;
  }
  // The dates are not looked at here: a cached certificate that is due is still served until Run
  // has replaced it.
  if (auto cached = cache_.Load(domain_); cached.ok() && (*cached)->Covers(domain_)) current_ = *cached;
}

void CertificateManager::Run(std::stop_token stop) {
  if (!usable_domain_) return;
  std::chrono::milliseconds retry = kFirstRetry;
  while (!stop.stop_requested()) {
    auto certificate = Current();
    std::chrono::milliseconds wait = kCheckPeriod;
    if (!certificate || NeedsRenewal(certificate->not_before, certificate->not_after, clock_())) {
      if (Obtain(stop)) {
        retry = kFirstRetry;
      } else {
        wait = retry;
        // Failures in a row wait 5, 10, 20, 40, 80, 160, 320 and 640 minutes, then 720, the check
        // period, each time. A success goes back to 5.
        retry = std::min<std::chrono::milliseconds>(retry * 2, kCheckPeriod);
      }
    }
    if (!SleepUnlessStopped(stop, wait)) return;
  }
}

// Letter case in the handshake's name does not matter. An empty name never matches, because a
// usable domain is not empty.
std::shared_ptr<const CertifiedKey> CertificateManager::CertificateFor(std::string_view server_name) const {
  if (!usable_domain_ || !EqualFoldAscii(server_name, domain_)) return nullptr;
  return Current();
}

std::shared_ptr<const CertifiedKey> CertificateManager::ChallengeCertificateFor(std::string_view server_name) const {
  if (!usable_domain_ || !EqualFoldAscii(server_name, domain_)) return nullptr;
  return board_.Certificate();
}

std::shared_ptr<const CertifiedKey> CertificateManager::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

// Each step that fails is logged and leaves current_ as it was, so the old certificate stays in
// use while Run retries.
bool CertificateManager::Obtain(std::stop_token stop) {
  auto account_key = cache_.AccountKey();
  if (!account_key) {
    LogERROR("Cannot obtain a certificate for " + domain_ + ": account key: " + account_key.error().message);
    return false;
  }
  auto issued = ObtainCertificate(*transport_, account_key->get(), directory_url_, domain_, board_, stop);
  if (!issued) {
    LogERROR("Cannot obtain a certificate for " + domain_ + ": " + issued.error().message);
    return false;
  }
  auto stored = cache_.Store(domain_, *issued);
  if (!stored) {
    LogERROR("Cannot store the certificate for " + domain_ + ": " + stored.error().message);
    return false;
  }
  {
    // The lock is taken only now, after the network and disk work. Handshakes holding the old
    // certificate keep it through their shared pointer.
    std::lock_guard lock(mu_);
    current_ = *stored;
  }
  LogINFO("Certificate for " + domain_ + " obtained, valid until " + DateText((*stored)->not_after));
  return true;
}

}  // namespace corvatel::acme
