// The certificate-mode listener of the real binary over HTTP/2 and
// HTTP/1.1: which protocol ALPN settles on, the same answers from the same
// routes over both, and the known HTTP/2 floods ending the flooding
// connection while other clients are still served. The certificate comes
// from the cache (self-signed, trusted by the client), so no ACME server is
// needed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvatel/accounts/accounts.h"
#include "http/http_client.h"
#include "http/running_panel.h"
#include "http/tls_fetch.h"
#include "support/test_certificate.h"

namespace corvatel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kCachedCertificate = "ssl/panel.corvatel.test.pem";
const std::string kOrigin = std::string("https://") + kDomain;
// The administrators who log in over HTTP/2 and over HTTP/1.1.
constexpr const char* kHttp2User = "carol";
constexpr const char* kHttp11User = "dave";

std::string UserFile(const std::string& name, const std::string& password) {
  return R"({"username":")" + name + R"(","email":")" + name + R"(@example.org","password":")" +
         GetBcryptHash(password) + R"(","groups":["admin"],"force_password_change":true})";
}

// A TLS connection to the panel's port 443 offering `protocols` by ALPN,
// from the loopback address `source`, or from an IPv6 address routed to lo
// (RouteToLoopback) to ::1.
class TlsConnection {
 public:
  explicit TlsConnection(const std::vector<std::string>& protocols, const char* source = "127.0.0.1") {
    context_ = SSL_CTX_new(TLS_client_method());
    const bool v6 = std::string_view(source).find(':') != std::string_view::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // A handshake the panel never takes up fails instead of hanging.
    const timeval patience{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    int yes = 1;
    ::setsockopt(fd_, SOL_IP, IP_FREEBIND, &yes, sizeof yes);
    sockaddr_storage local{}, address{};
    socklen_t length = sizeof(sockaddr_in);
    if (v6) {
      auto* from = reinterpret_cast<sockaddr_in6*>(&local);
      auto* to = reinterpret_cast<sockaddr_in6*>(&address);
      from->sin6_family = to->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, source, &from->sin6_addr);
      to->sin6_port = htons(443);
      to->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    } else {
      auto* from = reinterpret_cast<sockaddr_in*>(&local);
      auto* to = reinterpret_cast<sockaddr_in*>(&address);
      from->sin_family = to->sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from->sin_addr);
      to->sin_port = htons(443);
      to->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      return;
    }
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, kDomain);
    std::string wire;
    for (const auto& protocol : protocols) wire += static_cast<char>(protocol.size()) + protocol;
    if (!wire.empty()) {
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned int>(wire.size()));
    }
    handshaken_ = SSL_connect(ssl_) == 1;
  }
  ~TlsConnection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(context_);
  }
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  bool handshaken() const { return handshaken_; }
  std::string protocol() const {
    const unsigned char* chosen = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &chosen, &length);
    return std::string(reinterpret_cast<const char*>(chosen), length);
  }

  // False once the server has closed the connection.
  bool Write(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const int written = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      if (written <= 0) return false;
      sent += static_cast<size_t>(written);
      Drain(0ms);
    }
    return !closed_;
  }

  // Reads what arrives for `wait`; true once the server has closed.
  bool Drain(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    char buffer[16384];
    while (!closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd watched{fd_, POLLIN, 0};
      if (SSL_pending(ssl_) == 0 && ::poll(&watched, 1, static_cast<int>(std::max(left.count(), 0L))) <= 0) break;
      const int read = SSL_read(ssl_, buffer, sizeof buffer);
      if (read <= 0) {
        closed_ = true;
      } else if (keep_) {
        received_.append(buffer, static_cast<size_t>(read));
      }
    }
    return closed_;
  }

  // From now on what Drain() reads is kept in received().
  void Keep() { keep_ = true; }
  const std::string& received() const { return received_; }

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool handshaken_ = false;
  bool closed_ = false;
  bool keep_ = false;
  std::string received_;
};

// --- HTTP/2 frames, written by hand for the floods ------------------------

constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7, kWindowUpdate = 8,
                  kContinuation = 9;
constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string frame;
  const size_t length = payload.size();
  frame += static_cast<char>(length >> 16);
  frame += static_cast<char>(length >> 8);
  frame += static_cast<char>(length);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) frame += static_cast<char>((stream >> shift) & 0xff);
  return frame + payload;
}

// An HPACK string of fewer than 127 bytes, not Huffman-coded.
std::string ShortString(const std::string& text) { return static_cast<char>(text.size()) + text; }

// GET (or POST) `path` on the panel: :method and :scheme https from the
// static table, :path and :authority as literals with indexed names.
std::string RequestBlock(const std::string& path = "/login", bool post = false) {
  return std::string(post ? "\x83" : "\x82") + "\x87" + '\x04' + ShortString(path) + '\x01' + ShortString(kDomain);
}

std::string Preface(const std::string& settings = "") {
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(kSettings, 0, 0, settings);
}

struct ReceivedFrame {
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
  std::string payload;
};

// The whole frames in `bytes`, as the server sent them.
std::vector<ReceivedFrame> FramesIn(const std::string& bytes) {
  std::vector<ReceivedFrame> frames;
  for (size_t at = 0; at + 9 <= bytes.size();) {
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])); };
    const size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    if (at + 9 + length > bytes.size()) break;
    frames.push_back({static_cast<uint8_t>(byte(3)), static_cast<uint8_t>(byte(4)),
                      (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fffffff,
                      bytes.substr(at + 9, length)});
    at += 9 + length;
  }
  return frames;
}

// The :status of a header block, decoded by `inflater`, which has decoded
// the connection's blocks before it in order.
std::string DecodedStatus(nghttp2_hd_inflater* inflater, const std::string& block) {
  std::string status;
  auto* in = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  while (true) {
    nghttp2_nv field{};
    int flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &field, &flags, in, left, 1);
    if (used < 0) break;
    in += used;
    left -= static_cast<size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 &&
        std::string_view(reinterpret_cast<const char*>(field.name), field.namelen) == ":status") {
      status.assign(reinterpret_cast<const char*>(field.value), field.valuelen);
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0 || ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && used == 0)) break;
  }
  nghttp2_hd_inflate_end_headers(inflater);
  return status;
}

// The :status of the first header block the server sent.
std::string FirstStatus(const std::string& block) {
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return "";
  std::string status = DecodedStatus(inflater, block);
  nghttp2_hd_inflate_del(inflater);
  return status;
}

