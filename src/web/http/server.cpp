#include "web/http/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/address.h"
#include "base/outcome.h"
#include "web/http/body_budget.h"
#include "web/http/connection_watch.h"
#include "web/http/http1_server.h"
#include "web/http/stream_handlers.h"
#include "web/http/task_queue.h"
#include "web/http/tls_listener.h"

namespace corvatel::web {

namespace {

// How long each read may wait. The whole head and the whole body have
// deadlines of their own (see connection_watch.h).
constexpr time_t kReadTimeoutSeconds = 3;
constexpr time_t kWriteTimeoutSeconds = 30;
constexpr time_t kKeepAliveIdleSeconds = 10;
// The library closes a connection after this many requests; a browser
// reopens it, so the figure only needs to be far above a page's worth.
constexpr size_t kKeepAliveMaxRequests = 10000;
// The memory all request bodies being read may take at once; past it a
// request is answered 503. It holds one archive upload beside many forms.
constexpr size_t kBodyBudgetBytes = 80u << 20;
// A refused request's body up to this length is read and dropped, so that
// the connection can carry the next request; a longer one is left unread
// and the connection is closed after the answer.
constexpr size_t kDrainMaxLength = 64u << 10;
// One worker per open connection; this many is far above what one host's
// administrators open, and bounds the threads a flood of connections
// starts.
constexpr size_t kMaxWorkers = 256;
// HTTP/2 stream handlers of one address running at once, or with answers
// made and not yet taken by the peer, over all its connections: a
// browser's page sends a few dozen requests at a time, each tab's event
// stream holding its place.
constexpr size_t kStreamHandlersPerAddress = 32;
// And of all addresses together, beside the share of the workers the
// HTTP/1.1 requests may hold (WatchLimits::phase_total): the rest stays
// free for a fresh address's request and the HTTP/2 connections' turns.
constexpr size_t kStreamHandlersTotal = 64;
// And past that total for addresses holding none, so that a fresh client's
// stream is served; past it a fresh address waits as others do. The
// HTTP/1.1 phases with their reserve (WatchLimits: 160 and 16) and these
// (64 and 8) leave the rest of kMaxWorkers to the HTTP/2 connections'
// turns, however many addresses there are.
constexpr size_t kStreamHandlersFresh = 8;
// The library listens with a backlog of 5, which drops connections when a
// page opens many at once; the socket is set to this after binding.
constexpr int kListenBacklog = 1024;
// How long Listen() waits, once stopped, for the requests that had begun
// (and the heads being read, which are then refused) to be answered. A
// change runs to its end and is answered rather than being cut off half
// applied: the slowest ones (an OpenVPN network with its keys, a restore)
// take seconds to tens of seconds, and 30 s stays well inside the 90 s a
// service manager gives a stopping service.
constexpr std::chrono::seconds kDrainGrace{30};
// Then how long the workers get to return once their connections are shut.
constexpr std::chrono::seconds kWorkerGrace{2};
// A connection accepted while the process has no descriptor left is
// retried after this pause.
constexpr std::chrono::milliseconds kAcceptRetry{10};
// The answer to a request that arrives once the listener is stopping.
constexpr std::string_view kStoppingText = kPanelStopping;
constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";

// Headers the library acts on while it reads a body, moved out of its sight
// before it does and moved back when the request is handed on: it would
// parse a urlencoded or multipart body into parameters and files instead of
// leaving it in the body (and refuse a urlencoded one over 8 KiB), and it
// would inflate a compressed body without a bound on the inflated size. The
// hidden names begin with a colon, which no header read from the wire can
// (a name ends at the first colon).
constexpr std::string_view kHiddenHeaders[][2] = {
    {"Content-Type", ":content-type"},
    {"Content-Encoding", ":content-encoding"},
};

// Marks a request whose connection ends after the answer: a body was left
// unread. A colon-led name, like the hidden headers above.
constexpr std::string_view kEndAfterAnswer = ":end-after-answer";
// Marks a request the router has taken. One without it was answered by the
// library on its own (a request line it could not read, a refused
// "Expect") or refused by a stopping listener, with whatever followed its
// head still unread.
constexpr std::string_view kRouted = ":routed";

bool SameName(std::string_view a, std::string_view b) {
  return !HeaderNameLess()(a, b) && !HeaderNameLess()(b, a);
}

// Headers the library adds to every request on its own.
bool IsLibraryHeader(std::string_view name) {
  for (std::string_view own : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (SameName(name, own)) return true;
  }
  return false;
}

std::string_view OriginalName(std::string_view name) {
  for (const auto& [original, hidden] : kHiddenHeaders) {
    if (name == hidden) return original;
  }
  return name;
}

bool ReadsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

void HideHeader(httplib::Request& request, std::string_view name, std::string_view hidden) {
  auto range = request.headers.equal_range(std::string(name));
  std::vector<std::string> values;
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
  request.headers.erase(range.first, range.second);
  for (auto& value : values) request.headers.emplace(std::string(hidden), std::move(value));
}

// Readies a request whose body the library is about to read.
void PrepareBodyRead(httplib::Request& request) {
  for (const auto& [name, hidden] : kHiddenHeaders) HideHeader(request, name, hidden);
  // Without either header a request has no body, but the library would
  // read until the client closes or the read times out.
  if (!request.has_header("Content-Length") && !request.has_header("Transfer-Encoding")) {
    request.set_header("Content-Length", "0");
  }
}

// The Content-Length of a request, when it has one and it is a number; a
// chunked body has none.
std::optional<size_t> DeclaredLength(const httplib::Request& request) {
  if (!request.has_header("Content-Length") || request.has_header("Transfer-Encoding")) return std::nullopt;
  const std::string value = request.get_header_value("Content-Length");
  size_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9' || length > (SIZE_MAX - 9) / 10) return SIZE_MAX;
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  return length;
}

// The connection ends once this answer is out, and the client is told so.
void CloseAfterAnswer(httplib::Request& in, httplib::Response& out) {
  out.set_header("Connection", "close");
  in.set_header(std::string(kEndAfterAnswer), "");
}

Response TooSlowAnswer() {
  Response answer;
  answer.status = 408;
  answer.body = "408 request timeout";
  answer.SetHeader("Content-Type", std::string(kPlainTextType));
  answer.SetHeader("Connection", "close");
  return answer;
}

// A failure that no middleware caught, reported on standard error.
void Report(const std::string& method, const std::string& path, std::string_view what) {
  std::string line = "[WEB] " + method + " " + path + " failed: " + std::string(what) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The address of an IP socket's end, none for another family.
std::optional<IpAddress> AddressOf(const sockaddr_storage& address) {
  IpAddress::Bytes bytes{};
  if (address.ss_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(&bytes[12], &in4.sin_addr, 4);
    return IpAddress(bytes);
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    return IpAddress(bytes);
  }
  return std::nullopt;
}

// The listening socket of the library's server, plain or TLS. The library
// binds it; the connections are accepted here. While it is valid the
// library serves one request after another on a connection; once it is
// not, a connection closes after its current request, or at once when it
// waits for one.
struct ListeningSocket : httplib::Server {
  static std::atomic<socket_t>& Of(httplib::Server& server) { return server.*(&ListeningSocket::svr_sock_); }
};

// TLS 1.2 suites: ephemeral key exchange (forward secrecy) and AEAD
// ciphers only; the CBC suites are left out. The order is ours, not the
// client's. TLS 1.3 has only suites of this kind.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::unique_ptr<Http1Server> MakeLibraryServer(const TlsCertificates* certificates, Http2Service service,
                                               ConnectionWatch& watch, TlsServer::Enqueue enqueue) {
  if (certificates == nullptr) return std::make_unique<Http1Server>(watch);
  return std::make_unique<TlsServer>(std::move(service), watch, std::move(enqueue), [certificates](SSL_CTX& context) {
    SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(&context, kTls12Ciphers) != 1) return false;
    // A connection whose head or body the watch cut off reads an end of
    // file, not a broken record, so that its 408 can still be written.
    SSL_CTX_set_options(&context, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                      SSL_OP_IGNORE_UNEXPECTED_EOF);
    SetUpHandshakes(context, *certificates);
    return true;
  });
}

}  // namespace

