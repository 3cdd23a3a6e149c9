// The comparison baseline of bench/http: a bare cpp-httplib hello-world
// server. It is the one program outside src/web/http/ that includes the
// library, because measuring the library alone is its purpose.
//
//   hello_server PORT [tuned]
//
// "tuned" gives it the transport settings of the panel that change what a
// keep-alive benchmark measures (TCP_NODELAY, many requests per
// connection); without it the library's defaults apply, five requests per
// connection among them.
#include <cstdlib>
#include <string>

#include <httplib.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int port = std::atoi(argv[1]);
  bool tuned = argc > 2 && std::string(argv[2]) == "tuned";
  httplib::Server server;
  if (tuned) {
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(10000);
  }
  server.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("Hello, World!", "text/plain");
  });
  return server.listen("127.0.0.1", port) ? 0 : 1;
}