// The :status of each stream's first header block in `received`: the blocks
// are decoded in the order they came, as the server's encoder numbered its
// table (a status the static table lacks, 408, is sent again as a
// reference to what the first one added).
std::map<uint32_t, std::string> StatusesIn(const std::string& received) {
  std::map<uint32_t, std::string> statuses;
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return statuses;
  for (const ReceivedFrame& frame : FramesIn(received)) {
    if (frame.type == kHeaders) statuses.try_emplace(frame.stream, DecodedStatus(inflater, frame.payload));
  }
  nghttp2_hd_inflate_del(inflater);
  return statuses;
}

std::string WindowUpdate(uint32_t stream, uint32_t increment) {
  std::string payload;
  for (int shift : {24, 16, 8, 0}) payload += static_cast<char>((increment >> shift) & 0xff);
  return Frame(kWindowUpdate, 0, stream, payload);
}

// SETTINGS_INITIAL_WINDOW_SIZE of `bytes`.
std::string InitialWindow(uint32_t bytes) {
  std::string setting("\x00\x04", 2);
  for (int shift : {24, 16, 8, 0}) setting += static_cast<char>((bytes >> shift) & 0xff);
  return setting;
}

// The :status the server answered `stream` with, empty when none came.
std::string StatusOf(const std::string& received, uint32_t stream) {
  const std::map<uint32_t, std::string> statuses = StatusesIn(received);
  auto it = statuses.find(stream);
  return it == statuses.end() ? "" : it->second;
}

// Sends `frames` (made by the generator, `count` times) on a fresh h2
// connection.
struct Flood {
  const char* name;
  std::string opening;
  std::function<std::string(uint32_t i)> frame;
  uint32_t count;
  bool closes;  // the server must end the connection
};

class Http2Test : public ::testing::Test {
 public:
  // A flood's writes meet a connection the panel has closed.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    auto certificate = MakeSelfSigned(kDomain, -1h, 90 * 24h);
    trusted_ = certificate.certificate_pem;
    PrepareHost({"LetsEncrypSSL=yes", std::string("Domain=") + kDomain, "ACMEDirectory=https://localhost:1/dir"});
    WriteDataFile(kCachedCertificate, certificate.key_pem + certificate.certificate_pem);
    for (const char* user : {kHttp2User, kHttp11User})
      WriteDataFile(std::string("users/") + user, UserFile(user, "first-Pass-1"));
    panel_.emplace();
    ASSERT_TRUE(panel_->started());
    ASSERT_TRUE(panel_->WaitForLog("All configuration loaded successfully"));
    ASSERT_TRUE(HttpConnection::Open(HttpTarget(443)).has_value());
  }

  FetchOptions Options(bool h2) const {
    FetchOptions options;
    options.trusted_pem = trusted_;
    options.offer_h2 = h2;
    return options;
  }

  // The console login of the HTTP/2 user, from 127.0.0.1.
  Fetched LogInOverHttp2() const {
    FetchOptions options = Options(true);
    options.method = "POST";
    options.body = std::string("username=") + kHttp2User + "&password=first-Pass-1&submit=submit";
    options.headers = {"Content-Type: application/x-www-form-urlencoded"};
    return CurlFetch(kOrigin + "/login", options);
  }

  Fetched Get(const std::string& path, bool h2, std::vector<std::string> headers = {}) const {
    FetchOptions options = Options(h2);
    options.headers = std::move(headers);
    return CurlFetch(kOrigin + path, options);
  }

  std::string trusted_;
  std::optional<RunningPanel> panel_;
};

TEST_F(Http2Test, TheServersOrderOfProtocolsDecides) {
  struct Case {
    const char* name;
    std::vector<std::string> offered;
    bool handshake;
    std::string chosen;
  } cases[] = {
      {"h2 first", {"h2", "http/1.1"}, true, "h2"},
      {"http/1.1 first", {"http/1.1", "h2"}, true, "h2"},
      {"http/1.1 alone", {"http/1.1"}, true, "http/1.1"},
      {"no ALPN", {}, true, ""},
      {"only unknown protocols", {"spdy/3.1"}, true, ""},
      {"acme-tls/1 after http/1.1", {"acme-tls/1", "http/1.1"}, true, "http/1.1"},
      {"acme-tls/1 with no challenge pending", {"acme-tls/1"}, false, ""},
  };
  for (const auto& c : cases) {
    TlsConnection connection(c.offered);
    EXPECT_EQ(connection.handshaken(), c.handshake) << c.name;
    if (c.handshake) {
      EXPECT_EQ(connection.protocol(), c.chosen) << c.name;
    }
  }
  // Without ALPN the client speaks HTTP/1.1, and is answered.
  FetchOptions no_alpn = Options(true);
  no_alpn.alpn = false;
  Fetched plain = CurlFetch(kOrigin + "/login", no_alpn);
  EXPECT_EQ(plain.status, 200) << curl_easy_strerror(plain.code);
  EXPECT_EQ(plain.http_version, CURL_HTTP_VERSION_1_1);
}

