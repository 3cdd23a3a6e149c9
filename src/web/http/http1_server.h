// The library's HTTP server with a request loop of our own for each
// HTTP/1.1 connection, plain or (in TlsServer) over TLS. The loop keeps one
// buffered stream for the whole connection, so that requests a client
// pipelines are answered one after another in the order they came, and it
// checks each request's head as it came off the wire (see request_head.h)
// before the library reads it: a head it refuses is answered and ends the
// connection, before any handler runs. A connection also ends after an
// answer the library gave on its own, without the router (a request line
// it could not read, a refused "Expect"), after one the watch was told
// ends it (a body left unread), and when its head or body arrives below
// the watch's minimum rate (answered 408).
//
// Between requests a connection holds no worker: the loop returns it, and
// the caller leaves it to the watch's poll set until its next request's
// bytes arrive, when a worker resumes it.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>

#include <httplib.h>

#include "web/http/connection_stream.h"
#include "web/http/connection_watch.h"

namespace corvatel::web {

// One HTTP/1.1 connection between the workers that serve it: its stream
// (with the bytes buffered behind the last request) and, over TLS, its
// session. The descriptor is the watch's.
struct Http1Connection {
  Http1Connection() = default;
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;
  ~Http1Connection();

  SSL* ssl = nullptr;  // owned; none on a plain connection
  std::unique_ptr<ConnectionStream> stream;
  size_t requests_left = 0;
};

class Http1Server : public httplib::Server {
 public:
  // `watch` is the listener's: it has started the worker's connection.
  explicit Http1Server(ConnectionWatch& watch) : watch_(watch) {}

  // Serves the connection just accepted on `fd`, on the worker the watch
  // has started for it. The connection when it waits for its next
  // request; none once it has ended (its descriptor, shut lingering, is
  // left for the watch to close).
  virtual std::shared_ptr<Http1Connection> Open(int fd);
  // Serves the next requests of a connection that waited, alike.
  std::shared_ptr<Http1Connection> Resume(std::shared_ptr<Http1Connection> connection);

 protected:
  // Serves `connection` from its stream's next request on; none once it
  // has ended.
  std::shared_ptr<Http1Connection> Serve(std::shared_ptr<Http1Connection> connection);

  ConnectionWatch& watch_;

 private:
  enum class Turn { kEnded, kWaits };
  // Serves the requests on `stream` until the client, a time-out, the
  // listener's stop or an answer ends the connection, or until none is at
  // hand (kWaits).
  Turn ServeHttp1(ConnectionStream& stream, size_t& left);
};

}  // namespace corvatel::web
