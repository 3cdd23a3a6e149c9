// Certificate mode of the real binary against a local ACME server (pebble,
// with pebble-challtestsrv answering its DNS look-ups with 127.0.0.1): the
// certificate is obtained through the panel's own port 80, served on 443
// for the domain alone, renewed when the cached one is due, and served from
// the cache after a restart while the ACME server is gone.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvatel/accounts/accounts.h"
#include "http/http_client.h"
#include "http/running_panel.h"
#include "http/tls_fetch.h"
#include "support/test_certificate.h"

extern char** environ;

namespace corvatel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Pebble's own HTTPS listener presents a self-signed certificate for
// "localhost" that the panel is told to trust through ACMECABundle.
constexpr const char* kPebbleTls = "/tmp/pebble-tls.pem";
constexpr const char* kPebbleTlsKey = "/tmp/pebble-tls.key";
constexpr const char* kPebbleConfig = "/tmp/pebble-config.json";
constexpr const char* kPebbleRoot = "https://localhost:15000/roots/0";
constexpr const char* kCachedCertificate = "ssl/panel.corvatel.test.pem";

// A helper daemon, stopped with SIGTERM when it goes out of scope.
class Daemon {
 public:
  Daemon(std::vector<std::string> args, const std::vector<std::string>& extra_environment, const std::string& log) {
    std::vector<std::string> environment(extra_environment);
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { Stop(); }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The ACME server and its DNS, on loopback.
class Pebble {
 public:
  Pebble()
      : dns_({"/usr/bin/pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01",
              "127.0.0.1:8053", "-management", "127.0.0.1:8055", "-http01", "", "-https01", "", "-tlsalpn01", ""},
             {}, "/tmp/challtestsrv.log"),
        acme_({"/usr/bin/pebble", "-config", kPebbleConfig, "-dnsserver", "127.0.0.1:8053"},
              {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0"}, "/tmp/pebble.log") {}

  // Pebble validates "http-01" on `http_port` and "tls-alpn-01" on
  // `tls_port` of the address its DNS gives; a port where nothing listens
  // leaves that challenge unanswerable.
  static void WriteConfiguration(int http_port, int tls_port) {
    auto tls = MakeSelfSigned("localhost", -1h, 24h);
    std::ofstream(kPebbleTls) << tls.certificate_pem;
    std::ofstream(kPebbleTlsKey) << tls.key_pem;
    std::ofstream(kPebbleConfig) << R"({"pebble": {"listenAddress": "127.0.0.1:14000",
      "managementListenAddress": "127.0.0.1:15000", "certificate": ")"
                                 << kPebbleTls << R"(", "privateKey": ")" << kPebbleTlsKey << R"(", "httpPort": )"
                                 << http_port << R"(, "tlsPort": )" << tls_port << R"(, "ocspResponderURL": "",
      "externalAccountBindingRequired": false}})";
  }

  bool Ready() const {
    return HttpConnection::Open(HttpTarget(8055)).has_value() && HttpConnection::Open(HttpTarget(14000)).has_value() &&
           HttpConnection::Open(HttpTarget(15000)).has_value();
  }

  void Stop() {
    acme_.Stop();
    dns_.Stop();
  }

 private:
  Daemon dns_;
  Daemon acme_;
};

// How long the listener on `port` keeps a connection that sends `start` of
// a request and then nothing more: until it answers or closes.
std::chrono::milliseconds HeldWithoutHeaders(int port, const std::string& start) {
  std::optional<HttpConnection> connection = HttpConnection::Open(HttpTarget(port));
  if (!connection) return std::chrono::milliseconds::max();
  const auto opened = std::chrono::steady_clock::now();
  connection->Send(start);
  connection->ReceiveHead();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened);
}

class CertificateModeTest : public ::testing::Test {
 protected:
  void SetUp() override { StartPebble(80, 5001); }

  void StartPebble(int http_port, int tls_port) {
    pebble_.reset();
    Pebble::WriteConfiguration(http_port, tls_port);
    pebble_.emplace();
    ASSERT_TRUE(pebble_->Ready());
    PrepareHost({"LetsEncrypSSL=yes", std::string("Domain=") + kDomain,
                 "ACMEDirectory=https://localhost:14000/dir", std::string("ACMECABundle=") + kPebbleTls});
  }

  void StartPanel() {
    panel_.emplace();
    ASSERT_TRUE(panel_->started());
    ASSERT_TRUE(panel_->WaitForLog("Start WEB console on port 443"));
  }