// Every route group answers alike over both protocols: each step runs over
// HTTP/2 for one administrator and over HTTP/1.1 for another, and the two
// answers must agree in status, in the headers that matter and, where it
// does not name the caller or the moment, in body.
TEST_F(Http2Test, RoutesAnswerAlikeOverHttp2AndHttp11) {
  struct State {
    std::string cookie;
    std::string etag;
    std::string backup;
    std::string archive;
  };
  struct Step {
    const char* name;
    int status;
    bool same_body;
    std::vector<std::string> headers_compared;
    std::function<Fetched(const Http2Test&, bool h2, State&)> send;
  };
  auto with_session = [](const State& state, std::vector<std::string> more = {}) {
    more.push_back("Cookie: " + state.cookie);
    more.push_back("Origin: " + kOrigin);
    return more;
  };
  auto send = [with_session](std::string method, std::string path, std::string body, std::string type) {
    return [=](const Http2Test& test, bool h2, State& state) {
      FetchOptions options = test.Options(h2);
      options.method = method;
      options.body = body;
      options.headers = with_session(state, {"Content-Type: " + type});
      return CurlFetch(kOrigin + path, options);
    };
  };
  const std::vector<Step> steps = {
      {"login",
       303,
       true,
       {"Location"},
       [](const Http2Test& test, bool h2, State& state) {
         FetchOptions options = test.Options(h2);
         options.method = "POST";
         options.body =
             std::string("username=") + (h2 ? kHttp2User : kHttp11User) + "&password=first-Pass-1&submit=submit";
         options.headers = {"Content-Type: application/x-www-form-urlencoded"};
         Fetched login = CurlFetch(kOrigin + "/login", options);
         const std::string cookie = login.Header("Set-Cookie");
         EXPECT_THAT(cookie, HasSubstr("; HttpOnly; Secure; SameSite=Lax"));
         state.cookie = cookie.substr(0, cookie.find(';'));
         return login;
       }},
      {"forced password change page",
       200,
       false,
       {"Content-Type"},
       [with_session](const Http2Test& test, bool h2, State& state) {
         return test.Get("/change_password", h2, with_session(state));
       }},
      {"forced password change",
       200,
       true,
       {"Content-Type"},
       send("PUT", "/api/v1/change_password", R"({"password":"Second-Pass-22"})", "application/json")},
      {"body past the route's limit",
       413,
       true,
       {"Content-Type"},
       send("PUT", "/api/v1/system_users/theme", R"({"theme":")" + std::string(300 << 10, 'x') + R"("})",
            "application/json")},
      {"api read",
       200,
       false,
       {"Content-Type"},
       [with_session](const Http2Test& test, bool h2, State& state) {
         return test.Get("/api/v1/system/status", h2, with_session(state));
       }},
      {"api change",
       200,
       false,
       {"Content-Type"},
       [send](const Http2Test& test, bool h2, State& state) {
         Fetched made = send("POST", "/api/v1/backups", R"({"statistics":false})", "application/json")(test, h2, state);
         const size_t at = made.body.find("\"backup_name\":\"");
         if (at != std::string::npos) {
           state.backup = made.body.substr(at + 15, made.body.find('"', at + 15) - at - 15);
         }
         return made;
       }},
      {"download",
       200,
       false,
       {"Content-Type"},
       [with_session](const Http2Test& test, bool h2, State& state) {
         Fetched archive = test.Get("/api/v1/backups/" + state.backup, h2, with_session(state));
         state.archive = archive.body;
         return archive;
       }},
      {"backup upload",
       200,
       false,
       {"Content-Type"},
       [](const Http2Test& test, bool h2, State& state) {
         FetchOptions options = test.Options(h2);
         options.method = "POST";
         options.body = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"uploaded-" +
                        std::string(h2 ? "2" : "1") + ".zip\"\r\nContent-Type: application/zip\r\n\r\n" +
                        state.archive + "\r\n--b0undary--\r\n";
         options.headers = {"Cookie: " + state.cookie, "Origin: " + kOrigin,
                            "Content-Type: multipart/form-data; boundary=b0undary"};
         return CurlFetch(kOrigin + "/api/v1/backups/upload", options);
       }},
      {"console page",
       200,
       false,
       {"Content-Type"},
       [with_session](const Http2Test& test, bool h2, State& state) { return test.Get("/", h2, with_session(state)); }},
      {"static file",
       200,
       true,
       {"Content-Type", "ETag", "Cache-Control"},
       [](const Http2Test& test, bool h2, State& state) {
         Fetched file = test.Get("/css/corvatel.css", h2);
         state.etag = file.Header("ETag");
         return file;
       }},
      {"static file unchanged",
       304,
       true,
       {"ETag"},
       [](const Http2Test& test, bool h2, State& state) {
         return test.Get("/css/corvatel.css", h2, {"If-None-Match: " + state.etag});
       }},
      {"gzip",
       200,
       true,
       {"Content-Encoding", "Vary", "Content-Type"},
       [](const Http2Test& test, bool h2, State&) {
         return test.Get("/css/corvatel.css", h2, {"Accept-Encoding: gzip"});
       }},
      {"trailing slash",
       301,
       true,
       {"Location"},
       [](const Http2Test& test, bool h2, State&) { return test.Get("/login/?next=1", h2); }},
      {"no route",
       404,
       true,
       {"Content-Type"},
       [](const Http2Test& test, bool h2, State&) { return test.Get("/no/such/page", h2); }},
      {"event stream",
       200,
       false,
       {"Content-Type", "Cache-Control"},
       [send, with_session](const Http2Test& test, bool h2, State& state) {
         EXPECT_EQ(send("POST", "/api/v1/integrity/audit", "{}", "application/json")(test, h2, state).status, 200);
         FetchOptions options = test.Options(h2);
         options.headers = with_session(state);
         options.until = "event: done";
         return CurlFetch(kOrigin + "/api/v1/integrity/log/stream", options);
       }},
  };

  State states[2];
  for (const Step& step : steps) {
    Fetched answers[2];
    for (int h2 : {1, 0}) {
      answers[h2] = step.send(*this, h2 == 1, states[h2]);
      EXPECT_EQ(answers[h2].status, step.status) << step.name << (h2 ? " over HTTP/2: " : " over HTTP/1.1: ")
                                                 << curl_easy_strerror(answers[h2].code) << " " << answers[h2].body;
      EXPECT_EQ(answers[h2].http_version, h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1) << step.name;
    }
    for (const auto& name : step.headers_compared) {
      EXPECT_EQ(answers[1].Header(name), answers[0].Header(name)) << step.name << ": " << name;
    }
    if (step.same_body) {
      EXPECT_EQ(answers[1].body, answers[0].body) << step.name;
    }
  }
  EXPECT_THAT(states[1].archive, ::testing::StartsWith("PK"));
  EXPECT_THAT(states[1].cookie, ::testing::Not(::testing::IsEmpty()));

  // Each protocol's changes left the same audit lines, from the client's
  // address.
  std::vector<std::string> audit[2];
  for (const auto& line : AuditMessages()) {
    if (line.find(std::string("(") + kHttp2User) != std::string::npos) audit[1].push_back(line.substr(line.find(')')));
    if (line.find(std::string("(") + kHttp11User) != std::string::npos) audit[0].push_back(line.substr(line.find(')')));
  }
  EXPECT_EQ(audit[1], audit[0]);
  EXPECT_FALSE(audit[1].empty());
  for (const auto& line : AuditMessages()) {
    if (line.find(kHttp2User) != std::string::npos) {
      EXPECT_THAT(line, ::testing::StartsWith("[127.0.0.1]"));
    }
  }
}