class HttpServer::Impl {
 public:
  Impl(RouterChoice choose, TrustedProxies proxies, TlsCertificates certificates = {})
      : choose_(std::move(choose)),
        proxies_(std::move(proxies)),
        certificates_(std::move(certificates)),
        owned_server_(MakeLibraryServer(certificates_.console ? &certificates_ : nullptr,
                                        {[this](Request& request) { return ServeStream(request); }, &budget_,
                                         [this](const std::string& peer, StreamHandlers::Handler handler) {
                                           stream_handlers_.Run(peer, std::move(handler));
                                         },
                                         watch_.limits()},
                                        watch_, [this](std::function<void()> task) { queue_->Enqueue(std::move(task)); })),
        server_(*owned_server_) {
    // The library's default also sets SO_REUSEPORT, with which a second
    // listener on a taken port (another copy of the panel) binds without a
    // word and takes a share of the connections.
    server_.set_socket_options([](socket_t socket) {
      int yes = 1;
      ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_.set_tcp_nodelay(true);
    // Called once an answer has been written.
    server_.set_logger([this](const httplib::Request& in, const httplib::Response&) {
      if (!in.has_header(std::string(kRouted)) || in.has_header(std::string(kEndAfterAnswer))) {
        watch_.EndAfterAnswer();
      }
    });
    server_.set_read_timeout(kReadTimeoutSeconds, 0);
    server_.set_write_timeout(kWriteTimeoutSeconds, 0);
    server_.set_keep_alive_timeout(kKeepAliveIdleSeconds);
    server_.set_keep_alive_max_count(kKeepAliveMaxRequests);
    server_.set_payload_max_length(kArchiveBodyLimit);
    // A client that waits for "100 Continue" before sending a body longer
    // than any route takes is told so at once.
    server_.set_expect_100_continue_handler([](const httplib::Request& request, httplib::Response& response) {
      std::optional<size_t> declared = DeclaredLength(request);
      if (declared && *declared > kArchiveBodyLimit) {
        response.status = 413;
        response.set_header("Connection", "close");
        return 413;
      }
      return 100;
    });
    // Requests without a body are served before the library's routing;
    // the others through catch-all handlers that get the body still unread
    // (their pattern is matched against an emptied path: the library
    // matches with std::regex, which recurses per character of a long
    // path). The body is read only when the route's chain asks for it,
    // once it knows the route and the caller.
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
      // The library hands out its own, non-const request object as const.
      auto& own = const_cast<httplib::Request&>(request);
      if (ReadsBody(own.method)) {
        PrepareBodyRead(own);
        own.path.clear();
        return httplib::Server::HandlerResponse::Unhandled;
      }
      Serve(own, response);
      // The library reads no body for these methods: one that was sent
      // would be read as the next request.
      if (own.has_header("Transfer-Encoding") || DeclaredLength(own).value_or(0) > 0) {
        CloseAfterAnswer(own, response);
      }
      return httplib::Server::HandlerResponse::Handled;
    });
    auto with_body = [this](const httplib::Request& request, httplib::Response& response,
                            const httplib::ContentReader& reader) {
      ServeWithBody(const_cast<httplib::Request&>(request), response, reader);
    };
    server_.Post("", with_body);
    server_.Put("", with_body);
    server_.Patch("", with_body);
    server_.Delete("", with_body);
  }

