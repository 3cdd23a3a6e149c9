// The console listener of the real binary: its global chain (request log,
// compression, audit, maintenance gate), client addresses behind proxies,
// the metrics beside it, the line that says where it listens, and a
// listener that cannot start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "corvatel/accounts/accounts.h"
#include "http/http_client.h"
#include "http/running_panel.h"

namespace corvatel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Starts a panel process on a prepared host, sends it requests from loopback addresses and
// compares the answers with what the process leaves in its audit messages, log, standard output
// and standard error. ConsoleTest owns the process: Start prepares the host and launches, while
// StartPrepared launches alone, so that a test can first put data files in place. Where standard
// output is checked for the request log or for something that must be absent, the panel has been
// stopped or has exited before, so the text is final. Tests that loop over cases build the host
// anew for each round.
const HttpTarget kServerConsole(kDefaultWebPort);

// Inflates until zlib reports the end of the stream, which it does after checking the gzip
// trailer. Truncated, corrupt or empty input ends the loop with another status and gives the
// marker text, so a comparison with the expected body fails instead of passing on a partial
// result.
std::string Gunzip(const std::string& data) {
  // Zeroed fields select zlib's default allocator and must be set before inflateInit2.
  z_stream stream{};
  // 15 is the largest window, 32 KiB; adding 16 makes zlib accept a gzip wrapper only, so a bare
  // zlib stream would be refused.
  inflateInit2(&stream, 15 + 16);
  // zlib's input pointer is not const by default, hence the cast; inflate only reads from it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    // What avail_out has lost is what this round wrote: 40000 bytes of output arrive as 16384,
    // 16384 and 7232.
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  return status == Z_STREAM_END ? out : "<broken gzip>";
}

HttpRequest GetRequest(const std::string& target, HttpRequest::HeaderList headers = {}) {
  return HttpRequest("GET", target, std::move(headers));
}

// Passes an explicit empty body, which GetRequest leaves out. The audit tests use POST because a
// plain GET leaves no audit message.
HttpRequest PostRequest(const std::string& target, HttpRequest::HeaderList headers = {}) {
  return HttpRequest("POST", target, std::move(headers), "");
}

class ConsoleTest : public ::testing::Test {
 protected:
  // Starts the panel on a fresh host with `settings` and waits until its
  // console listener is being opened (the client retries its connection
  // until it is).
  void Start(const std::vector<std::string>& settings = {}) {
    PrepareHost(settings);
    StartPrepared();
  }
  // Needs PrepareHost to have run. A failed ASSERT returns from this function only, so the log of
  // a panel that did not start is not waited for.
  void StartPrepared() {
    // emplace destroys a panel left from an earlier round before it constructs the new one.
    panel_.emplace();
    ASSERT_TRUE(panel_->started());
    ASSERT_TRUE(panel_->WaitForLog("Start WEB console on port"));
  }

  // Optional because the host must be prepared before the process exists, and because looping
  // tests replace it.
  std::optional<RunningPanel> panel_;
};