TEST_F(Http2Test, FloodsEndTheFloodingConnectionAndLeaveOthersServed) {
  const std::string big_value(4000, 'v');
  const std::vector<Flood> floods = {
      {"rapid reset", "",
       [](uint32_t i) {
         const uint32_t stream = 2 * i + 1;
         return Frame(kHeaders, kEndStream | kEndHeaders, stream, RequestBlock()) +
                Frame(kRstStream, 0, stream, std::string("\0\0\0\x08", 4));
       },
       20000, true},
      {"CONTINUATION without end", Frame(kHeaders, 0, 1, RequestBlock()),
       [](uint32_t) {
         return Frame(kContinuation, 0, 1,
                      std::string("\x40") + ShortString("x-more") + ShortString(std::string(100, 'c')));
       },
       20000, true},
      {"HPACK table that expands",
       // One large entry into the dynamic table, then a stream of one-byte
       // references to it.
       Frame(kHeaders, kEndStream, 1, RequestBlock() + "\x40" + ShortString("x-big") + "\x7f\xa1\x1e" + big_value),
       [](uint32_t) { return Frame(kContinuation, 0, 1, std::string(1000, '\xbe')); }, 5000, true},
      {"SETTINGS flood", "", [](uint32_t) { return Frame(kSettings, 0, 0, ""); }, 50000, true},
      {"PING flood", "", [](uint32_t i) { return Frame(kPing, 0, 0, std::string(8, static_cast<char>(i))); }, 50000,
       true},
      // The login form waits for its body, which never grows.
      {"empty DATA flood", Frame(kHeaders, kEndHeaders, 1, RequestBlock("/login", true)),
       [](uint32_t) { return Frame(kData, 0, 1, ""); }, 50000, true},
      {"zero window held open",
       // Initial window 0: no answer can be written, the streams stay open.
       Frame(kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6)),
       [](uint32_t i) { return Frame(kHeaders, kEndStream | kEndHeaders, 2 * i + 1, RequestBlock("/")); }, 100, false},
  };
  for (const Flood& flood : floods) {
    TlsConnection flooding({"h2"});
    ASSERT_EQ(flooding.protocol(), "h2") << flood.name;
    auto sent = std::async(std::launch::async, [&] {
      if (!flooding.Write(Preface() + flood.opening)) return;
      std::string batch;
      for (uint32_t i = 0; i < flood.count; ++i) {
        batch += flood.frame(i);
        if (batch.size() < 16384 && i + 1 < flood.count) continue;
        if (!flooding.Write(batch)) return;
        batch.clear();
      }
    });
    // Another client is answered while the flood runs.
    Fetched other = Get("/login", true);
    EXPECT_EQ(other.status, 200) << flood.name << ": " << curl_easy_strerror(other.code);
    sent.wait();
    if (flood.closes) {
      EXPECT_TRUE(flooding.Drain(5s)) << flood.name << ": the connection stayed open";
    }
    EXPECT_EQ(Get("/login", true).status, 200) << flood.name << " after the flood";
  }
}

// The panel's threads and resident memory (KiB) now.
std::pair<size_t, size_t> ThreadsAndMemory(pid_t pid) {
  std::pair<size_t, size_t> counts;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) counts.first = std::stoul(line.substr(8));
    if (line.starts_with("VmRSS:")) counts.second = std::stoul(line.substr(6));
  }
  return counts;
}

// Connections from one address that keep every stream's window at 0 and
// ask, on each of 100 streams, for a public file of some size: their
// handlers run on the listener's workers, the answers made for them while
// nothing can be sent stay within a small room per connection, and
// another client logs in meanwhile.
TEST_F(Http2Test, ClosedWindowsHoldBoundedThreadsAndMemory) {
  constexpr int kConnections = 64;
  constexpr uint32_t kStreams = 100;
  const auto [threads_before, memory_before] = ThreadsAndMemory(panel_->pid());
  std::vector<std::unique_ptr<TlsConnection>> stalled;
  for (int i = 0; i < kConnections; ++i) {
    stalled.push_back(std::make_unique<TlsConnection>(std::vector<std::string>{"h2"}, "127.0.0.9"));
    std::string requests = Preface(std::string("\x00\x04\x00\x00\x00\x00", 6));
    for (uint32_t stream = 1; stream < 2 * kStreams; stream += 2) {
      requests += Frame(kHeaders, kEndStream | kEndHeaders, stream, RequestBlock("/vendor/bootstrap.min.css"));
    }
    ASSERT_TRUE(stalled.back()->Write(requests)) << "connection " << i;
  }
  std::this_thread::sleep_for(2s);
  const Fetched page = Get("/login", true);
  EXPECT_EQ(page.status, 200) << curl_easy_strerror(page.code);
  const auto [threads, memory] = ThreadsAndMemory(panel_->pid());
  std::printf("%d connections x %u stalled streams: %zu threads (%zu before), %+ld KiB resident\n", kConnections,
              kStreams, threads, threads_before, static_cast<long>(memory) - static_cast<long>(memory_before));
  EXPECT_LE(threads, threads_before + 64) << "the handlers' share of the workers and a few for turns";
  EXPECT_LE(memory, memory_before + 32 * 1024) << "the answers held for closed windows are bounded";
  for (auto& connection : stalled) EXPECT_FALSE(connection->Drain(0ms)) << "the connection waits for its window";
  // All end at once, with the handlers of their waiting streams still
  // queued: those find their connections gone without a worker each.
  stalled.clear();
  std::this_thread::sleep_for(2s);
  EXPECT_LE(ThreadsAndMemory(panel_->pid()).first, threads_before + 64) << "after the connections ended";
}

