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
constexpr int kTooSlow = 408;
// How long a worker waits for the next request on the connection it has
// just answered before it leaves the connection to the watch.
constexpr int kNextRequestWaitMs = 10;

// The answer to a refused head, which ends the connection.
std::string RefusalAnswer(int status) {
  struct Words {
    int status;
    std::string_view reason;
    std::string_view text;
  };
  static constexpr Words kWords[] = {
      {400, "Bad Request", "400 bad request"},
      {kTooSlow, "Request Timeout", "408 request timeout"},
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

Http1Connection::~Http1Connection() {
  stream.reset();
  if (ssl != nullptr) SSL_free(ssl);
}

std::shared_ptr<Http1Connection> Http1Server::Open(int fd) {
  auto connection = std::make_shared<Http1Connection>();
  connection->stream = std::make_unique<PlainStream>(fd, read_timeout_sec_, write_timeout_sec_);
  connection->requests_left = keep_alive_max_count_;
  return Serve(std::move(connection));
}

std::shared_ptr<Http1Connection> Http1Server::Resume(std::shared_ptr<Http1Connection> connection) {
  return Serve(std::move(connection));
}

std::shared_ptr<Http1Connection> Http1Server::Serve(std::shared_ptr<Http1Connection> connection) {
  if (ServeHttp1(*connection->stream, connection->requests_left) == Turn::kWaits) return connection;
  const int fd = connection->stream->socket();
  if (connection->ssl != nullptr) SSL_shutdown(connection->ssl);
  connection.reset();
  ShutLingering(fd);
  return nullptr;
}

Http1Server::Turn Http1Server::ServeHttp1(ConnectionStream& stream, size_t& left) {
  watch_.Counting(stream.bytes());
  stream.OnAnswer([this] { watch_.Answering(); });
  // The watch gave the first head its time when its bytes arrived.
  bool first = true;
  for (; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    // A client whose next request is not at hand waits for it in the
    // watch's poll set, without a worker. One that sends it as soon as it
    // has read the answer (a kept-alive client in a hurry) is served on by
    // this worker: the trip through the poll set and the queue would cost
    // it more than the moment this worker waits.
    if (!stream.AwaitInput(first ? 0 : kNextRequestWaitMs)) return Turn::kWaits;
    // A head that came in with the last request or soon after has its
    // time from now.
    if (!first) watch_.NextHead();
    first = false;
    std::string_view head;
    const ConnectionStream::HeadRead read = stream.ReadHead(kHeadLimit, head);
    if (read == ConnectionStream::HeadRead::kCut) {
      if (watch_.TooSlow()) static_cast<void>(stream.WriteAll(RefusalAnswer(kTooSlow)));
      return Turn::kEnded;
    }
    const std::optional<int> refusal =
        read == ConnectionStream::HeadRead::kTooLong ? std::optional<int>(kHeadTooLong) : HeadRefusal(head);
    if (refusal) {
      // The connection ends whether or not the answer got out.
      static_cast<void>(stream.WriteAll(RefusalAnswer(*refusal)));
      return Turn::kEnded;
    }
    stream.BeginRequest(head.size(), DeclaresChunkedBody(head));
    bool closed = false;
    const bool served = process_request(stream, left == 1, closed, [](httplib::Request&) {});
    if (stream.BodyFramingRefused()) {
      stream.EndRefusedRequest();
      static_cast<void>(stream.WriteAll(RefusalAnswer(400)));
      return Turn::kEnded;
    }
    if (!served || closed || watch_.EndsAfterAnswer()) return Turn::kEnded;
  }
  return Turn::kEnded;
}

}  // namespace corvatel::web
