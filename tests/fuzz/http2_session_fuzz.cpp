// Bytes from a client fed to an HTTP/2 session in memory, after the
// connection preface: frames of every type, torn at the places the first
// byte picks, through nghttp2 into the session's own bookkeeping (header
// list bounds, cookies and pseudo-headers into a Request, the handler
// queue, answers submitted and sent, streams closed and reset).
//
// Properties: nothing crashes or leaks, and what the session writes begins
// with its own SETTINGS frame, whatever the client sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/http/h2_session.h"

namespace {

using namespace corvatel::web;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

Response Answer(Request& request) {
  Response response;
  response.status = request.path == "/missing" ? 404 : 200;
  response.SetHeader("Content-Type", "text/plain");
  response.body = request.method + " " + request.path + " " + request.Header("cookie");
  return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static BodyBudget budget(1u << 20);
  Http2Session session(
      Http2Service{Answer, &budget, nullptr, {}}, ConnectionEnds{"192.0.2.1", 40000, "192.0.2.2"}, [] {}, false);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t piece = input.empty() ? 1 : static_cast<uint8_t>(input.front()) % 64 + 1;
  if (!input.empty()) input.remove_prefix(1);
  std::string out;
  bool open = session.Receive(kPreface);
  while (open && !input.empty()) {
    const std::string_view next = input.substr(0, piece);
    input.remove_prefix(next.size());
    open = session.Receive(next) && session.Pump(Http2Session::Clock::now()) && session.Send(out, 1u << 20);
  }
  session.Send(out, 1u << 20);
  if (out.size() < 9 || out[3] != 4 || out[4] != 0) std::abort();
  return 0;
}
