#include "web/http/tls_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "web/client_address.h"

namespace corvatel::web {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The whole handshake must be done within this long.
constexpr auto kHandshakeTimeout = 3s;
// Frames are taken from the session while less than this waits unwritten.
constexpr size_t kHttp2WriteRoom = 64u << 10;
// A turn reads and writes at most this many times before the connection
// goes to the back of the queue: a peer that keeps sending does not keep
// its worker.
constexpr int kRoundsPerTurn = 16;

constexpr std::string_view kH2 = "h2";
constexpr std::string_view kHttp11 = "http/1.1";
constexpr std::string_view kAcmeTls = "acme-tls/1";

bool Offers(const unsigned char* offered, unsigned int length, std::string_view protocol) {
  for (unsigned int i = 0; i < length;) {
    const unsigned int size = offered[i];
    if (i + 1 + size > length) return false;
    if (std::string_view(reinterpret_cast<const char*>(offered + i + 1), size) == protocol) return true;
    i += 1 + size;
  }
  return false;
}

bool InstallCertificate(SSL* ssl, const acme::CertifiedKey& certificate) {
  STACK_OF(X509)* intermediates = sk_X509_new_null();
  for (size_t i = 1; i < certificate.chain.size(); ++i) sk_X509_push(intermediates, certificate.chain[i].get());
  // The handshake takes references of its own to key and certificates.
  const int used =
      SSL_use_cert_and_key(ssl, const_cast<X509*>(certificate.leaf()), certificate.key.get(), intermediates, 1);
  sk_X509_free(intermediates);
  return used == 1;
}

std::string ServerName(SSL* ssl) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? name : "";
}

// A handshake for a name without a certificate goes on only when a
// validation may be asking for that name (its certificate is then set once
// ALPN has settled on "acme-tls/1").
int ChooseCertificate(SSL* ssl, int* alert, void* argument) {
  const auto& certificates = *static_cast<const TlsCertificates*>(argument);
  const std::string name = ServerName(ssl);
  auto certificate = certificates.console(name);
  if (!certificate) {
    if (certificates.challenge && certificates.challenge(name)) return SSL_TLSEXT_ERR_OK;
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  if (!InstallCertificate(ssl, *certificate)) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

// The server's order decides, whatever order the client lists them in:
// "h2", then "http/1.1", then "acme-tls/1". A client offering none of them
// goes on without ALPN (and speaks HTTP/1.1).
int ChooseProtocol(SSL* ssl, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                   unsigned int offered_length, void* argument) {
  for (std::string_view protocol : {kH2, kHttp11, kAcmeTls}) {
    if (!Offers(offered, offered_length, protocol)) continue;
    if (protocol == kAcmeTls) {
      const auto& certificates = *static_cast<const TlsCertificates*>(argument);
      auto challenge = certificates.challenge ? certificates.challenge(ServerName(ssl)) : nullptr;
      if (!challenge || !InstallCertificate(ssl, *challenge)) return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = reinterpret_cast<const unsigned char*>(protocol.data());
    *out_length = static_cast<unsigned char>(protocol.size());
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

void SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

bool Handshake(SSL* ssl, int fd) {
  SetBlocking(fd, false);
  const auto deadline = Clock::now() + kHandshakeTimeout;
  while (true) {
    const int done = SSL_accept(ssl);
    if (done == 1) return true;
    const int error = SSL_get_error(ssl, done);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !WaitFor(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, static_cast<int>(left))) {
      return false;
    }
  }
}

std::string_view Negotiated(SSL* ssl) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &length);
  return {reinterpret_cast<const char*>(protocol), length};
}

}  // namespace

void SetUpHandshakes(SSL_CTX& context, const TlsCertificates& certificates) {
  SSL_CTX_set_tlsext_servername_callback(&context, ChooseCertificate);
  SSL_CTX_set_tlsext_servername_arg(&context, const_cast<TlsCertificates*>(&certificates));
  SSL_CTX_set_alpn_select_cb(&context, ChooseProtocol, const_cast<TlsCertificates*>(&certificates));
}

struct TlsServer::Http2Link {
  Http2Link(SSL* ssl_in, int fd_in) : ssl(ssl_in), fd(fd_in) {}
  Http2Link(const Http2Link&) = delete;
  Http2Link& operator=(const Http2Link&) = delete;
  ~Http2Link() {
    session.reset();
    SSL_free(ssl);
  }

  SSL* ssl;  // owned
  int fd;    // the watch's
  std::unique_ptr<Http2Session> session;
  std::string out;  // frames not yet written
  bool going_away = false;
};

TlsServer::TlsServer(Http2Service service, ConnectionWatch& watch, Enqueue enqueue,
                     const std::function<bool(SSL_CTX&)>& set_up)
    : Http1Server(watch),
      service_(std::move(service)),
      enqueue_(std::move(enqueue)),
      context_(SSL_CTX_new(TLS_server_method())) {
  // OpenSSL writes with write(): a client that closes while its answer is
  // being written must cost an error, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (context_ != nullptr && !set_up(*context_)) {
    SSL_CTX_free(context_);
    context_ = nullptr;
  }
}

