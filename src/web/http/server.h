// The HTTP transport under the console and the metrics listener: opens the
// listening socket, reads requests into our own Request, runs a Router on
// them and sends the Response back, a streamed one chunk by chunk. The
// library that speaks HTTP stays behind this file; nothing else sees it.
//
// Transport rules, the same for every listener: TCP_NODELAY; a worker
// thread, started on demand up to a cap (see task_queue.h), for each
// connection with a request at hand, while new and kept-alive connections
// wait for their bytes in one poll set, one descriptor each, within a room
// the process's open-file limit leaves (see connection_watch.h); at most
// 64 open connections from one peer address (a trusted proxy excepted),
// and a share of the workers for every phase of its requests (head, body,
// handler, answer), all addresses together a share that leaves room for a
// fresh one; a request's head must arrive whole within 3 seconds of its
// worker taking it, and its body within a time that grows with its length,
// both at a minimum rate after their first second (below it: 408); an
// answer must be taken at a minimum rate too; an idle keep-alive
// connection is closed after a few seconds. Requests a client pipelines
// are answered one after another, in the order they came; a request head
// whose framing is ambiguous or malformed is answered 400 and ends its
// connection before any handler runs (see request_head.h), and so does an
// answer the library gives on its own. A request body stays on the
// wire until the route's chain asks for it (Request::pending_body), so a
// request without a route or with a refused caller is answered without its
// body being read; the bodies being read share one memory budget, past
// which a request is answered 503. The library's own compression and
// byte-range handling are off: the router's chain decides about both. Over
// TLS, only versions 1.2 and 1.3 and AEAD suites with forward secrecy are
// spoken, in the server's order, without renegotiation or compression; the
// handshake counts within the first head's 3 seconds, and an HTTP/2
// connection, which counts toward the bound per address like any other,
// keeps to its session's own time limits (see h2_session.h) once ALPN has
// settled on it, and holds a worker only for a moment at a time (see
// tls_listener.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "corvatel/acme/certified_key.h"
#include "web/client_address.h"
#include "web/context.h"
#include "web/router.h"

namespace corvatel::web {

// Picks the router that serves one request (the request's addresses and
// path are filled in). The router must outlive the server.
using RouterChoice = std::function<const Router&(const Request&)>;

// The certificate a TLS listener presents to a handshake that asks for
// `server_name` (empty when the client named none); none refuses the
// handshake. Called on the connection's task, so it must not block.
using CertificateChoice = std::function<std::shared_ptr<const acme::CertifiedKey>(std::string_view server_name)>;

class HttpServer {
 public:
  // Every request goes to `router`; client addresses are resolved through
  // `proxies`.
  explicit HttpServer(const Router& router, TrustedProxies proxies = {});
  HttpServer(RouterChoice choose, TrustedProxies proxies);
  // The same over TLS (1.2 and later), with the certificate chosen per
  // handshake by `certificate`. ALPN settles on "h2" (HTTP/2, served by
  // the same router), "http/1.1" or "acme-tls/1", in that order of
  // preference; an "acme-tls/1" handshake gets the certificate `challenge`
  // names (none refuses it) and the connection ends after it.
  HttpServer(const Router& router, TrustedProxies proxies, CertificateChoice certificate,
             CertificateChoice challenge = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `host` (an IPv4 or IPv6 address; "0.0.0.0" and "::" take
  // every address, "::" IPv4 too) and `port`, and serves until Stop().
  // Error when it cannot listen (the message says why, as "address already
  // in use") or when the listener fails later; success after Stop().
  // `listening`, when given, runs once the socket listens, before the
  // first connection is taken (on this thread). Call once.
  Result<void> Listen(const std::string& host, int port, const std::function<void()>& listening = {});

  // Makes Listen() return, from any thread, also before it has begun (it
  // then returns at once). No connection is accepted any more; a request
  // whose head is read from now on is answered 503 and nothing of it runs;
  // the requests that had begun run to their end and are answered (with
  // "Connection: close"; an HTTP/2 connection says GOAWAY instead, and a
  // stream that reaches a handler afterwards is answered 503). Listen()
  // returns once they have, or after a grace period of 30 s; a handler that
  // takes longer is left to finish alone (the server's innards then stay
  // allocated for it).
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvatel::web