// The same from 384 addresses of one IPv6 /64, one connection each: one
// host with a /64 is one address, whose answers held for closed windows are
// bounded as one address's.
TEST_F(Http2Test, ClosedWindowsOfManyAddressesOfOneSlash64HoldBoundedMemory) {
  constexpr int kAddresses = 384;
  constexpr uint32_t kStreams = 100;
  ASSERT_TRUE(RouteToLoopback("2001:db8:65::/64"));
  const auto [threads_before, memory_before] = ThreadsAndMemory(panel_->pid());
  std::vector<std::unique_ptr<TlsConnection>> stalled(kAddresses);
  std::vector<std::thread> openers;
  for (int part = 0; part < 4; ++part) {
    openers.emplace_back([&stalled, part] {
      std::string requests = Preface(std::string("\x00\x04\x00\x00\x00\x00", 6));
      for (uint32_t stream = 1; stream < 2 * kStreams; stream += 2) {
        const char* path = stream % 4 == 1 ? "/vendor/bootstrap.min.css" : "/login";
        requests += Frame(kHeaders, kEndStream | kEndHeaders, stream, RequestBlock(path));
      }
      for (int i = part; i < kAddresses; i += 4) {
        const std::string source = "2001:db8:65::" + std::to_string(i + 1);
        auto& connection = stalled[static_cast<size_t>(i)];
        connection = std::make_unique<TlsConnection>(std::vector<std::string>{"h2"}, source.c_str());
        if (connection->handshaken()) connection->Write(requests);
      }
    });
  }
  for (auto& opener : openers) opener.join();
  std::this_thread::sleep_for(2s);
  const Fetched page = Get("/login", true);
  EXPECT_EQ(page.status, 200) << curl_easy_strerror(page.code);
  const auto [threads, memory] = ThreadsAndMemory(panel_->pid());
  std::printf("%d addresses of one /64 x %u stalled streams: %zu threads (%zu before), %+ld KiB resident\n",
              kAddresses, kStreams, threads, threads_before, static_cast<long>(memory) - static_cast<long>(memory_before));
  EXPECT_LE(threads, threads_before + 64) << "the handlers' share of the workers and a few for turns";
  EXPECT_LE(memory, memory_before + 32 * 1024) << "the answers held for the /64's closed windows are one address's";
  stalled.clear();
}

// A stream whose peer takes its large answer slowly, a window's worth at a
// time, leaves the connection's other streams served at once.
TEST_F(Http2Test, ASlowDownloadLeavesItsConnectionsOtherStreamsServed) {
  TlsConnection client({"h2"});
  ASSERT_TRUE(client.handshaken());
  client.Keep();
  ASSERT_TRUE(client.Write(Preface(InitialWindow(4096)) + WindowUpdate(0, 1u << 30) +
                           Frame(kHeaders, kEndStream | kEndHeaders, 1, RequestBlock("/vendor/bootstrap.min.css"))));
  std::string small;
  for (uint32_t stream : {3, 5, 7}) {
    small += Frame(kHeaders, kEndStream | kEndHeaders, stream, RequestBlock("/robots.txt"));
  }
  // One thread writes: the window updates of the download, and the small
  // requests 600 ms into it.
  const auto start = std::chrono::steady_clock::now();
  for (bool asked = false; std::chrono::steady_clock::now() - start < 3600ms;) {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(client.Write(WindowUpdate(1, 4096)));
    if (!asked && std::chrono::steady_clock::now() - start >= 600ms) {
      ASSERT_TRUE(client.Write(small));
      asked = true;
    }
  }
  client.Drain(200ms);
  EXPECT_EQ(StatusOf(client.received(), 1), "200") << "the download has begun";
  for (uint32_t stream : {3, 5, 7}) {
    EXPECT_EQ(StatusOf(client.received(), stream), "200") << "stream " << stream;
  }
}

// More HTTP/2 connections than the listener has workers, 64 (the most one
// address may open) from each of four addresses, each between requests:
// they hold no worker while they wait, so a login over HTTP/1.1 from
// another address is served, and so is a request on each of them.
TEST_F(Http2Test, Http2ConnectionsOfManyAddressesHoldNoWorkerWhileTheyWait) {
  // Opened at once from the four addresses, well within the 10 s an idle
  // connection is kept.
  std::vector<std::unique_ptr<TlsConnection>> waiting(4 * 64);
  std::vector<std::thread> openers;
  for (int address = 0; address < 4; ++address) {
    openers.emplace_back([&waiting, address] {
      const std::string source = "127.0.0." + std::to_string(20 + address);
      for (int i = 0; i < 64; ++i) {
        auto& connection = waiting[static_cast<size_t>(address * 64 + i)];
        connection = std::make_unique<TlsConnection>(std::vector<std::string>{"h2"}, source.c_str());
        if (connection->handshaken()) connection->Write(Preface());
      }
    });
  }
  for (auto& opener : openers) opener.join();
  for (auto& connection : waiting) ASSERT_TRUE(connection->handshaken());
  std::this_thread::sleep_for(500ms);

  TlsConnection user({"http/1.1"}, "127.0.0.50");
  ASSERT_TRUE(user.handshaken()) << "the handshake of another address is taken up";
  user.Keep();
  const std::string body = std::string("username=") + kHttp11User + "&password=first-Pass-1&submit=submit";
  // Write() answers false once the panel has closed the connection, which
  // it may do at once after answering: what it answered tells.
  user.Write(std::string("POST /login HTTP/1.1\r\nHost: ") + kDomain +
             "\r\nContent-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  user.Drain(10s);
  EXPECT_THAT(user.received(), ::testing::StartsWith("HTTP/1.1 303 ")) << "the login is served";

  for (auto& connection : waiting) {
    connection->Keep();
    connection->Write(Frame(kHeaders, kEndStream | kEndHeaders, 1, RequestBlock("/robots.txt")));
  }
  const auto until = std::chrono::steady_clock::now() + 15s;
  size_t answered = 0;
  for (auto& connection : waiting) {
    while (StatusOf(connection->received(), 1).empty() && std::chrono::steady_clock::now() < until &&
           !connection->Drain(100ms)) {
    }
    answered += StatusOf(connection->received(), 1) == "200" ? 1 : 0;
  }
  EXPECT_EQ(answered, waiting.size()) << "a request on each connection is answered";
}

// 64 connections from each of two addresses, each with a hundred logins
// whose header lists are 28 KB and cost the sender a few bytes each (one
// large HPACK table entry referenced seven times), and whose handlers wait
// for bodies that do not come: the headers the panel holds for them stay
// bounded, and a login from another address is served meanwhile.
TEST_F(Http2Test, LargeHeaderListsOfWaitingStreamsHoldBoundedMemory) {
  const std::string big_entry = "\x40" + ShortString("x-big") + "\x7f\xef\x1d" + std::string(3950, 'h');
  const std::string seven_references(7, '\xbe');
  const size_t memory_before = ThreadsAndMemory(panel_->pid()).second;
  std::vector<std::unique_ptr<TlsConnection>> flooding(2 * 64);
  std::vector<std::thread> senders;
  for (int address = 0; address < 2; ++address) {
    senders.emplace_back([&, address] {
      const std::string source = "127.0.0." + std::to_string(30 + address);
      for (int i = 0; i < 64; ++i) {
        auto& connection = flooding[static_cast<size_t>(address * 64 + i)];
        connection = std::make_unique<TlsConnection>(std::vector<std::string>{"h2"}, source.c_str());
        std::string frames = Preface();
        for (uint32_t stream = 1; stream < 200; stream += 2) {
          frames += Frame(kHeaders, kEndHeaders, stream,
                          RequestBlock("/login", true) + (stream == 1 ? big_entry : "") + seven_references);
        }
        if (connection->handshaken()) connection->Write(frames);
      }
    });
  }
  for (auto& sender : senders) sender.join();
  std::this_thread::sleep_for(500ms);
  const size_t memory = ThreadsAndMemory(panel_->pid()).second;
  const Fetched login = LogInOverHttp2();
  std::printf("128 connections x 100 streams of 28 KB headers: %+ld KiB resident\n",
              static_cast<long>(memory) - static_cast<long>(memory_before));
  EXPECT_EQ(login.status, 303) << curl_easy_strerror(login.code) << " " << login.body;
  EXPECT_LE(memory, memory_before + 64 * 1024) << "the headers held for waiting streams are bounded";
}

// Sends on `connection` (which keeps what it receives) the DATA of
// `bodies` (stream, length), as a peer that keeps to flow control does: as
// much as the connection's and each stream's windows allow, the first of it
// before the panel's SETTINGS are read, and more as the panel's window
// updates come, until all is sent or nothing more may go for a second.
void SendWithinWindows(TlsConnection& connection, std::vector<std::pair<uint32_t, size_t>> bodies) {
  constexpr int64_t kDefaultWindow = 65535;
  int64_t connection_window = kDefaultWindow, initial_window = kDefaultWindow;
  std::map<uint32_t, int64_t> windows;
  for (const auto& [stream, length] : bodies) windows[stream] = kDefaultWindow;
  size_t frames_seen = 0;
  auto last_sent = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - last_sent < 1s) {
    bool sent = false, left = false;
    for (auto& [stream, length] : bodies) {
      const int64_t room = std::min({connection_window, windows[stream], int64_t{16384}, static_cast<int64_t>(length)});
      left = left || length > 0;
      if (room <= 0) continue;
      if (!connection.Write(Frame(kData, 0, stream, std::string(static_cast<size_t>(room), 'a')))) return;
      connection_window -= room;
      windows[stream] -= room;
      length -= static_cast<size_t>(room);
      sent = true;
    }
    if (!left || connection.Drain(sent ? 0ms : 10ms)) return;
    if (sent) last_sent = std::chrono::steady_clock::now();
    const std::vector<ReceivedFrame> frames = FramesIn(connection.received());
    for (; frames_seen < frames.size(); ++frames_seen) {
      const ReceivedFrame& frame = frames[frames_seen];
      const auto number = [&frame](size_t at) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(frame.payload[at + i]);
        return value;
      };
      if (frame.type == kSettings && (frame.flags & 1) == 0) {
        for (size_t at = 0; at + 6 <= frame.payload.size(); at += 6) {
          if (frame.payload[at] != 0 || frame.payload[at + 1] != 4) continue;
          const int64_t initial = number(at + 2);
          for (auto& [stream, window] : windows) window += initial - initial_window;
          initial_window = initial;
        }
        if (!connection.Write(Frame(kSettings, 1, 0, ""))) return;
      } else if (frame.type == kWindowUpdate) {
        (frame.stream == 0 ? connection_window : windows[frame.stream]) += number(0) & 0x7fffffff;
      } else if (frame.type == kRstStream) {
        windows[frame.stream] = INT32_MIN;
      }
    }
  }
}

