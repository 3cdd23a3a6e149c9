/*
 * Checks the host name rule and how a certificate manager takes up a PEM file from its cache
 * folder. The manager tests write a file named after the domain into a temporary folder and then
 * build the manager, whose transport fails every exchange, so a certificate that comes back must
 * stem from that file.
 */
#include "corvatel/acme/certificate_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "support/temp_dir.h"
#include "support/test_certificate.h"

namespace corvatel::acme {
namespace {

using namespace std::chrono_literals;
using testing::MakeSelfSigned;
using testing::TempDir;

// Every exchange fails: a manager that reaches for the network says so.
class NoServer : public AcmeTransport {
 public:
  Result<AcmeAnswer> Get(const std::string&, bool) override { return Error{"no server"}; }
  Result<AcmeAnswer> Post(const std::string&, const std::string&) override { return Error{"no server"}; }
};

TEST(IsCertificateDomain, TakesLowerCaseHostNamesOnly) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"panel.example.com", true}, {"a-b.example", true},     {"localhost", false},
      {"Panel.example.com", false}, {"-a.example", false},    {"a-.example", false},
      {"a..example", false},       {"*.example.com", false}, {"a.example/../x", false},
      {"", false},                 {std::string(64, 'a') + ".example", false},
  };
  // The row with 64 letters fails because DNS allows at most 63 characters in one label. The name
  // is printed with a failure, as the rows carry no other mark.
  for (const auto& c : cases) EXPECT_EQ(IsCertificateDomain(c.name), c.ok) << c.name;
}

TEST(CertificateManager, ServesTheCachedCertificateForItsDomainOnly) {
  TempDir cache;
  auto made = MakeSelfSigned("panel.example.com", -1h, 60 * 24h);
  // The file name is in lower case while the manager below gets "Panel.Example.com", so a hit
  // depends on the manager folding the case of its own domain.
  std::ofstream(cache / "panel.example.com.pem") << made.key_pem << made.certificate_pem;

  CertificateManager manager("Panel.Example.com", cache.path(), "https://ca.example/dir", std::make_unique<NoServer>());
  auto served = manager.CertificateFor("panel.example.com");
  ASSERT_NE(served, nullptr);
  EXPECT_TRUE(served->Covers("panel.example.com"));
  // Compares pointers: the other spelling must lead to the same object, not to a second copy of
  // the certificate.
  EXPECT_EQ(manager.CertificateFor("PANEL.example.com"), served);
  EXPECT_EQ(manager.CertificateFor("other.example.com"), nullptr);
  EXPECT_EQ(manager.CertificateFor(""), nullptr);
}

TEST(CertificateManager, IgnoresACachedFileThatIsNotForItsDomainOrBroken) {
  TempDir cache;
  auto foreign = MakeSelfSigned("other.example.com", -1h, 60 * 24h);
  // Same name and period as own, so the row that pairs own's key with this certificate has just
  // the key wrong. It relies on a new key for each call.
  auto mismatched = MakeSelfSigned("panel.example.com", -1h, 60 * 24h);
  auto own = MakeSelfSigned("panel.example.com", -1h, 60 * 24h);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"another name", foreign.key_pem + foreign.certificate_pem},
      {"key of another certificate", own.key_pem + mismatched.certificate_pem},
      {"key alone", own.key_pem},
      {"garbage", "not pem"},
  };
  for (const auto& c : cases) {
    std::ofstream(cache / "panel.example.com.pem") << c.text;
    CertificateManager manager("panel.example.com", cache.path(), "https://ca.example/dir",
                               std::make_unique<NoServer>());
    EXPECT_EQ(manager.CertificateFor("panel.example.com"), nullptr) << c.name;
  }
}

}  // namespace
}  // namespace corvatel::acme
