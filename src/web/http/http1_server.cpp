#include "web/http/http1_server.h"

#include <optional>
#include <string>
#include <string_view>

#include "web/http/request_head.h"

namespace corvatel::web {

namespace {

// The longest request head read: far above what a browser sends with all
// its cookies, and a bound on what one connection makes the panel hold
// before anything of it is checked.
constexpr size_t kHeadLimit = 64u << 10;
constexpr int kHeadTooLong = 431;

// The answer to a refused head, which ends the connection.
std::string RefusalAnswer(int status) {
  struct Words {
    int status;
    std::string_view reason;
    std::string_view text;
  };
  static constexpr Words kWords[] = {
      {400, "Bad Request", "400 bad request"},
      {kHeadTooLong, "Request Header Fields Too Large", "431 request header fields too large"},
      {501, "Not Implemented", "501 not implemented"},
  };
  const Words* words = &kWords[0];
  for (const Words& candidate : kWords) {
    if (candidate.status == status) words = &candidate;
  }
  return "HTTP/1.1 " + std::to_string(words->status) + " " + std::string(words->reason) +
         "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(words->text.size()) + "\r\n\r\n" + std::string(words->text);
}

}  // namespace

void Http1Server::ServeHttp1(ConnectionStream& stream) {
  const int idle_ms = static_cast<int>(keep_alive_timeout_sec_ * 1000);
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    if (!stream.AwaitInput(idle_ms)) return;
    std::string_view head;
    const ConnectionStream::HeadRead read = stream.ReadHead(kHeadLimit, head);
    if (read == ConnectionStream::HeadRead::kCut) return;
    const std::optional<int> refusal =
        read == ConnectionStream::HeadRead::kTooLong ? std::optional<int>(kHeadTooLong) : HeadRefusal(head);
    if (refusal) {
      // The connection ends whether or not the answer got out.
      static_cast<void>(stream.WriteAll(RefusalAnswer(*refusal)));
      return;
    }
    stream.BeginRequest(head.size(), DeclaresChunkedBody(head));
    bool closed = false;
    const bool served = process_request(stream, left == 1, closed, [](httplib::Request&) {});
    if (stream.BodyFramingRefused()) {
      stream.EndRefusedRequest();
      static_cast<void>(stream.WriteAll(RefusalAnswer(400)));
      return;
    }
    if (!served || closed) return;
    if (watch_.EndsAfterAnswer()) return;
    // The next request came in with this one: its head has its time from
    // now, not from when the watch next sees data arrive.
    if (stream.HasInput()) watch_.NextHead();
  }
}

bool Http1Server::process_and_close_socket(socket_t sock) {
  {
    PlainStream stream(sock, read_timeout_sec_, write_timeout_sec_);
    ServeHttp1(stream);
  }
  CloseLingering(sock);
  return true;
}

}  // namespace corvatel::web