// 24 connections from one address, each with 16 logins whose bodies have
// begun and stopped (they fill the connection's handlers) and 84 more
// whose peer sends what the windows allow of a large body before any
// handler asks for it: the bodies held for streams without a handler stay
// within a small room per connection, and another client's login, which
// needs room for its body, is served meanwhile.
TEST_F(Http2Test, BodiesSentAheadOfTheirHandlersHoldBoundedMemory) {
  constexpr int kConnections = 24;
  const size_t memory_before = ThreadsAndMemory(panel_->pid()).second;
  std::string opening = Preface();
  std::vector<std::pair<uint32_t, size_t>> bodies;
  for (uint32_t stream = 1; stream < 200; stream += 2) {
    opening += Frame(kHeaders, kEndHeaders, stream, RequestBlock("/login", true));
    if (stream <= 31) {
      opening += Frame(kData, 0, stream, "u");
    } else {
      bodies.emplace_back(stream, 1u << 20);
    }
  }
  std::vector<std::unique_ptr<TlsConnection>> flooding(kConnections);
  std::vector<std::future<void>> senders;
  for (auto& connection : flooding) {
    connection = std::make_unique<TlsConnection>(std::vector<std::string>{"h2"}, "127.0.0.11");
    ASSERT_TRUE(connection->handshaken());
    connection->Keep();
    senders.push_back(std::async(std::launch::async, [&connection, &opening, &bodies] {
      if (connection->Write(opening)) SendWithinWindows(*connection, bodies);
    }));
  }
  for (auto& sender : senders) sender.wait();
  const size_t memory = ThreadsAndMemory(panel_->pid()).second;
  const Fetched login = LogInOverHttp2();
  std::printf("%d connections x 84 bodies sent ahead: %+ld KiB resident\n", kConnections,
              static_cast<long>(memory) - static_cast<long>(memory_before));
  EXPECT_EQ(login.status, 303) << curl_easy_strerror(login.code) << " " << login.body;
  EXPECT_LE(memory, memory_before + 48 * 1024) << "the bodies held for streams without a handler are bounded";
  for (auto& connection : flooding) EXPECT_FALSE(connection->Drain(0ms)) << "a peer within its windows is not cut off";
}

// An HPACK string of any length, not Huffman-coded.
std::string AnyString(const std::string& text) {
  if (text.size() < 127) return ShortString(text);
  std::string encoded = "\x7f";
  for (size_t rest = text.size() - 127;; rest >>= 7) {
    if (rest < 128) return encoded + static_cast<char>(rest) + text;
    encoded += static_cast<char>(0x80 | (rest & 0x7f));
  }
}

// A literal header field with a new name, not indexed.
std::string Field(const std::string& name, const std::string& value) {
  return '\x00' + ShortString(name) + AnyString(value);
}

