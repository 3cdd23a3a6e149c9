// One HTTP/1.1 connection's bytes as the library's request reading sees
// them, plain or over TLS. What is received goes through a buffer that
// lasts as long as the connection: the bytes that came in behind the
// request being served (the next requests of a client that pipelines) wait
// there for their turn instead of being lost with a stream made per
// request, and a request's head can be read whole and looked at before the
// library reads it from the same buffer.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "web/http/connection_watch.h"

namespace corvatel::web {

// Waits up to `timeout_ms` for `events` on `fd`; false on time-out.
bool WaitFor(int fd, short events, int timeout_ms);

// "ip", port of one end of a socket (getpeername or getsockname), as the
// library writes them; left alone when the end cannot be read.
void SocketEnd(int fd, int (*end)(int, sockaddr*, socklen_t*), std::string& ip, int& port);

// Ends the connection on `fd`; its descriptor is left open for its owner
// to close. A client may still be sending when the panel ends it: a body
// refused for its size is not read. Closing a socket with unread input
// makes the kernel answer with a reset, and a reset can reach the client
// before it has read the answer (curl then reports "Failed sending data to
// the peer" instead of the 413). So the sending side is shut first and
// what still arrives is read and dropped, until the client closes, goes
// quiet or a short while has passed.
void ShutLingering(int fd);

class ConnectionStream : public httplib::Stream {
 public:
  // Reads and writes on `fd` wait at most these long.
  ConnectionStream(int fd, time_t read_timeout, time_t write_timeout);
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // Whether bytes of the next request are at hand already, and whether
  // some arrive within `timeout_ms` otherwise.
  bool HasInput() const;
  bool AwaitInput(int timeout_ms) const;

  enum class HeadRead { kWhole, kTooLong, kCut };
  // Receives until the buffer holds the next request's head whole: its
  // lines up to the first empty one (ended by CRLF, or by a bare LF, which
  // the check of the head then refuses). Nothing is taken from the buffer;
  // `head` views it until the next read. kTooLong when no empty line comes
  // within `limit` bytes, kCut when the connection ends or times out first.
  HeadRead ReadHead(size_t limit, std::string_view& head);

  // The bytes received (after TLS, decrypted) and sent so far, for the
  // watch's minimum rates.
  std::shared_ptr<const ConnectionBytes> bytes() const { return bytes_; }
  // `answering` runs when the first byte of a request's answer is written.
  void OnAnswer(std::function<void()> answering) { answering_ = std::move(answering); }

  // Writes all of `bytes`; false when the connection failed first.
  bool WriteAll(std::string_view bytes);

  // The library is about to read the request whose head (`head_size`
  // bytes) leads the unread input. With `chunked`, each chunk-size line of
  // its body is checked (ChunkSize, request_head.h) before the library
  // gets a byte of it: a line that is no chunk size fails the read there,
  // and the library's answer is not sent (BodyFramingRefused).
  void BeginRequest(size_t head_size, bool chunked);
  // Whether the body of the request being read held a line that is no
  // chunk size. Where that body ends is then unknown, so the connection
  // must be answered 400 and closed: EndRefusedRequest lets that answer
  // through.
  bool BodyFramingRefused() const { return framing_ == Framing::kRefused; }
  void EndRefusedRequest() { framing_ = Framing::kNone; }

 protected:
  // The transport under the buffer: at most `size` bytes once readable
  // (0 or less at the end or on a failure), and the bytes it already holds
  // decoded (TLS) beside what the socket has.
  virtual ssize_t Receive(char* ptr, size_t size) = 0;
  virtual ssize_t Send(const char* ptr, size_t size) = 0;
  virtual bool Holds() const { return false; }

 private:
  // Appends what arrives next to the buffer; false at the end, on a
  // failure or a time-out.
  bool Fill();
  // Moves up to `size` buffered bytes to `ptr`.
  size_t TakeBuffered(char* ptr, size_t size);
  // read() of a chunked request: one piece of its framing at a time.
  ssize_t ReadFramed(char* ptr, size_t size);
  // The length of the line at the unread input, its LF included, received
  // as far as needed: 0 when no LF comes within `limit` bytes, none when
  // the connection ends or times out first.
  std::optional<size_t> LineAtInput(size_t limit);

  // Where the library's reading stands in the request being read: the
  // head, a chunk-size line, a chunk's data, the CRLF after it, the trailer
  // lines; kNone past the body or without a chunked one.
  enum class Framing { kNone, kHead, kSizeLine, kData, kDataEnd, kTrailer, kRefused };
  Framing framing_ = Framing::kNone;
  uint64_t piece_left_ = 0;  // bytes of the current piece not yet handed out
  uint64_t chunk_size_ = 0;
  bool last_trailer_line_ = false;

  int fd_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  std::string buffer_;
  size_t taken_ = 0;  // of buffer_, already read
  std::shared_ptr<ConnectionBytes> bytes_ = std::make_shared<ConnectionBytes>();
  std::function<void()> answering_;
  bool answered_ = false;  // a byte of this request's answer went out
};

// A connection without TLS.
class PlainStream : public ConnectionStream {
 public:
  using ConnectionStream::ConnectionStream;

 protected:
  ssize_t Receive(char* ptr, size_t size) override;
  ssize_t Send(const char* ptr, size_t size) override;
};

// A connection whose TLS handshake is done; `ssl` must outlive the stream.
class TlsStream : public ConnectionStream {
 public:
  TlsStream(SSL* ssl, int fd, time_t read_timeout, time_t write_timeout)
      : ConnectionStream(fd, read_timeout, write_timeout), ssl_(ssl) {}

 protected:
  ssize_t Receive(char* ptr, size_t size) override;
  ssize_t Send(const char* ptr, size_t size) override;
  bool Holds() const override { return SSL_pending(ssl_) > 0; }

 private:
  SSL* ssl_;
};

}  // namespace corvatel::web