  // The root of the chains pebble issues, new at each pebble start.
  std::string PebbleRoot() {
    FetchOptions trusting_pebble;
    trusting_pebble.trusted_file = kPebbleTls;
    Fetched root = CurlFetch(kPebbleRoot, trusting_pebble);
    EXPECT_EQ(root.status, 200) << curl_easy_strerror(root.code);
    return root.body;
  }

  // The chain verifies against pebble's root; a client that offers h2
  // speaks it, and is told to keep to HTTPS and not to frame the console.
  static void ExpectLoginPageOverH2(const std::string& root) {
    FetchOptions h2 = Trusting(root);
    h2.offer_h2 = true;
    Fetched login_page = CurlFetch(std::string("https://") + kDomain + "/login", h2);
    ASSERT_EQ(login_page.code, CURLE_OK) << curl_easy_strerror(login_page.code);
    EXPECT_EQ(login_page.status, 200);
    EXPECT_EQ(login_page.http_version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(login_page.Header("Strict-Transport-Security"), "max-age=31536000");
    EXPECT_EQ(login_page.Header("X-Frame-Options"), "DENY");
  }

  static FetchOptions Trusting(const std::string& root) {
    FetchOptions options;
    options.trusted_pem = root;
    return options;
  }

  std::optional<Pebble> pebble_;
  std::optional<RunningPanel> panel_;
};

// Pebble's "tls-alpn-01" port leads nowhere: the certificate is earned
// through "http-01" alone.
TEST_F(CertificateModeTest, ObtainsTheCertificateThroughPort80AndServesTheConsoleOverHttpsOnly) {
  StartPanel();
  ASSERT_TRUE(panel_->WaitForLog(std::string("Certificate for ") + kDomain + " obtained"));
  ASSERT_TRUE(panel_->WaitForLog("All configuration loaded successfully"));
  const std::string root = PebbleRoot();
  ASSERT_THAT(root, HasSubstr("BEGIN CERTIFICATE"));

  ExpectLoginPageOverH2(root);
  EXPECT_THAT(PanelStdout(), HasSubstr(std::string("CORVATEL console: https://") + kDomain + "/; first login: "))
      << "the start line names the console by its domain";

  // No certificate for another name, nor for a client that names none.
  Fetched other = CurlFetch("https://other.corvatel.test/login", Trusting(root));
  EXPECT_NE(other.code, CURLE_OK);
  FetchOptions by_address = Trusting(root);
  Fetched no_name = CurlFetch("https://127.0.0.1/login", by_address);
  EXPECT_NE(no_name.code, CURLE_OK);

  // Port 80 sends everything but the challenges to HTTPS.
  Fetched plain = CurlFetch(std::string("http://") + kDomain + "/api/v1/clients?page=2");
  EXPECT_EQ(plain.status, 301);
  EXPECT_THAT(plain.headers, HasSubstr(std::string("Location: https://") + kDomain + "/api/v1/clients?page=2\r\n"));
  Fetched with_port = CurlFetch(std::string("http://") + kDomain + ":80/");
  EXPECT_THAT(with_port.headers, HasSubstr(std::string("Location: https://") + kDomain + "/\r\n"));
  EXPECT_THAT(plain.headers, Not(HasSubstr("Strict-Transport-Security"))) << "HSTS means nothing over HTTP";

  // The redirect goes to the domain alone, whatever the client names; a
  // target that is no path is refused.
  struct Redirect {
    std::string target;
    std::string host;
    int status;
    std::string location;
  };
  const Redirect redirects[] = {
      {"/login?next=1", "evil.example", 301, std::string("https://") + kDomain + "/login?next=1"},
      {"/", "evil.example:8443", 301, std::string("https://") + kDomain + "/"},
      {"http://evil.example/x", kDomain, 400, ""},
      {"*", kDomain, 400, ""},
  };
  for (const Redirect& r : redirects) {
    HttpAnswer answer = Fetch(HttpTarget(80), HttpRequest("GET", r.target, {{"Host", r.host}}));
    EXPECT_EQ(answer.status, r.status) << r.target << " " << r.host;
    EXPECT_EQ(answer.Header("Location"), r.location) << r.target << " " << r.host;
  }
  Fetched stale_challenge = CurlFetch(std::string("http://") + kDomain + "/.well-known/acme-challenge/gone");
  EXPECT_EQ(stale_challenge.status, 404);

  // A request's headers must arrive within 3 seconds, on both listeners,
  // and once begun keep arriving after the first second: a client that
  // opens connections and stalls holds no worker for long.
  auto plain_stalled = std::async(std::launch::async, [] { return HeldWithoutHeaders(80, "GET / HTTP/1.1\r\nHost: x\r\n"); });
  auto tls_stalled = std::async(std::launch::async, [] { return HeldWithoutHeaders(443, ""); });
  const std::chrono::milliseconds plain_held = plain_stalled.get();
  EXPECT_GE(plain_held, 900ms) << "a begun head that stalls";
  EXPECT_LT(plain_held, 2500ms) << "a begun head that stalls";
  const std::chrono::milliseconds tls_held = tls_stalled.get();
  EXPECT_GE(tls_held, 2500ms) << "a connection that sends nothing";
  EXPECT_LT(tls_held, 4500ms) << "a connection that sends nothing";

  // The session cookie is marked Secure.
  FetchOptions login = Trusting(root);
  login.method = "POST";
  login.body = "username=admin&password=" + InitialAdminPassword() + "&submit=submit";
  Fetched logged_in = CurlFetch(std::string("https://") + kDomain + "/login", login);
  EXPECT_EQ(logged_in.status, 303);
  EXPECT_THAT(logged_in.headers, HasSubstr("; HttpOnly; Secure; SameSite=Lax"));

  struct stat cached {};
  ASSERT_EQ(::stat((std::string(kPanelDataDir) + kCachedCertificate).c_str(), &cached), 0);
  EXPECT_EQ(cached.st_mode & 0777, 0600u);
}

// Pebble's "http-01" port leads nowhere, as on a host whose port 80 is
// filtered: the certificate is earned through "tls-alpn-01" on 443, the
// first one (the handshake has no certificate of the domain to fall back
// on) and the renewal of a due one (the challenge's takes its place).
TEST_F(CertificateModeTest, ObtainsTheCertificateThroughTlsAlpnWhenPort80IsUnreachable) {
  for (bool renewing : {false, true}) {
    SCOPED_TRACE(renewing ? "renewing a due certificate" : "the first certificate");
    StartPebble(5002, 443);
    if (renewing) {
      auto due = MakeSelfSigned(kDomain, -80 * 24h, 5 * 24h);
      WriteDataFile(kCachedCertificate, due.key_pem + due.certificate_pem);
    }
    StartPanel();
    ASSERT_TRUE(panel_->WaitForLog(std::string("Certificate for ") + kDomain + " obtained"));
    ExpectLoginPageOverH2(PebbleRoot());
    panel_.reset();
  }
}

TEST_F(CertificateModeTest, RenewsADueCertificateAndAfterARestartServesTheCacheAlone) {
  auto due = MakeSelfSigned(kDomain, -80 * 24h, 5 * 24h);
  WriteDataFile(kCachedCertificate, due.key_pem + due.certificate_pem);
  StartPanel();
  ASSERT_TRUE(panel_->WaitForLog(std::string("Certificate for ") + kDomain + " obtained"));
  const std::string root = PebbleRoot();
  Fetched renewed = CurlFetch(std::string("https://") + kDomain + "/login", Trusting(root));
  ASSERT_EQ(renewed.code, CURLE_OK) << curl_easy_strerror(renewed.code);
  ASSERT_FALSE(renewed.leaf.empty());

  panel_->Stop();
  pebble_->Stop();
  const size_t first_run = PanelLogMessages().size();
  StartPanel();
  // The log already holds the first start's lines: wait for the listener.
  ASSERT_TRUE(HttpConnection::Open(HttpTarget(443)).has_value());
  Fetched cached = CurlFetch(std::string("https://") + kDomain + "/login", Trusting(root));
  ASSERT_EQ(cached.code, CURLE_OK) << curl_easy_strerror(cached.code);
  EXPECT_EQ(cached.leaf, renewed.leaf);
  const std::vector<std::string> messages = PanelLogMessages();
  for (size_t i = first_run; i < messages.size(); ++i) {
    const std::string& message = messages[i];
    EXPECT_THAT(message, Not(HasSubstr("Certificate for"))) << "the second start contacted the ACME server";
    EXPECT_THAT(message, Not(HasSubstr("Cannot obtain")));
  }
}

}  // namespace
}  // namespace corvatel::testing
