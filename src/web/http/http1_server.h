// The library's HTTP server with a request loop of our own for each
// HTTP/1.1 connection, plain or (in TlsServer) over TLS. The loop keeps one
// buffered stream for the whole connection, so that requests a client
// pipelines are answered one after another in the order they came, and it
// checks each request's head as it came off the wire (see request_head.h)
// before the library reads it: a head it refuses is answered and ends the
// connection, before any handler runs. A connection also ends after an
// answer the library gave on its own, without the router (a request line
// it could not read, a refused "Expect"), and after one the watch was told
// ends it (a body left unread).
#pragma once

#include <httplib.h>

#include "web/http/connection_stream.h"
#include "web/http/connection_watch.h"

namespace corvatel::web {

class Http1Server : public httplib::Server {
 public:
  // `watch` is the listener's: it has started this worker's connection.
  explicit Http1Server(ConnectionWatch& watch) : watch_(watch) {}

 protected:
  // Serves the requests on `stream` until the client or a time-out ends
  // the connection, the listener stops or an answer ends it.
  void ServeHttp1(ConnectionStream& stream);

  ConnectionWatch& watch_;

 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace corvatel::web