TlsServer::~TlsServer() { SSL_CTX_free(context_); }

std::shared_ptr<Http1Connection> TlsServer::Open(int fd) {
  auto connection = std::make_shared<Http1Connection>();
  connection->ssl = SSL_new(context_);
  SSL* ssl = connection->ssl;
  if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && Handshake(ssl, fd)) {
    const std::string_view protocol = Negotiated(ssl);
    if (protocol != kH2 && protocol != kAcmeTls) {
      SetBlocking(fd, true);
      connection->stream = std::make_unique<TlsStream>(ssl, fd, read_timeout_sec_, write_timeout_sec_);
      connection->requests_left = keep_alive_max_count_;
      return Serve(std::move(connection));
    }
    if (protocol == kH2) {
      auto link = std::make_shared<Http2Link>(std::exchange(connection->ssl, nullptr), fd);
      ConnectionEnds ends;
      SocketEnd(fd, ::getpeername, ends.peer_address, ends.peer_port);
      int local_port = 0;
      SocketEnd(fd, ::getsockname, ends.local_address, local_port);
      ends.peer_address = WrittenAddress(ends.peer_address);
      ends.local_address = WrittenAddress(ends.local_address);
      SSL_set_mode(link->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      link->session = std::make_unique<Http2Session>(service_, std::move(ends),
                                                     [&watch = watch_, fd] { watch.Poke(fd); });
      // The head deadline the connection began with is over: the
      // session's own limits hold from here.
      watch_.StartTurn(fd);
      Turn(link);
      return nullptr;
    }
    SSL_shutdown(ssl);
  }
  connection.reset();
  ShutLingering(fd);
  return nullptr;
}

void TlsServer::Turn(const std::shared_ptr<Http2Link>& link) {
  Http2Session& session = *link->session;
  SSL* ssl = link->ssl;
  char buffer[16384];
  bool open = true;
  bool rested = false;
  for (int round = 0; open && !rested && round < kRoundsPerTurn; ++round) {
    if (!session.Pump(Clock::now())) {
      open = false;
      break;
    }
    if (!link->going_away && watch_.draining()) {
      session.GoAway();
      link->going_away = true;
    }
    if (!session.Send(link->out, kHttp2WriteRoom)) {
      open = false;
      break;
    }
    size_t moved = 0;
    while (!link->out.empty()) {
      const int written =
          SSL_write(ssl, link->out.data(), static_cast<int>(std::min<size_t>(link->out.size(), INT32_MAX)));
      if (written <= 0) {
        const int error = SSL_get_error(ssl, written);
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) open = false;
        break;
      }
      link->out.erase(0, static_cast<size_t>(written));
      moved += static_cast<size_t>(written);
    }
    while (open) {
      const int read = SSL_read(ssl, buffer, sizeof buffer);
      if (read > 0) {
        moved += static_cast<size_t>(read);
        if (!session.Receive(std::string_view(buffer, static_cast<size_t>(read)))) open = false;
        continue;
      }
      const int error = SSL_get_error(ssl, read);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) open = false;
      break;
    }
    if (open && link->out.empty() && session.Done()) open = false;
    rested = moved == 0;
  }
  if (!open) return End(link);
  // Out of rounds with more at hand: a turn again, behind the others.
  if (!rested) watch_.Poke(link->fd);
  watch_.ParkSession(
      [this, link] {
        enqueue_([this, link] {
          watch_.StartTurn(link->fd);
          Turn(link);
        });
      },
      !link->out.empty(), session.NextLimit(Clock::now()), session.Busy(), link->going_away && link->out.empty());
}

void TlsServer::End(const std::shared_ptr<Http2Link>& link) {
  // Whatever the session still has to say (a GOAWAY) goes out once.
  link->session->Send(link->out, kHttp2WriteRoom);
  if (!link->out.empty()) {
    SSL_write(link->ssl, link->out.data(), static_cast<int>(std::min<size_t>(link->out.size(), INT32_MAX)));
  }
  // The handlers still running end first.
  link->session.reset();
  SSL_shutdown(link->ssl);
  ShutLingering(link->fd);
  watch_.Forget();
}

}  // namespace corvatel::web