  Result<void> Listen(const std::string& host, int port, const std::function<void()>& listening) {
    if (!IpAddress::Parse(host)) return Error{"invalid address"};
    if (port < 1 || port > 65535) return Error{"invalid port"};
    int listener = -1;
    {
      std::lock_guard lock(mu_);
      if (stop_requested_) return Ok();
      errno = 0;
      if (!server_.bind_to_port(host, port)) {
        int error = errno;
        return Error{error != 0 ? std::strerror(error) : "cannot bind"};
      }
      listener = ListeningSocket::Of(server_);
      ::listen(listener, kListenBacklog);
      listening_ = true;
    }
    if (listening) listening();
    const bool clean = Accept(listener);
    {
      std::lock_guard lock(mu_);
      listening_ = false;
    }
    // Open connections go on being served (with 503) until the requests
    // that had begun are answered; then each ends.
    watch_.Drain();
    watch_.Settle(kDrainGrace);
    ListeningSocket::Of(server_) = INVALID_SOCKET;
    watch_.EndAll();
    ::close(listener);
    if (!queue_->Shutdown(kWorkerGrace)) stragglers_ = true;
    if (clean || stop_requested_) return Ok();
    return Error{"the listener failed"};
  }

  // Stop() shuts the listening socket down under a waiting accept, which
  // then fails; any other failure ends the listener too, but for a lack
  // of descriptors or memory, which passes. True when stopped.
  bool Accept(int listener) {
    while (true) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_requested_) return true;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(kAcceptRetry);
          continue;
        }
        return false;
      }
      // As the library's own accept loop does: a blocking read or write
      // (inside a TLS record) gives up after the time-outs.
      const timeval read_timeout{kReadTimeoutSeconds, 0};
      const timeval write_timeout{kWriteTimeoutSeconds, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_timeout, sizeof write_timeout);
      const std::optional<IpAddress> peer = AddressOf(address);
      if (!peer) {
        ::close(fd);
        continue;
      }
      // The connection waits in the watch's poll set until its first
      // bytes arrive; only then does it take a worker.
      watch_.Admit(fd, *peer, proxies_.Trusts(*peer), [this, fd] {
        queue_->Enqueue([this, fd] {
          watch_.Start(fd);
          Hold(server_.Open(fd));
        });
      });
    }
  }

  // A connection that waits for its next request is left to the watch
  // until its bytes arrive, and then served on by a worker; one that has
  // ended is closed.
  void Hold(std::shared_ptr<Http1Connection> connection) {
    if (!connection) return watch_.Forget();
    const int fd = connection->stream->socket();
    watch_.Park([this, fd, connection = std::move(connection)] {
      queue_->Enqueue([this, fd, connection] {
        watch_.Start(fd);
        Hold(server_.Resume(connection));
      });
    });
  }

  void Stop() {
    std::lock_guard lock(mu_);
    stop_requested_ = true;
    if (!listening_) return;
    // New heads are refused from now on. Accept() returns, and Listen()
    // waits for the requests that had begun.
    watch_.Drain();
    ::shutdown(ListeningSocket::Of(server_), SHUT_RDWR);
  }

  bool has_stragglers() const { return stragglers_; }

 private:
  using BodyReader = std::function<BodyRead(size_t limit, std::string& body)>;

  void ServeWithBody(httplib::Request& in, httplib::Response& out, const httplib::ContentReader& reader) {
    BodyHold hold(budget_);
    const std::optional<size_t> declared = DeclaredLength(in);
    bool asked = false;
    bool whole = declared == 0u;
    Serve(in, out, [&](size_t limit, std::string& body) {
      asked = true;
      if (whole) return BodyRead::kRead;
      watch_.ReadingBody(std::min(declared.value_or(limit), limit));
      BodyRead outcome = ReadBody(reader, declared, limit, hold, body);
      watch_.BodyDone();
      whole = outcome == BodyRead::kRead;
      return outcome;
    });
    if (whole) return;
    // Nothing of a refused body is kept. A short one is read past so that
    // the connection stays in step; the rest of a long or broken one would
    // be read as the next request, so the connection ends after the answer.
    if (!asked && declared && *declared <= kDrainMaxLength) {
      watch_.ReadingBody(*declared);
      const bool drained = reader([](const char*, size_t) { return true; });
      watch_.BodyDone();
      if (drained) return;
    }
    CloseAfterAnswer(in, out);
  }

  // Reads a body of at most `limit` bytes into `body`, taking its memory
  // from the budget first: all of it at once when the length is declared,
  // else piece by piece as it arrives.
  static BodyRead ReadBody(const httplib::ContentReader& reader, std::optional<size_t> declared, size_t limit,
                           BodyHold& hold, std::string& body) {
    if (declared) {
      if (*declared > limit) return BodyRead::kTooLarge;
      if (!hold.Grow(*declared)) return BodyRead::kBusy;
      body.reserve(*declared);
    }
    BodyRead outcome = BodyRead::kRead;
    bool read = reader([&](const char* data, size_t size) {
      if (body.size() + size > limit) {
        outcome = BodyRead::kTooLarge;
        return false;
      }
      if (!declared && !hold.Grow(size)) {
        outcome = BodyRead::kBusy;
        return false;
      }
      body.append(data, size);
      return true;
    });
    if (read && outcome == BodyRead::kRead) return outcome;
    std::string().swap(body);
    return outcome == BodyRead::kRead ? BodyRead::kBroken : outcome;
  }

  void Serve(httplib::Request& in, httplib::Response& out, const BodyReader& read_body = nullptr) {
    if (!watch_.HeadRead()) {
      // The listener is stopping: this request had not begun, and nothing
      // of it is done.
      out.status = 503;
      out.set_content(std::string(kStoppingText), std::string(kPlainTextType));
      out.set_header("Connection", "close");
      return;
    }
    Request request = ToRequest(in);
    in.set_header(std::string(kRouted), "");
    if (read_body) {
      request.pending_body = [&read_body, &request](size_t limit) { return read_body(limit, request.body); };
    }
    // Whatever the chain answers goes out as it is: the library must not
    // compress it or cut it to a byte range on its own.
    in.headers.erase("Accept-Encoding");
    in.ranges.clear();
    Response response = Run(request);
    request.pending_body = nullptr;
    // A body that arrived below the minimum rate was cut off: whatever the
    // chain made of that, the client is told why, and the connection ends.
    if (watch_.TooSlow()) {
      response = TooSlowAnswer();
      CloseAfterAnswer(in, out);
    }
    // A stream runs until the page goes away; a stopping listener does not
    // wait for it.
    if (response.stream) watch_.Streaming();
    // A stopping listener closes the connection after this answer.
    if (watch_.draining()) response.SetHeader("Connection", "close");
    WriteResponse(request, std::move(response), out);
  }

  // An HTTP/2 stream: refused like an HTTP/1.1 request once the listener
  // is stopping (its connection says GOAWAY; see TlsServer). A stream that
  // waited for a handler thread when the stop came has not begun either.
  Response ServeStream(Request& request) const {
    if (!watch_.draining()) return Run(request);
    Response refused;
    refused.status = 503;
    refused.body = kStoppingText;
    refused.SetHeader("Content-Type", std::string(kPlainTextType));
    return refused;
  }

  // Runs the chain on a request whose transport has filled in its peer:
  // the client address is found, and a failure no middleware caught
  // answers 500. HTTP/2 streams come in here too.
  Response Run(Request& request) const {
    request.client_address = proxies_.ClientAddress(request.peer_address, request.headers);
    auto peer = IpAddress::Parse(request.peer_address);
    request.from_trusted_proxy = peer && proxies_.Trusts(*peer);
    Response response;
    Context context(request, response);
    try {
      choose_(request).Dispatch(context);
    } catch (const std::exception& failure) {
      Report(request.method, request.path, failure.what());
      response = Response{};
      response.status = 500;
    } catch (...) {
      Report(request.method, request.path, "unknown exception");
      response = Response{};
      response.status = 500;
    }
    return response;
  }

  Request ToRequest(httplib::Request& in) const {
    Request request;
    request.method = in.method;
    size_t query = in.target.find('?');
    request.path = in.target.substr(0, query);
    if (query != std::string::npos) request.query = in.target.substr(query + 1);
    for (auto& [name, value] : in.headers) {
      if (IsLibraryHeader(name)) continue;
      request.headers.emplace(OriginalName(name), value);
    }
    request.body = std::move(in.body);
    request.peer_address = WrittenAddress(in.remote_addr);
    request.peer_port = in.remote_port;
    request.local_address = WrittenAddress(in.local_addr);
    return request;
  }

  static void WriteResponse(const Request& request, Response response, httplib::Response& out) {
    out.status = response.status;
    const bool provided = response.stream || response.on_sent || !response.lasting_body.empty();
    std::string content_type;
    for (auto& [name, value] : response.headers) {
      if (SameName(name, "Content-Length") || SameName(name, "Transfer-Encoding")) continue;
      if (provided && SameName(name, "Content-Type")) {
        if (content_type.empty()) content_type = value;
        continue;
      }
      out.set_header(name, value);
    }
    if (!response.stream && provided) return WriteProvided(std::move(response), content_type, out);
    if (!response.stream) {
      out.body = std::move(response.body);
      return;
    }
    if (content_type.empty()) content_type = "application/octet-stream";
    // A step that throws ends the answer unfinished: the client sees the
    // chunked body break off.
    out.set_chunked_content_provider(
        content_type, [step = std::move(response.stream), method = request.method, path = request.path](
                          size_t, httplib::DataSink& sink) {
          bool more = false;
          try {
            more = step([&sink](std::string_view data) { return data.empty() || sink.write(data.data(), data.size()); });
          } catch (const std::exception& failure) {
            Report(method, path, failure.what());
            return false;
          } catch (...) {
            Report(method, path, "unknown exception");
            return false;
          }
          if (!more) sink.done();
          return true;
        });
  }

  // The body goes out through a content provider: only for those does the
  // library tell, once it has finished with the answer, whether every byte
  // was written, and only those send a lasting body from where it lies.
  static void WriteProvided(Response response, std::string content_type, httplib::Response& out) {
    if (content_type.empty()) content_type = "application/octet-stream";
    auto owned = std::make_shared<std::string>(std::move(response.body));
    const std::string_view body = response.lasting_body.empty() ? std::string_view(*owned) : response.lasting_body;
    httplib::ContentProviderResourceReleaser released;
    if (response.on_sent) released = [sent = std::move(response.on_sent)](bool whole) { sent(whole); };
    out.set_content_provider(
        body.size(), content_type,
        [owned, body](size_t offset, size_t size, httplib::DataSink& sink) {
          // An empty body is sent without a length, which ends at done().
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          return sink.write(body.data() + offset, std::min(size, body.size() - offset));
        },
        std::move(released));
  }

  RouterChoice choose_;
  TrustedProxies proxies_;
  TlsCertificates certificates_;  // set for a TLS listener; the library holds its address
  BodyBudget budget_{kBodyBudgetBytes};
  // Ahead of the watch: its watcher thread hands connections to the queue
  // until the watch's end joins it.
  std::shared_ptr<ElasticTaskQueue> queue_ = std::make_shared<ElasticTaskQueue>(kMaxWorkers);
  StreamHandlers stream_handlers_{queue_, kStreamHandlersPerAddress, kStreamHandlersTotal, kStreamHandlersFresh};
  ConnectionWatch watch_;  // ahead of the server, which holds it
  std::unique_ptr<Http1Server> owned_server_;
  Http1Server& server_;
  std::mutex mu_;           // orders Stop() against binding and the end of listening
  bool listening_ = false;  // guarded by mu_: the socket is bound and still open
  std::atomic<bool> stop_requested_ = false;
  std::atomic<bool> stragglers_ = false;
};

HttpServer::HttpServer(const Router& router, TrustedProxies proxies)
    : HttpServer([&router](const Request&) -> const Router& { return router; }, std::move(proxies)) {}

HttpServer::HttpServer(RouterChoice choose, TrustedProxies proxies)
    : impl_(std::make_unique<Impl>(std::move(choose), std::move(proxies))) {}

HttpServer::HttpServer(const Router& router, TrustedProxies proxies, CertificateChoice certificate,
                       CertificateChoice challenge)
    : impl_(std::make_unique<Impl>([&router](const Request&) -> const Router& { return router; }, std::move(proxies),
                                   TlsCertificates{std::move(certificate), std::move(challenge)})) {}

// Handlers still running past the grace period use the server's innards;
// those are left allocated for them. It happens only as the process ends.
HttpServer::~HttpServer() {
  if (impl_->has_stragglers()) static_cast<void>(impl_.release());
}

Result<void> HttpServer::Listen(const std::string& host, int port, const std::function<void()>& listening) {
  return impl_->Listen(host, port, listening);
}

void HttpServer::Stop() { impl_->Stop(); }

}  // namespace corvatel::web
