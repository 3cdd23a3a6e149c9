/*
 * Carries bytes between a connected socket and the HTTP library, keeping input not yet handed out
 * in buffer_ from taken_ onwards. ReadHead finds a request head without consuming it; BeginRequest
 * then sets how read hands out what follows: directly, or for a chunked body through ReadFramed,
 * which checks each size line before the library sees it. PlainStream and TlsStream supply the
 * actual Receive and Send.
 */
#include "web/http/connection_stream.h"

#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "web/http/request_head.h"

namespace corvatel::web {

namespace {

// What one receive asks the transport for.
constexpr size_t kReceiveChunk = 16u << 10;

int Milliseconds(time_t seconds) { return static_cast<int>(seconds * 1000); }

// SSL_read and SSL_write take an int length; a larger request is cut to INT_MAX and served in
// part.
int ClampToInt(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

}  // namespace

// Also true when poll reports an error or a hang-up, which the receive or send that follows then
// meets. False on a timeout or a failed poll.
bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd watched{fd, events, 0};
  return ::poll(&watched, 1, timeout_ms) > 0;
}

// `end` is getpeername or getsockname. The numeric flags avoid any name look-up, and on failure
// `ip` and `port` keep the caller's values.
void SocketEnd(int fd, int (*end)(int, sockaddr*, socklen_t*), std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (end(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(service);
}

// Closing a socket with unread input can reset the connection and cost the client the answer, so
// the sending side is shut first and input is then read and dropped. It ends when the client
// closes, after 250 ms of quiet, on an error or at the two-second deadline. The caller still has
// to close `fd`.
void ShutLingering(int fd) {
  // Long enough for a client to see the answer and stop, short enough that
  // a client which keeps sending holds a worker no longer than a slow read.
  constexpr auto kLingerTime = std::chrono::seconds(2);
  constexpr int kQuietMs = 250;
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  char dropped[16 << 10];
  while (std::chrono::steady_clock::now() < deadline && WaitFor(fd, POLLIN, kQuietMs)) {
    const ssize_t got = ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
}

ConnectionStream::ConnectionStream(int fd, time_t read_timeout, time_t write_timeout)
    : fd_(fd), read_timeout_ms_(Milliseconds(read_timeout)), write_timeout_ms_(Milliseconds(write_timeout)) {}

bool ConnectionStream::HasInput() const { return taken_ < buffer_.size() || Holds(); }

// Input already taken off the socket raises no POLLIN, so it is asked about first; polling alone
// could wait out the timeout with data at hand.
bool ConnectionStream::AwaitInput(int timeout_ms) const { return HasInput() || WaitFor(fd_, POLLIN, timeout_ms); }

bool ConnectionStream::is_readable() const { return AwaitInput(read_timeout_ms_); }

bool ConnectionStream::is_writable() const { return WaitFor(fd_, POLLOUT, write_timeout_ms_); }

size_t ConnectionStream::TakeBuffered(char* ptr, size_t size) {
  const size_t copied = std::min(size, buffer_.size() - taken_);
  std::memcpy(ptr, buffer_.data() + taken_, copied);
  taken_ += copied;
  if (taken_ == buffer_.size()) {
    buffer_.clear();
    taken_ = 0;
  }
  return copied;
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (framing_ != Framing::kNone) return ReadFramed(ptr, size);
  if (taken_ < buffer_.size()) return static_cast<ssize_t>(TakeBuffered(ptr, size));
  if (!is_readable()) return -1;
  const ssize_t received = Receive(ptr, size);
  if (received > 0) bytes_->received += static_cast<uint64_t>(received);
  return received;
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  // The library answers a body it could not read on its own; the
  // connection's answer to a refused chunk size is the listener's.
  if (framing_ == Framing::kRefused) return -1;
  if (!answered_) {
    // Set before the callback runs, so that answering_ is called once per request even if it
    // writes to this stream itself.
    answered_ = true;
    if (answering_) answering_();
  }
  if (!is_writable()) return -1;
  const ssize_t sent = Send(ptr, size);
  if (sent > 0) bytes_->sent += static_cast<uint64_t>(sent);
  return sent;
}

// `head_size` counts the bytes of the head still unread in the stream. It matters only for a
// chunked request, where the head is the first piece that ReadFramed hands out.
void ConnectionStream::BeginRequest(size_t head_size, bool chunked) {
  framing_ = chunked ? Framing::kHead : Framing::kNone;
  answered_ = false;
  piece_left_ = head_size;
}

// Gives the length of the next line with its newline ("5\r\n" is 3), 0 when it exceeds `limit`,
// and nothing when input ends or times out. `searched` is relative to taken_, so it stays right
// when Fill moves the unread bytes to the front.
std::optional<size_t> ConnectionStream::LineAtInput(size_t limit) {
  for (size_t searched = 0;;) {
    const size_t end = buffer_.find('\n', taken_ + searched);
    if (end != std::string::npos) return end + 1 - taken_ <= limit ? end + 1 - taken_ : 0;
    searched = buffer_.size() - taken_;
    if (searched > limit) return 0;
    if (!Fill()) return std::nullopt;
  }
}

// Hands out the bytes unchanged, one piece per call at most. For "5\r\nhello\r\n0\r\n\r\n" the
// pieces are 3 (size line), 5 (data), 2 (data end), 3 (size line) and 2 (last trailer line) bytes,
// after which framing_ is kNone.
ssize_t ConnectionStream::ReadFramed(char* ptr, size_t size) {
  // A chunk-size or trailer line longer than a request head is no framing
  // a client sends.
  constexpr size_t kLineLimit = 64u << 10;
  if (framing_ == Framing::kRefused) return -1;
  if (piece_left_ == 0) {
    // The next piece begins: its length is known before any of it goes.
    if (framing_ == Framing::kSizeLine || framing_ == Framing::kTrailer) {
      const std::optional<size_t> line = LineAtInput(kLineLimit);
      if (!line) return -1;
      const std::string_view text = std::string_view(buffer_).substr(taken_, *line);
      // A trailer line has no size to parse; the 0 only keeps it from being refused.
      const std::optional<uint64_t> chunk = framing_ == Framing::kSizeLine ? ChunkSize(text) : 0;
      if (*line == 0 || !chunk) {
        framing_ = Framing::kRefused;
        return -1;
      }
      chunk_size_ = *chunk;
      last_trailer_line_ = text == "\r\n";
      piece_left_ = *line;
    }
  }
  if (taken_ == buffer_.size() && !Fill()) return -1;
  // Capped at the piece's end, so the following size line is never handed out unchecked along with
  // data.
  const size_t handed = TakeBuffered(ptr, static_cast<size_t>(std::min<uint64_t>(size, piece_left_)));
  piece_left_ -= handed;
  if (piece_left_ > 0) return static_cast<ssize_t>(handed);
  switch (framing_) {
    case Framing::kHead:
      framing_ = Framing::kSizeLine;
      break;
    case Framing::kSizeLine:
      framing_ = chunk_size_ == 0 ? Framing::kTrailer : Framing::kData;
      // For the zero chunk this is 0, which makes the next call look for a trailer line.
      piece_left_ = chunk_size_;
      break;
    case Framing::kData:
      framing_ = Framing::kDataEnd;
      piece_left_ = 2;
      break;
    case Framing::kDataEnd:
      framing_ = Framing::kSizeLine;
      break;
    case Framing::kTrailer:
      if (last_trailer_line_) framing_ = Framing::kNone;
      break;
    case Framing::kNone:
    case Framing::kRefused:
      break;
  }
  return static_cast<ssize_t>(handed);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  SocketEnd(fd_, ::getpeername, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  SocketEnd(fd_, ::getsockname, ip, port);
}

// The head stays in the buffer, and the view points into it, so it holds only until the buffer
// next changes. `line` survives a Fill, so finished lines are not searched again. kCut means the
// input ended, failed or timed out first.
ConnectionStream::HeadRead ConnectionStream::ReadHead(size_t limit, std::string_view& head) {
  // Where the next line begins, counted from the first unread byte.
  size_t line = 0;
  while (true) {
    const std::string_view unread = std::string_view(buffer_).substr(taken_);
    for (size_t end = unread.find('\n', line); end != std::string_view::npos; end = unread.find('\n', line)) {
      const bool empty = end == line || (end == line + 1 && unread[line] == '\r');
      line = end + 1;
      if (line > limit) return HeadRead::kTooLong;
      if (empty) {
        head = unread.substr(0, line);
        return HeadRead::kWhole;
      }
    }
    if (unread.size() > limit) return HeadRead::kTooLong;
    if (!Fill()) return HeadRead::kCut;
  }
}

bool ConnectionStream::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(bytes.data(), bytes.size());
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Drops the bytes already taken, which invalidates views into buffer_, and appends one receive.
// The buffer grows by a full chunk and is then cut to what arrived, so on failure the unread bytes
// remain as they were.
bool ConnectionStream::Fill() {
  buffer_.erase(0, taken_);
  taken_ = 0;
  if (!Holds() && !WaitFor(fd_, POLLIN, read_timeout_ms_)) return false;
  const size_t had = buffer_.size();
  buffer_.resize(had + kReceiveChunk);
  const ssize_t received = Receive(buffer_.data() + had, kReceiveChunk);
  buffer_.resize(had + static_cast<size_t>(std::max<ssize_t>(received, 0)));
  if (received > 0) bytes_->received += static_cast<uint64_t>(received);
  return received > 0;
}

ssize_t PlainStream::Receive(char* ptr, size_t size) { return ::recv(socket(), ptr, size, 0); }

// Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE, which by default
// ends the process.
ssize_t PlainStream::Send(const char* ptr, size_t size) { return ::send(socket(), ptr, size, MSG_NOSIGNAL); }

// A closed TLS connection and an error both come back as -1, whereas PlainStream returns 0 for a
// close.
ssize_t TlsStream::Receive(char* ptr, size_t size) {
  const int read = SSL_read(ssl_, ptr, ClampToInt(size));
  return read > 0 ? read : -1;
}

ssize_t TlsStream::Send(const char* ptr, size_t size) {
  const int written = SSL_write(ssl_, ptr, ClampToInt(size));
  return written > 0 ? written : -1;
}

}  // namespace corvatel::web
