// A small blocking HTTP/1.1 client for the HTTP tests: one request per
// connection ("Connection: close"), optionally from a chosen local address,
// and the answer read whole (Content-Length, chunked, or up to the close).
// A connection may also speak TLS (the server's certificate unchecked), for
// raw bytes sent to a TLS listener's HTTP/1.1 side. It parses nothing beyond
// what the tests look at; it is not for the program itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvatel::testing {

struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
  }
};
using HttpHeaders = std::multimap<std::string, std::string, HeaderNameLess>;

struct HttpAnswer {
  int status = 0;  // 0: no answer (connection failed or closed early)
  HttpHeaders headers;
  std::string body;     // after de-chunking, before any decoding
  std::string framing;  // "length", "chunked" or "close"

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool Has(const std::string& name) const { return headers.contains(name); }
};

struct HttpTarget {
  explicit HttpTarget(int port, std::string host = "127.0.0.1", std::string source = "")
      : port(port), host(std::move(host)), source(std::move(source)) {}
  int port;
  std::string host;    // IPv4 or IPv6 text
  std::string source;  // local address to send from; empty: any
};

class HttpConnection {
 public:
  // Connects, retrying for up to `patience` while nothing listens yet.
  static std::optional<HttpConnection> Open(const HttpTarget& target,
                                            std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
      int fd = Connect(target);
      if (fd >= 0) return HttpConnection(fd);
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The same, then a TLS handshake offering HTTP/1.1 by ALPN; none when the
  // handshake fails.
  static std::optional<HttpConnection> OpenTls(const HttpTarget& target) {
    auto connection = Open(target);
    if (!connection) return std::nullopt;
    connection->context_ = SSL_CTX_new(TLS_client_method());
    connection->ssl_ = SSL_new(connection->context_);
    static constexpr unsigned char kHttp11[] = "\x08http/1.1";
    SSL_set_alpn_protos(connection->ssl_, kHttp11, sizeof kHttp11 - 1);
    SSL_set_fd(connection->ssl_, connection->fd_);
    if (SSL_connect(connection->ssl_) != 1) return std::nullopt;
    return connection;
  }

  HttpConnection(HttpConnection&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        context_(std::exchange(other.context_, nullptr)),
        ssl_(std::exchange(other.ssl_, nullptr)) {}
  HttpConnection& operator=(HttpConnection&&) = delete;
  ~HttpConnection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const size_t left = bytes.size() - done;
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(left))
                                  : ::send(fd_, bytes.data() + done, left, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one answer. For a HEAD request pass `head`: its answer has no
  // body whatever Content-Length says.
  HttpAnswer Receive(bool head = false) {
    HttpAnswer answer = ReceiveHead();
    if (answer.status == 0 || head || answer.status == 204 || answer.status == 304) {
      answer.framing = "length";
      return answer;
    }
    if (answer.Header("Transfer-Encoding") == "chunked") {
      answer.framing = "chunked";
      while (auto chunk = NextChunk()) {
        if (chunk->empty()) return answer;
        answer.body += *chunk;
      }
      answer.status = 0;
    } else if (answer.Has("Content-Length")) {
      answer.framing = "length";
      size_t length = std::strtoull(answer.Header("Content-Length").c_str(), nullptr, 10);
      while (buffer_.size() < length) {
        if (!Fill()) {
          answer.status = 0;
          return answer;
        }
      }
      answer.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
    } else {
      answer.framing = "close";
      while (Fill()) {
      }
      answer.body = std::move(buffer_);
      buffer_.clear();
    }
    return answer;
  }

  // The status line and headers of an answer, its body left unread.
  HttpAnswer ReceiveHead() {
    HttpAnswer answer;
    size_t end = 0;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return answer;
    }
    std::string head_text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    if (status_line.size() < 12) return answer;
    answer.status = std::atoi(status_line.c_str() + 9);
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos);
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t value = line.find_first_not_of(' ', colon + 1);
        answer.headers.emplace(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
      }
      pos = next + 2;
    }
    return answer;
  }

  // The next chunk of a chunked body: empty for the last one, nothing when
  // the connection broke first.
  std::optional<std::string> NextChunk() {
    std::string size_line;
    if (!ReadLine(size_line)) return std::nullopt;
    size_t size = std::strtoull(size_line.c_str(), nullptr, 16);
    if (size == 0) {
      std::string trailer;
      if (!ReadLine(trailer)) return std::nullopt;
      return std::string();
    }
    while (buffer_.size() < size + 2) {
      if (!Fill()) return std::nullopt;
    }
    std::string chunk = buffer_.substr(0, size);
    buffer_.erase(0, size + 2);
    return chunk;
  }

  // True when the server has closed the connection (reads end of stream).
  bool ClosedByPeer() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  explicit HttpConnection(int fd) : fd_(fd) {}

  static int Connect(const HttpTarget& target) {
    bool v6 = target.host.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A hung server fails the test instead of hanging it. Two minutes, not
    // less: on a loaded two-core machine adding an OpenVPN network (server
    // start, certificates) has taken more than 30 s.
    timeval timeout{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // A source inside a prefix routed to lo (RouteToLoopback) is none of
    // lo's own addresses: it is bound all the same.
    int yes = 1;
    ::setsockopt(fd, SOL_IP, IP_FREEBIND, &yes, sizeof yes);
    sockaddr_storage local{}, remote{};
    socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (!Fill(remote, target.host, target.port, v6) ||
        (!target.source.empty() &&
         (!Fill(local, target.source, 0, v6) || ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0)) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), length) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static bool Fill(sockaddr_storage& address, const std::string& host, int port, bool v6) {
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      return ::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1;
    }
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    return ::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1;
  }

  bool Fill() {
    char chunk[65536];
    ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  bool ReadLine(std::string& line) {
    size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return true;
  }

  int fd_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

struct HttpRequest {
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  HttpRequest(std::string method, std::string target, HeaderList headers = {},
              std::optional<std::string> body = std::nullopt)
      : method(std::move(method)), target(std::move(target)), headers(std::move(headers)), body(std::move(body)) {}
  std::string method;
  std::string target;
  HeaderList headers;
  std::optional<std::string> body;  // sent with Content-Length when set
};

// One request on a new connection; status 0 when it could not be sent or
// answered. The Host field names the target's address unless the request
// names a host of its own.
inline HttpAnswer Fetch(const HttpTarget& where, const HttpRequest& request) {
  auto connection = HttpConnection::Open(where);
  if (!connection) return {};
  std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
  const bool names_host = std::any_of(request.headers.begin(), request.headers.end(),
                                      [](const auto& header) { return ::strcasecmp(header.first.c_str(), "Host") == 0; });
  if (!names_host) text += "Host: " + where.host + "\r\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  if (request.body) text += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  if (request.body) text += *request.body;
  if (!connection->Send(text)) return {};
  return connection->Receive(request.method == "HEAD");
}

}  // namespace corvatel::testing
