// The certificate-mode listener's TLS side: the handshake (the certificate
// chosen per server name, the application protocol chosen by ALPN) and the
// hand-off of each connection by the protocol it settled on: "h2" to an
// HTTP/2 session, "http/1.1" (or no ALPN) to the HTTP/1.1 request loop of
// http1_server.h, "acme-tls/1" closed once the handshake, which was all the
// validation wanted, is done. Both protocols end in the same Router.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>

#include "web/http/connection_watch.h"
#include "web/http/h2_session.h"
#include "web/http/http1_server.h"
#include "web/http/server.h"

namespace corvatel::web {

struct TlsCertificates {
  CertificateChoice console;
  // The TLS-ALPN-01 challenge certificate for a server name, while a
  // validation is expected; none refuses an "acme-tls/1" handshake.
  CertificateChoice challenge;
};

// Installs the certificate and protocol choices on `context`; `certificates`
// must outlive it.
void SetUpHandshakes(SSL_CTX& context, const TlsCertificates& certificates);

// An HTTP server whose connections begin with our own TLS handshake.
// `set_up` readies the TLS context (see SetUpHandshakes). `watch` is the
// listener's: a connection is served on the worker that watch has started
// for it. An HTTP/1.1 connection is served by the request loop of
// Http1Server, as a plain one is. An HTTP/2 connection holds no worker
// while it waits: it is driven in turns, each on a worker `enqueue` gives
// it, reading what has arrived and writing what is ready without waiting,
// and between them waits in the watch's poll set (which its handlers poke
// when they have progress). It tells the watch when a request is in
// progress, and once the watch drains, says GOAWAY and ends when its begun
// streams are over.
class TlsServer : public Http1Server {
 public:
  using Enqueue = std::function<void(std::function<void()>)>;

  TlsServer(Http2Service service, ConnectionWatch& watch, Enqueue enqueue,
            const std::function<bool(SSL_CTX&)>& set_up);
  ~TlsServer() override;
  bool is_valid() const override { return context_ != nullptr; }
  // None for an HTTP/2 connection too: it is driven on its own from then on.
  std::shared_ptr<Http1Connection> Open(int fd) override;

 private:
  struct Http2Link;
  // One turn of an HTTP/2 connection, on the worker the watch has started
  // it on; it ends with the connection waiting in the poll set again, or
  // ended and forgotten.
  void Turn(const std::shared_ptr<Http2Link>& link);
  void End(const std::shared_ptr<Http2Link>& link);

  Http2Service service_;
  Enqueue enqueue_;
  SSL_CTX* context_ = nullptr;
};

}  // namespace corvatel::web
