#include "web/middleware.h"

#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "config/log.h"
#include "corvatel/system/system_settings.h"
#include "web/core/auth_result.h"
#include "web/templates.h"

namespace corvatel::web {

namespace {

// The path as the browser means it: what matching and the maintenance gate
// compare. A malformed escape leaves it as sent.
std::string DecodedPath(const Request& request) {
  return PercentDecode(request.path).value_or(request.path);
}

// A one-time link's key opens a client's profiles: log lines keep only its
// first digits, enough to tell links apart.
std::string LoggedPath(const std::string& path) {
  constexpr size_t kShownKeyDigits = 16;
  for (std::string_view prefix : {"/otl/", "/api/v1/otl/list/"}) {
    if (path.starts_with(prefix) && path.size() > prefix.size() + kShownKeyDigits) {
      return path.substr(0, prefix.size() + kShownKeyDigits) + "...";
    }
  }
  return path;
}

// "2026/01/02 - 15:04:05" in local time. Converting to local time takes a
// process-wide lock in the C library, so each thread converts once per
// second and reuses the text.
std::string LocalTime() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[64];
    text.assign(buffer, std::strftime(buffer, sizeof buffer, "%Y/%m/%d - %H:%M:%S", &local));
    last = now;
  }
  return text;
}

// One write(2) per line: lines of concurrent requests never interleave, and
// nothing waits in a stdio buffer when standard output is a pipe.
void WriteLine(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Recover(Context& context, std::string_view what) {
  const Request& request = context.request();
  WriteLine(STDERR_FILENO, "[WEB] " + LocalTime() + " recovered from a failed handler: " +
                               request.method + " " + request.path + ": " + std::string(what) + "\n");
  context.response() = Response{};
  context.response().status = 500;
  context.Abort();
}

// zlib's deflate producing one gzip member. Not copyable: the stream state
// points into itself.
class Deflater {
 public:
  Deflater() {
    ok_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }

  // Appends to `out` what `data` gives under `flush` (Z_NO_FLUSH,
  // Z_SYNC_FLUSH or Z_FINISH).
  void Deflate(std::string_view data, int flush, std::string& out) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());
    unsigned char buffer[16384];
    do {
      stream_.next_out = buffer;
      stream_.avail_out = sizeof buffer;
      deflate(&stream_, flush);
      out.append(reinterpret_cast<char*>(buffer), sizeof buffer - stream_.avail_out);
    } while (stream_.avail_out == 0);
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

bool WantsGzip(const Request& request) {
  if (!Contains(request.Header("Accept-Encoding"), "gzip")) return false;
  if (Contains(request.Header("Connection"), "Upgrade")) return false;
  std::string path = DecodedPath(request);
  for (std::string_view extension : {".png", ".gif", ".jpeg", ".jpg"}) {
    if (path.ends_with(extension)) return false;
  }
  return true;
}

// 1xx, 204 and 304 carry no body to compress; 400 and above are sent as
// they are.
bool CompressibleStatus(int status) {
  return status >= 200 && status < 400 && status != 204 && status != 304;
}

// The compressed form of a lasting body (a compiled-in file), made at its
// first answer and kept for the process's life beside it: one per file,
// never one per request.
std::string_view LastingGzip(std::string_view body) {
  static std::mutex mu;
  static std::map<const char*, std::string> compressed;  // by the body's bytes; guarded by mu
  std::lock_guard lock(mu);
  auto [it, made] = compressed.try_emplace(body.data());
  if (made) {
    Deflater deflater;
    if (deflater.ok()) deflater.Deflate(body, Z_FINISH, it->second);
  }
  return it->second;
}

// Each step's output is compressed and flushed whole, so the browser gets
// every event as soon as the step ends; the last step closes the member.
StreamStep GzipStream(StreamStep inner) {
  auto deflater = std::make_shared<Deflater>();
  return [inner = std::move(inner), deflater](const std::function<bool(std::string_view)>& write) {
    std::string out;
    bool more = inner([&](std::string_view data) {
      deflater->Deflate(data, Z_NO_FLUSH, out);
      return true;
    });
    deflater->Deflate({}, more ? Z_SYNC_FLUSH : Z_FINISH, out);
    if (!out.empty() && !write(out)) return false;
    return more;
  };
}

void AddVaryAcceptEncoding(Response& response) {
  auto range = response.headers.equal_range("Vary");
  for (auto it = range.first; it != range.second; ++it) {
    if (Contains(it->second, "Accept-Encoding")) return;
  }
  response.headers.emplace("Vary", "Accept-Encoding");
}

std::string_view AuditOutcome(int status) {
  if (status >= 200 && status <= 299) return "OK";
  if (status == 401) return "UNAUTHORIZED";
  if (status == 403) return "FORBIDDEN";
  return "ERROR";
}

bool PassesMaintenance(std::string_view path) {
  if (path == "/login") return true;
  for (std::string_view prefix : {"/api/", "/vendor/", "/css/", "/js/", "/otl/"}) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

void SetUnlessPresent(Response& response, const std::string& name, const std::string& value) {
  if (!response.headers.contains(name)) response.SetHeader(name, value);
}

}  // namespace

HandlerFunc SecurityHeaders(bool strict_transport) {
  return [strict_transport](Context& context) {
    context.Next();
    Response& response = context.response();
    SetUnlessPresent(response, "X-Frame-Options", "DENY");
    SetUnlessPresent(response, "Content-Security-Policy", "frame-ancestors 'none'");
    SetUnlessPresent(response, "X-Content-Type-Options", "nosniff");
    SetUnlessPresent(response, "Referrer-Policy", "same-origin");
    if (strict_transport) SetUnlessPresent(response, "Strict-Transport-Security", "max-age=31536000");
  };
}

void RequestLogger(Context& context) {
  auto start = std::chrono::steady_clock::now();
  context.Next();
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  const Request& request = context.request();
  char timing[32];
  std::snprintf(timing, sizeof timing, "%3d | %10.3fms", context.response().status, micros / 1000.0);
  WriteLine(STDOUT_FILENO, "[WEB] " + LocalTime() + " | " + timing + " | " +
                               request.client_address + " | " + request.method + " " + LoggedPath(request.path) + "\n");
}

void Recovery(Context& context) {
  try {
    context.Next();
  } catch (const std::exception& failure) {
    Recover(context, failure.what());
  } catch (...) {
    Recover(context, "unknown exception");
  }
}

void Gzip(Context& context) {
  if (!WantsGzip(context.request())) {
    context.Next();
    return;
  }
  context.Next();
  Response& response = context.response();
  if (!CompressibleStatus(response.status) || response.headers.contains("Content-Encoding")) return;
  if (response.stream) {
    response.stream = GzipStream(std::move(response.stream));
  } else if (!response.lasting_body.empty()) {
    const std::string_view compressed = LastingGzip(response.lasting_body);
    if (compressed.empty()) return;
    response.lasting_body = compressed;
  } else if (!response.body.empty()) {
    Deflater deflater;
    if (!deflater.ok()) return;
    std::string compressed;
    deflater.Deflate(response.body, Z_FINISH, compressed);
    response.body = std::move(compressed);
  } else {
    return;
  }
  response.headers.erase("Content-Length");
  response.SetHeader("Content-Encoding", "gzip");
  AddVaryAcceptEncoding(response);
}

void AuditLog(Context& context) {
  const std::string& method = context.request().method;
  if (method != "POST" && method != "PUT" && method != "DELETE") {
    context.Next();
    return;
  }
  context.Next();
  std::string user = "anonymous";
  std::string channel = "web";
  if (const std::any* value = context.Get(kAuthKey)) {
    const auto* auth = std::any_cast<AuthResult>(value);
    if (auth != nullptr && auth->Authenticated) {
      user = auth->User.Username;
      if (auth->IsApiToken) channel = "api:" + auth->TokenName;
    }
  }
  // The console login answers a success with a redirect and a failure with
  // its page again; it says itself which it was.
  std::string outcome(AuditOutcome(context.response().status));
  if (const std::any* value = context.Get(kAuditOutcomeKey)) {
    if (const auto* told = std::any_cast<std::string>(value)) outcome = *told;
  }
  const Request& request = context.request();
  LogAUDIT("[" + request.client_address + "] (" + user + "/" + channel + ") " + method + " " + LoggedPath(request.path) +
           " \xE2\x86\x92 " + outcome);
}

void MaintenanceGate(Context& context) {
  if (!SysConf.Get().MaintenanceMode || PassesMaintenance(DecodedPath(context.request()))) {
    context.Next();
    return;
  }
  ctemplate::TemplateDictionary data("maintenance");
  data.SetValueAndShowSection("message", "System is in maintenance mode. Please try again later.", "message");
  context.Data(503, "text/html; charset=utf-8", RenderTemplate("Login", data));
  context.Abort();
}

}  // namespace corvatel::web