TEST_F(ConsoleTest, UnknownPathsGetThePlain404AndChangesAreAudited) {
  Start();
  auto unknown = Fetch(kServerConsole, GetRequest("/nothing"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found");
  auto posted = Fetch(kServerConsole, PostRequest("/nothing"));
  EXPECT_EQ(posted.status, 404);
  EXPECT_EQ(posted.body, "404 page not found");
  auto slash = Fetch(kServerConsole, GetRequest("/favicon.svg/"));
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.Header("Location"), "/favicon.svg");

  // Three requests were sent, but the two GETs leave no audit message. The 404 of the POST is what
  // turns its result into ERROR.
  EXPECT_THAT(AuditMessages(), ElementsAre("[127.0.0.1] (anonymous/web) POST /nothing → ERROR"));
  // Stop before reading, so that no request line can still be on its way to standard output.
  panel_->Stop();
  auto requests = SplitString(PanelStdout(), '\n');
  // Keeps the request lines, recognised by their client address column, and drops others such as
  // the console URL line.
  std::erase_if(requests, [](const std::string& line) { return line.find(" | 127.0.0.1 | ") == std::string::npos; });
  // An ASSERT, since the next lines index into the vector; requests[1] is the POST, the second
  // request sent.
  ASSERT_EQ(requests.size(), 3u) << "one line per request on standard output";
  EXPECT_THAT(requests[1], HasSubstr("404"));
  EXPECT_THAT(requests[1], HasSubstr("POST /nothing"));
}

// Every kind of answer carries the headers that stop framing, type
// guessing and referrer leaks; plain HTTP sends no HSTS.
TEST_F(ConsoleTest, EveryAnswerForbidsFramingAndSniffing) {
  Start();
  // The targets cover a page, an API route called without a token, a static file, a 404 and a
  // redirect, so that a kind of answer built on its own path cannot lose the headers unnoticed.
  for (const char* target : {"/login", "/api/v1/clients", "/css/login.css", "/nothing", "/favicon.svg/"}) {
    // Both encodings are tried because a compressed answer must carry the same headers as a plain
    // one.
    for (const char* encoding : {"", "gzip"}) {
      auto answer = Fetch(kServerConsole, GetRequest(target, {{"Accept-Encoding", encoding}}));
      // Set after the fetch because the trace text includes the status received.
      SCOPED_TRACE(std::string(target) + " " + encoding + " " + std::to_string(answer.status));
      EXPECT_EQ(answer.Header("X-Frame-Options"), "DENY");
      EXPECT_EQ(answer.Header("Content-Security-Policy"), "frame-ancestors 'none'");
      EXPECT_EQ(answer.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(answer.Header("Referrer-Policy"), "same-origin");
      EXPECT_FALSE(answer.Has("Strict-Transport-Security"));
    }
  }
}

TEST_F(ConsoleTest, CompressesOnlyWhenAskedAndNeverAnError) {
  Start();
  const HttpRequest::HeaderList gzip = {{"Accept-Encoding", "gzip, deflate"}};
  // Without Accept-Encoding the file comes as it is; this body is the reference for the compressed
  // one below.
  auto plain = Fetch(kServerConsole, GetRequest("/css/login.css"));
  ASSERT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.Has("Content-Encoding"));

  auto compressed = Fetch(kServerConsole, GetRequest("/css/login.css", gzip));
  EXPECT_EQ(compressed.status, 200);
  EXPECT_EQ(compressed.Header("Content-Encoding"), "gzip");
  // Vary tells caches to keep the two forms apart; without it a client that cannot unpack gzip
  // could be served the packed copy.
  EXPECT_EQ(compressed.Header("Vary"), "Accept-Encoding");
  EXPECT_EQ(Gunzip(compressed.body), plain.body);

  // One path that no route knows and one below a directory of static files: both errors must stay
  // uncompressed though the client offers gzip.
  for (const char* missing : {"/nothing", "/css/missing.css"}) {
    auto error = Fetch(kServerConsole, GetRequest(missing, gzip));
    EXPECT_EQ(error.status, 404) << missing;
    EXPECT_FALSE(error.Has("Content-Encoding")) << missing;
  }
  EXPECT_EQ(Fetch(kServerConsole, GetRequest("/nothing", gzip)).body, "404 page not found");
}

TEST_F(ConsoleTest, MaintenanceModeClosesTheConsoleButNotItsAssets) {
  // Start would launch at once, so the steps are taken singly: the settings file has to lie on the
  // prepared host before the panel reads its configuration.
  PrepareHost({});
  WriteDataFile("system/system.conf", R"({"maintenance_mode":true})");
  StartPrepared();
  // The port line that StartPrepared waits for does not say that system.conf has been read, and
  // the gate depends on it.
  ASSERT_TRUE(panel_->WaitForLog("All configuration loaded successfully"));

  // The gate comes before the lookup of the path: "/nothing" gets 503 here, not its usual 404, and
  // even the favicon is closed.
  for (const char* closed : {"/", "/favicon.svg", "/robots.txt", "/nothing"}) {
    auto page = Fetch(kServerConsole, GetRequest(closed));
    EXPECT_EQ(page.status, 503) << closed;
    EXPECT_THAT(page.body, HasSubstr("System is in maintenance mode. Please try again later.")) << closed;
  }
  // The maintenance and login pages need their styles, so files below /css/ and /vendor/ are still
  // served.
  EXPECT_EQ(Fetch(kServerConsole, GetRequest("/css/login.css")).status, 200);
  EXPECT_EQ(Fetch(kServerConsole, GetRequest("/vendor/bootstrap.min.css")).status, 200);
  EXPECT_EQ(Fetch(kServerConsole, GetRequest("/api/v1/nothing")).status, 404) << "the API passes the gate";
  // A POST turned away by the gate is audited all the same, with its 503 recorded as ERROR.
  EXPECT_EQ(Fetch(kServerConsole, PostRequest("/networks")).status, 503);
  EXPECT_THAT(AuditMessages(), ElementsAre("[127.0.0.1] (anonymous/web) POST /networks → ERROR"));
}

TEST_F(ConsoleTest, ForwardedForCountsOnlyFromATrustedProxy) {
  Start({"TrustedProxies=127.0.0.2"});
  // The third argument is the client's own source address, so one test can play both the trusted
  // proxy and a stranger over loopback.
  const HttpTarget proxy(kDefaultWebPort, "127.0.0.1", "127.0.0.2");
  const HttpTarget stranger(kDefaultWebPort, "127.0.0.1", "127.0.0.3");
  // The stranger's headers are ignored and its socket address is audited, otherwise a client could
  // choose the address it is recorded under.
  Fetch(stranger, PostRequest("/nothing", {{"X-Forwarded-For", "198.51.100.7"}, {"X-Real-IP", "198.51.100.8"}}));
  Fetch(proxy, PostRequest("/nothing", {{"X-Forwarded-For", "203.0.113.9, 198.51.100.7, 127.0.0.2"}}));
  // X-Real-IP serves when X-Forwarded-For is absent; in the next request an unreadable header
  // leaves the proxy's own address.
  Fetch(proxy, PostRequest("/nothing", {{"X-Real-IP", "198.51.100.8"}}));
  Fetch(proxy, PostRequest("/nothing", {{"X-Forwarded-For", "not-an-address"}}));
  EXPECT_THAT(AuditMessages(), ElementsAre("[127.0.0.3] (anonymous/web) POST /nothing → ERROR",
                                           "[198.51.100.7] (anonymous/web) POST /nothing → ERROR",
                                           "[198.51.100.8] (anonymous/web) POST /nothing → ERROR",
                                           "[127.0.0.2] (anonymous/web) POST /nothing → ERROR"));
}

// Whatever WebIP is, http://127.0.0.1:WebPort/metrics answers without the
// console's chain, and the console answers on its own address.
TEST_F(ConsoleTest, MetricsAnswerOnLoopbackBesideTheConsole) {
  struct Case {
    const char* web_ip;  // nullptr: the default (0.0.0.0)
    const char* console_host;
    const char* other_host;  // reaches the console but not the metrics address
  };
  const Case cases[] = {
      {nullptr, "127.0.0.1", "127.0.0.2"},
      {"127.0.0.1", "127.0.0.1", nullptr},
      {"::", "::1", "127.0.0.2"},
      {"127.0.0.2", "127.0.0.2", "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.web_ip != nullptr ? c.web_ip : "default");
    std::vector<std::string> settings;
    if (c.web_ip != nullptr) settings.push_back(std::string("WebIP=") + c.web_ip);
    // Prepares the host again each round; the check below for no audit messages relies on the
    // previous round's being gone.
    Start(settings);

    EXPECT_EQ(Fetch(HttpTarget(kDefaultWebPort, c.console_host), GetRequest("/favicon.svg")).status, 200);
    // POST is included because the console would audit it, so the empty audit below shows that the
    // metrics bypass that chain.
    for (const char* method : {"GET", "POST"}) {
      auto metrics = Fetch(HttpTarget(kDefaultWebPort, "127.0.0.1"), HttpRequest(method, "/metrics", {}, ""));
      EXPECT_EQ(metrics.status, 200) << method;
      EXPECT_EQ(metrics.Header("Content-Type"), "text/plain; charset=utf-8") << method;
    }
    // A proxy on this host that forwards to the console must not hand the
    // metrics on.
    for (const char* forwarded : {"X-Forwarded-For", "X-Real-IP", "Forwarded"}) {
      auto refused =
          Fetch(HttpTarget(kDefaultWebPort, "127.0.0.1"), GetRequest("/metrics", {{forwarded, "203.0.113.9"}}));
      EXPECT_EQ(refused.status, 403) << forwarded;
    }
    EXPECT_THAT(AuditMessages(), IsEmpty()) << "the metrics are not audited";
    if (c.other_host != nullptr) {
      auto console = Fetch(HttpTarget(kDefaultWebPort, c.other_host, "127.0.0.3"), PostRequest("/metrics"));
      EXPECT_EQ(console.status, 404) << "the console itself has no /metrics";
      EXPECT_THAT(AuditMessages(), ElementsAre("[127.0.0.3] (anonymous/web) POST /metrics → ERROR"));
    }
    EXPECT_TRUE(panel_->WaitForLog("Start metrics server on 127.0.0.1:8098"));
    EXPECT_EQ(panel_->Stop(), 0);
    // Only GET is searched for, since the POST to the console's /metrics just above rightly has a
    // request line.
    EXPECT_THAT(PanelStdout(), Not(HasSubstr("GET /metrics")))
        << "the metrics are not in the request log";
  }
}

TEST_F(ConsoleTest, AnInvalidWebIPFallsBackToAllAddresses) {
  // The first value has an octet above 255, the second an IPv6 zone. Neither keeps the panel from
  // starting: it logs the error and listens on 0.0.0.0.
  for (const char* web_ip : {"10.0.0.300", "fe80::1%lo"}) {
    Start({std::string("WebIP=") + web_ip});
    EXPECT_EQ(Fetch(kServerConsole, GetRequest("/favicon.svg")).status, 200) << web_ip;
    EXPECT_TRUE(panel_->WaitForLog(std::string("ERROR: Wrong WEB console IP: ") + web_ip));
    EXPECT_TRUE(panel_->WaitForLog("INFO: WEB console IP set 0.0.0.0"));
    EXPECT_EQ(panel_->Stop(), 0);
  }
}

TEST_F(ConsoleTest, SurvivesMalformedRequests) {
  Start();
  ASSERT_EQ(Fetch(kServerConsole, GetRequest("/favicon.svg")).status, 200);
  // The first entry needs its explicit length of 11: it contains zero bytes, and a string built
  // from the bare literal would end after four. In the last one "zz" is no hexadecimal chunk size.
  const std::string requests[] = {
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",  // a TLS hello
      "GET\r\n\r\n",
      "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
      "BREW /pot HTTP/1.1\r\n\r\n",
      "POST /nothing HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const auto& request : requests) {
    // A new connection for each request, so that one the panel has closed cannot affect the next.
    auto connection = HttpConnection::Open(kServerConsole);
    ASSERT_TRUE(connection);
    connection->Send(request);
    auto answer = connection->Receive();
    // No status at all (0) or an error is accepted; a 200 or a redirect would mean the request had
    // been taken as valid.
    EXPECT_TRUE(answer.status == 0 || answer.status >= 400) << answer.status << " for " << request.substr(0, 60);
  }
  auto after = Fetch(kServerConsole, GetRequest("/favicon.svg"));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(panel_->Stop(), 0);
}

// The first line of the panel's standard output once it is whole (up to
// 60 s), or "".
std::string FirstStdoutLine() {
  // 1200 tries 50 ms apart. A line without its newline yet counts as not there, so a half-written
  // one is never returned.
  for (int i = 0; i < 1200; ++i) {
    const std::string out = PanelStdout();
    if (auto end = out.find('\n'); end != std::string::npos) return out.substr(0, end);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// The file of the user "admin" whose password is `password`.
std::string AdminFile(const std::string& password, bool force_password_change) {
  // The hash goes into the JSON unescaped, which works because bcrypt's output has neither quotes
  // nor backslashes.
  return R"({"username":"admin","password":")" + GetBcryptHash(password) + R"(","groups":["admin"],)" +
         R"("force_password_change":)" + (force_password_change ? "true" : "false") + "}";
}

// The first line on standard output says where the console answers, as
// the settings give it, and how the first login goes while it still waits:
// with no user yet, or with "admin" still on the initial password. It names
// where that password comes from, never the password.
TEST_F(ConsoleTest, TheStartPrintsTheConsoleUrlAndTheFirstLoginWhileItWaits) {
  const std::string initial_password = "Start-Line-Initial-4411";
  ::setenv("CORVATEL_ADMIN_PASSWORD", initial_password.c_str(), 1);
  // Expected in two cases only: no user file at all, and an admin file with the initial password
  // and the forced change. A forced change away from another password must not bring the hint.
  const std::string kHint =
      "; first login: user admin with the initial administrator password (setting CORVATEL_ADMIN_PASSWORD), "
      "changed at that login";
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    std::optional<std::string> admin_file;  // none: a host that has never seen the panel
    HttpTarget console;
    std::string line;
  };
  // clang-format off
  const Case cases[] = {
      {"fresh host", {}, std::nullopt, HttpTarget(kDefaultWebPort),
       "CORVATEL console: http://<this host's address>:8098/ (listening on every IPv4 address)" + kHint},
      {"every address of both families, over IPv6", {"WebIP=::"}, AdminFile("Chosen-Later-7702", false),
       HttpTarget(kDefaultWebPort, "::1"), "CORVATEL console: http://<this host's address>:8098/ (listening on every address)"},
      {"every address of both families, over IPv4", {"WebIP=::"}, AdminFile("Chosen-Later-7702", false),
       HttpTarget(kDefaultWebPort), "CORVATEL console: http://<this host's address>:8098/ (listening on every address)"},
      {"admin still on the initial password", {"WebIP=127.0.0.1", "WebPort=8123"},
       AdminFile(initial_password, true), HttpTarget(8123), "CORVATEL console: http://127.0.0.1:8123/" + kHint},
      {"admin has chosen a password", {"WebIP=127.0.0.1", "WebPort=8123"}, AdminFile("Chosen-Later-7702", false),
       HttpTarget(8123), "CORVATEL console: http://127.0.0.1:8123/"},
      {"admin must change a password other than the initial one", {"WebIP=::1"},
       AdminFile("Reset-By-Another-5180", true), HttpTarget(kDefaultWebPort, "::1"),
       "CORVATEL console: http://[::1]:8098/"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareHost(c.settings);
    // Between preparing and starting, so that the panel finds the user at its start; without a
    // file the host stays fresh.
    if (c.admin_file) WriteDataFile("users/admin", *c.admin_file);
    panel_.emplace();
    ASSERT_TRUE(panel_->started());
    // The whole line is compared, so a hint too many fails just as a missing one does.
    EXPECT_EQ(FirstStdoutLine(), c.line);
    EXPECT_EQ(Fetch(c.console, GetRequest("/login")).status, 200) << "the console answers where the line says";
    EXPECT_EQ(panel_->Stop(), 0);
    EXPECT_THAT(PanelStdout(), Not(HasSubstr(initial_password)));
  }
  ::unsetenv("CORVATEL_ADMIN_PASSWORD");
}

// A listening socket of the test's own on 0.0.0.0:port.
class PortHolder {
 public:
  // Check ok() after construction: a failure in socket, bind or listen is reported there and not
  // thrown.
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The zeroed sin_addr is INADDR_ANY, that is 0.0.0.0.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    int yes = 1;  // the port may still hold connections of the last test in TIME_WAIT
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Listening matters as much as binding: on Linux two sockets with SO_REUSEADDR may share a
    // port as long as neither listens.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST_F(ConsoleTest, AConsoleThatCannotListenSaysWhyAndFails) {
  struct Case {
    std::vector<std::string> settings;
    bool port_taken;
    const char* error;
  };
  // One port in use, one that is no number and one above 65535. The message repeats the port as it
  // was set and puts an IPv6 address in brackets.
  const Case cases[] = {
      {{}, true, "ERROR: Cannot start WEB console on 0.0.0.0:8098: Address already in use"},
      {{"WebPort=http"}, false, "ERROR: Cannot start WEB console on 0.0.0.0:http: invalid port"},
      {{"WebIP=::1", "WebPort=70000"}, false, "ERROR: Cannot start WEB console on [::1]:70000: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    PrepareHost(c.settings);
    // Declared before the panel and so destroyed after it: the port stays taken for the panel's
    // whole life and is free again in the next round.
    std::optional<PortHolder> holder;
    if (c.port_taken) {
      holder.emplace(kDefaultWebPort);
      ASSERT_TRUE(holder->ok());
    }
    // A local panel, not panel_, because Start would demand the listening line; this process has
    // to end by itself with a nonzero code.
    RunningPanel panel;
    EXPECT_NE(panel.WaitForExit(), 0);
    std::vector<std::string> messages = PanelLogMessages();
    EXPECT_THAT(messages, ::testing::Contains(c.error));
    // Whoever started it by hand reads why on standard error, and no
    // address where nothing answers.
    const std::string reason = std::string(c.error).substr(std::string("ERROR: ").size());
    auto printed = ReadWholeFile(kPanelStderr);
    // Exact equality: the reason must be the sole output there, and an unreadable file counts as
    // empty and fails.
    EXPECT_EQ(printed ? *printed : "", reason + "\n");
    EXPECT_THAT(PanelStdout(), Not(HasSubstr("CORVATEL console:")));
  }
}

}  // namespace
}  // namespace corvatel::testing