// Trailers that come while a request's handler may already be running are
// counted with the connection's held headers, but never take the request
// from its handler: a login whose body ends with 12 KB of trailers, while
// 80 other requests hold most of the connection's room for headers, is
// served.
TEST_F(Http2Test, TrailersPastTheRoomForHeadersLeaveTheRequestToItsHandler) {
  TlsConnection client({"h2"});
  ASSERT_TRUE(client.handshaken());
  client.Keep();
  const std::string body = std::string("username=") + kHttp2User + "&password=first-Pass-1&submit=submit";
  std::string frames =
      Preface() +
      Frame(kHeaders, kEndHeaders, 1,
            RequestBlock("/login", true) + Field("content-type", "application/x-www-form-urlencoded")) +
      Frame(kData, 0, 1, body);
  for (uint32_t stream = 3; stream < 163; stream += 2) {
    frames +=
        Frame(kHeaders, kEndHeaders, stream, RequestBlock("/login", true) + Field("x-pad", std::string(2900, 'p')));
  }
  frames += Frame(kHeaders, kEndStream | kEndHeaders, 1, Field("x-trailer", std::string(12000, 't')));
  ASSERT_TRUE(client.Write(frames));
  const auto start = std::chrono::steady_clock::now();
  while (StatusOf(client.received(), 1).empty() && std::chrono::steady_clock::now() - start < 5s &&
         !client.Drain(100ms)) {
  }
  EXPECT_EQ(StatusOf(client.received(), 1), "303");
}

// Logins whose bodies trickle in, a byte per stream every 1.5 s, from two
// addresses that hold every handler place of HTTP/2 between them: each is
// answered 408 within the time an HTTP/1.1 body has (its allowance, and the
// least rate past the grace), and the GETs of another address are served
// at once meanwhile.
TEST_F(Http2Test, TrickledBodiesAreAnsweredRequestTimeoutAsOverHttp11) {
  constexpr uint32_t kStreamsEach = 16;
  std::vector<std::unique_ptr<TlsConnection>> trickling;
  for (const char* source : {"127.0.0.61", "127.0.0.61", "127.0.0.62", "127.0.0.62"}) {
    trickling.push_back(std::make_unique<TlsConnection>(std::vector<std::string>{"h2"}, source));
    ASSERT_TRUE(trickling.back()->handshaken());
    trickling.back()->Keep();
    std::string opening = Preface();
    for (uint32_t stream = 1; stream < 2 * kStreamsEach; stream += 2) {
      opening += Frame(kHeaders, kEndHeaders, stream, RequestBlock("/login", true)) + Frame(kData, 0, stream, "u");
    }
    ASSERT_TRUE(trickling.back()->Write(opening));
  }
  const auto start = std::chrono::steady_clock::now();
  const auto all_answered = [&] {
    for (auto& connection : trickling) {
      for (uint32_t stream = 1; stream < 2 * kStreamsEach; stream += 2) {
        if (StatusOf(connection->received(), stream).empty()) return false;
      }
    }
    return true;
  };
  std::optional<std::chrono::steady_clock::duration> others_took;
  // Within an HTTP/1.1 body's allowance for so small a body, and a margin
  // for a loaded machine.
  while (!all_answered() && std::chrono::steady_clock::now() - start < 20s) {
    for (auto& connection : trickling) {
      std::string bytes;
      for (uint32_t stream = 1; stream < 2 * kStreamsEach; stream += 2) {
        if (StatusOf(connection->received(), stream).empty()) bytes += Frame(kData, 0, stream, "s");
      }
      connection->Write(bytes);
    }
    // While the trickling streams hold their handlers' places.
    if (!others_took) {
      std::this_thread::sleep_for(200ms);
      TlsConnection other({"h2"}, "127.0.0.63");
      other.Keep();
      std::string gets = Preface();
      for (uint32_t stream = 1; stream < 16; stream += 2) {
        gets += Frame(kHeaders, kEndStream | kEndHeaders, stream, RequestBlock("/robots.txt"));
      }
      const auto asked = std::chrono::steady_clock::now();
      other.Write(gets);
      const auto served = [&] {
        for (uint32_t stream = 1; stream < 16; stream += 2) {
          if (StatusOf(other.received(), stream) != "200") return false;
        }
        return true;
      };
      while (!served() && std::chrono::steady_clock::now() - asked < 10s && !other.Drain(50ms)) {
      }
      EXPECT_TRUE(served()) << "another address's eight GETs";
      others_took = std::chrono::steady_clock::now() - asked;
    }
    for (int i = 0; i < 15; ++i) {
      for (auto& connection : trickling) connection->Drain(25ms);
    }
  }
  for (auto& connection : trickling) {
    for (uint32_t stream = 1; stream < 2 * kStreamsEach; stream += 2) {
      EXPECT_EQ(StatusOf(connection->received(), stream), "408") << "stream " << stream;
    }
  }
  ASSERT_TRUE(others_took.has_value());
  std::printf("trickled bodies answered in %.1f s; another address's GETs served in %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              std::chrono::duration<double>(*others_took).count());
}

// A request body that stops arriving is answered 408 once the least rate
// past the grace is missed, as over HTTP/1.1, and the connection's other
// streams go on.
TEST_F(Http2Test, ABodyThatStopsIsAnsweredRequestTimeout) {
  TlsConnection client({"h2"});
  ASSERT_TRUE(client.handshaken());
  client.Keep();
  ASSERT_TRUE(client.Write(Preface() + Frame(kHeaders, kEndHeaders, 1, RequestBlock("/login", true)) +
                           Frame(kData, 0, 1, "username=")));
  const auto start = std::chrono::steady_clock::now();
  while (StatusOf(client.received(), 1).empty() && std::chrono::steady_clock::now() - start < 6s &&
         !client.Drain(100ms)) {
  }
  EXPECT_EQ(StatusOf(client.received(), 1), "408");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "not before the grace";
  ASSERT_TRUE(client.Write(Frame(kHeaders, kEndStream | kEndHeaders, 3, RequestBlock("/robots.txt"))));
  client.Drain(1s);
  EXPECT_EQ(StatusOf(client.received(), 3), "200");
}

// The preface, and a stream's headers, must be complete within 3 seconds.
TEST_F(Http2Test, StalledPrefaceAndHeadersAreCutOff) {
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"half a preface", "PRI * HTTP/2.0\r\n"},
      {"headers without their end", Preface() + Frame(kHeaders, kEndStream, 1, RequestBlock())},
  };
  for (const auto& c : cases) {
    TlsConnection stalled({"h2"});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(stalled.Write(c.sent)) << c.name;
    EXPECT_TRUE(stalled.Drain(6s)) << c.name;
    const auto held = std::chrono::steady_clock::now() - start;
    EXPECT_GE(held, 2500ms) << c.name;
    EXPECT_LT(held, 5000ms) << c.name;
  }
}

// A body past the route's limit is answered without being read, and the
// connection ends. A client still sending it must get that answer, not a
// reset: closing a TLS connection with its input unread makes the kernel
// send one, which can overtake the answer. A race, so tried several times
// with a body far larger than what the sockets buffer.
TEST_F(Http2Test, ARefusedBodyIsAnsweredToAClientStillSendingIt) {
  FetchOptions options = Options(false);
  options.method = "PUT";
  options.body = R"({"theme":")" + std::string(8 << 20, 'x') + R"("})";
  options.headers = {"Content-Type: application/json", "Origin: " + kOrigin};
  for (int attempt = 0; attempt < 30; ++attempt) {
    const Fetched fetched = CurlFetch(kOrigin + "/api/v1/system_users/theme", options);
    EXPECT_EQ(fetched.code, CURLE_OK) << "attempt " << attempt << ": " << curl_easy_strerror(fetched.code);
    EXPECT_EQ(fetched.status, 401) << "attempt " << attempt;
  }
}

// The listener's bound per address and its whole-head deadline hold for
// TLS connections as for plain ones: HTTP/2 connections count toward the
// 64 one address may hold, and an HTTP/1.1 head trickled over TLS (the
// first on its connection, or the next after an answer) is answered 408
// and ends its connection 3 s after it began, whatever the pace of its
// bytes.
TEST_F(Http2Test, TlsConnectionsHaveTheListenersBoundsAndDeadlines) {
  std::vector<std::unique_ptr<TlsConnection>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<TlsConnection>(std::vector<std::string>{"h2"}, "127.0.0.9"));
    ASSERT_TRUE(held.back()->handshaken()) << "connection " << i;
    ASSERT_TRUE(held.back()->Write(Preface())) << "connection " << i;
  }
  EXPECT_FALSE(TlsConnection({"h2"}, "127.0.0.9").handshaken()) << "the 65th connection from one address is closed";
  EXPECT_TRUE(TlsConnection({"h2"}, "127.0.0.10").handshaken()) << "another address is served meanwhile";
  held.clear();

  const std::string request = std::string("GET /login HTTP/1.1\r\nHost: ") + kDomain + "\r\n";
  struct Case {
    const char* name;
    bool answered_first;
  } cases[] = {{"the first head", false}, {"the next head on a kept-alive connection", true}};
  for (const auto& c : cases) {
    TlsConnection slow({"http/1.1"});
    ASSERT_TRUE(slow.handshaken()) << c.name;
    slow.Keep();
    if (c.answered_first) {
      ASSERT_TRUE(slow.Write(request + "\r\n")) << c.name;
      ASSERT_FALSE(slow.Drain(1s)) << c.name << ": the connection is kept alive";
    }
    const auto start = std::chrono::steady_clock::now();
    bool open = slow.Write(request + "X-Slow: ");
    while (open && std::chrono::steady_clock::now() - start < 8s) {
      std::this_thread::sleep_for(500ms);
      open = slow.Write("a") && !slow.Drain(0ms);
    }
    EXPECT_FALSE(open) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    slow.Drain(1s);
    EXPECT_THAT(slow.received(), HasSubstr("HTTP/1.1 408 Request Timeout\r\n")) << c.name << ": answered as in plain mode";
  }
}

// SIGTERM while an HTTP/2 request is in flight (its body partly sent, the
// rest coming at a slow client's pace): the connection says GOAWAY naming
// that stream, no new connection is taken, the request still gets the rest
// of its body read and its answer, the connection then ends and the
// process exits with status 0.
TEST_F(Http2Test, StopLetsBegunStreamsFinishAfterGoaway) {
  TlsConnection client({"h2"});
  ASSERT_TRUE(client.handshaken());
  client.Keep();
  const std::string body =
      std::string("username=") + kHttp2User + "&password=first-Pass-1&submit=submit&note=" + std::string(8192, 'n');
  // content-type and content-length, literals with indexed names.
  const std::string headers = RequestBlock("/login", true) + "\x0f\x10" +
                              ShortString("application/x-www-form-urlencoded") + "\x0f\x0d" +
                              ShortString(std::to_string(body.size()));
  size_t sent = 1024;
  ASSERT_TRUE(
      client.Write(Preface() + Frame(kHeaders, kEndHeaders, 1, headers) + Frame(kData, 0, 1, body.substr(0, sent))));
  // Half a KiB every 250 ms: above the least rate of a body (1 KiB/s).
  const auto keep_sending = [&](std::chrono::milliseconds during) {
    for (auto until = std::chrono::steady_clock::now() + during; std::chrono::steady_clock::now() < until;) {
      if (!client.Write(Frame(kData, 0, 1, body.substr(sent, 512))) || client.Drain(250ms)) return false;
      sent += 512;
    }
    return true;
  };
  ASSERT_TRUE(keep_sending(300ms));

  std::future<int> exit_status = std::async(std::launch::async, [this] { return panel_->Stop(); });
  ASSERT_TRUE(keep_sending(1200ms)) << "the begun stream keeps its connection open";
  EXPECT_FALSE(TlsConnection({"h2"}, "127.0.0.11").handshaken()) << "no connection is taken once stopping";
  ASSERT_TRUE(client.Write(Frame(kData, kEndStream, 1, body.substr(sent))));
  EXPECT_TRUE(client.Drain(10s)) << "the connection ends once its stream is answered";

  std::optional<uint32_t> goaway_last_stream;
  std::string status;
  bool goaway_first = false;
  for (const ReceivedFrame& frame : FramesIn(client.received())) {
    if (frame.type == kGoaway && frame.payload.size() >= 8 && !goaway_last_stream) {
      goaway_last_stream = 0;
      for (int i = 0; i < 4; ++i) {
        *goaway_last_stream = *goaway_last_stream << 8 | static_cast<uint8_t>(frame.payload[i]);
      }
      *goaway_last_stream &= 0x7fffffff;
      goaway_first = status.empty();
    }
    if (frame.type == kHeaders && frame.stream == 1 && status.empty()) status = FirstStatus(frame.payload);
  }
  EXPECT_EQ(goaway_last_stream, 1u) << "the GOAWAY names the begun stream";
  EXPECT_TRUE(goaway_first) << "the GOAWAY comes as soon as the stop, before the begun stream's answer";
  EXPECT_EQ(status, "303") << "the begun login runs to its end";
  EXPECT_EQ(exit_status.get(), 0);
}

}  // namespace
}  // namespace corvatel::testing
