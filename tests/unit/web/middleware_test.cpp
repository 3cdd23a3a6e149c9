/*
 * Runs AuditLog, Recovery, Gzip and MaintenanceGate on small routers built inside the tests and
 * checks the answers and the log. SendThrough dispatches one request and returns its response, and
 * Gunzip turns compressed bodies back into text. Tests that touch the log or the system record
 * derive from WithLogAndData, which moves both into a temporary folder and rereads the record on
 * the way in and out. The Gzip tests need neither and use no fixture.
 */
#include "web/middleware.h"

#include <zlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "config/config.h"
#include "corvatel/system/system_settings.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"
#include "web/core/auth_result.h"
#include "web/router.h"
#include "web/templates.h"

namespace corvatel::web {
namespace {

using ::testing::HasSubstr;
using testing::ScopedSettings;
using testing::TempDir;

Response SendThrough(const Router& router, const std::string& method, const std::string& path, Headers headers = {}) {
  Request request;
  request.method = method;
  request.path = path;
  request.headers = std::move(headers);
  // Fixed, because the expected audit lines quote it.
  request.client_address = "192.0.2.7";
  Response response;
  Context context(request, response);
  router.Dispatch(context);
  return response;
}

// Inflates gzip data; fails the test on a broken stream.
std::string Gunzip(const std::string& data) {
  z_stream stream{};
  // Window bits 15 is zlib's largest window, and adding 16 makes it accept a gzip header and
  // trailer only, so a bare zlib stream would fail here.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // zlib declares next_in as a pointer to non-const data but does not write through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[4096];
  int status = Z_OK;
  // Each round offers the whole buffer again and appends only the part that was filled. A text of
  // 5000 bytes comes out as 4096 and then 904.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_SYNC_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;  // all input used, member not closed yet
  }
  // Z_BUF_ERROR is accepted because the stream test passes in data that was flushed but not yet
  // ended. Damaged data stops the loop with another status, such as Z_DATA_ERROR, and fails here.
  EXPECT_TRUE(status == Z_STREAM_END || status == Z_BUF_ERROR) << status;
  inflateEnd(&stream);
  return out;
}

// Panel log and data folder of their own, restored afterwards.
class WithLogAndData : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.SetLogDir(dir_.path());
    settings_.SetDataDir(dir_.path());
    Config.LogLevel = "INFO";
    // Read only after the folders have moved, so the record does not come from the former data
    // folder.
    ASSERT_TRUE(SysConf.Read());
  }
  void TearDown() override {
    // Restoring comes before the reread; the other way round SysConf would keep the test's record,
    // for example with maintenance mode switched on.
    settings_.Restore();
    ASSERT_TRUE(SysConf.Read());
  }

  std::vector<std::string> AuditMessages() {
    std::vector<std::string> messages;
    auto text = ReadWholeFile(dir_ / "corvatel.log");
    // A log that cannot be read counts as having no messages, so a test may ask before the first
    // line is written.
    if (!text) return messages;
    for (const auto& line : SplitString(*text, '\n')) {
      size_t at = line.find(" AUDIT: ");
      // The marker with its two spaces is 8 characters long, so this keeps just the message and
      // drops whatever the log puts in front of it.
      if (at != std::string::npos) messages.push_back(line.substr(at + 8));
    }
    return messages;
  }

  TempDir dir_;
  ScopedSettings settings_;
};

using AuditLogTest = WithLogAndData;

TEST_F(AuditLogTest, WritesOneLinePerChangingRequest) {
  AuthResult token_caller;
  token_caller.Authenticated = true;
  token_caller.User.Username = "operator";
  token_caller.IsApiToken = true;
  token_caller.TokenName = "backup";
  AuthResult session_caller;
  session_caller.Authenticated = true;
  session_caller.User.Username = "admin";
  // Has a user name but is not marked as authenticated, so the log must call this caller
  // anonymous.
  AuthResult nobody;
  nobody.User.Username = "ghost";

  struct Case {
    const char* method;
    const char* path;
    int status;
    const AuthResult* auth;
    const char* line;  // nullptr: no line
  };
  // GET and HEAD leave no line. In the others 200 and 201 read OK, 401 and 403 have words of their
  // own, and everything else is ERROR, including the 302 redirect. An API token shows as "api:"
  // with its name, a session as "web". The escaped bytes in the DELETE row are the UTF-8 form of
  // the arrow typed directly in the other rows.
  const Case cases[] = {
      {"GET", "/api/v1/network", 200, &session_caller, nullptr},
      {"HEAD", "/api/v1/network", 200, nullptr, nullptr},
      {"DELETE", "/api/v1/client/c1", 200, &token_caller,
       "[192.0.2.7] (operator/api:backup) DELETE /api/v1/client/c1 \xE2\x86\x92 OK"},
      {"PUT", "/api/v1/network/n1", 400, &session_caller, "[192.0.2.7] (admin/web) PUT /api/v1/network/n1 → ERROR"},
      {"POST", "/api/v1/network", 201, &session_caller, "[192.0.2.7] (admin/web) POST /api/v1/network → OK"},
      {"POST", "/api/v1/network", 401, nullptr, "[192.0.2.7] (anonymous/web) POST /api/v1/network → UNAUTHORIZED"},
      {"POST", "/api/v1/network", 403, nullptr, "[192.0.2.7] (anonymous/web) POST /api/v1/network → FORBIDDEN"},
      {"POST", "/login", 302, nullptr, "[192.0.2.7] (anonymous/web) POST /login → ERROR"},
      {"POST", "/login", 200, &nobody, "[192.0.2.7] (anonymous/web) POST /login → OK"},
      {"PUT", "/x", 503, nullptr, "[192.0.2.7] (anonymous/web) PUT /x → ERROR"},
  };
  for (const Case& c : cases) {
    // Several rows share a method and path, so each gets a router of its own instead of
    // registering the same route twice.
    Router router;
    router.Use(AuditLog);
    router.Handle(c.method, c.path, [&c](Context& context) {
      // The caller is set by the handler, at the end of the chain, so AuditLog can name it only by
      // looking after the rest has run.
      if (c.auth != nullptr) context.Set(kAuthKey, *c.auth);
      context.Status(c.status);
    });
    // All rows write to the same log file; only the lines beyond this count belong to the current
    // request.
    auto before = AuditMessages().size();
    SendThrough(router, c.method, c.path);
    auto messages = AuditMessages();
    std::vector<std::string> added(messages.begin() + static_cast<long>(before), messages.end());
    if (c.line == nullptr) {
      EXPECT_TRUE(added.empty()) << c.method << " " << c.path;
    } else {
      EXPECT_EQ(added, std::vector<std::string>{c.line}) << c.method << " " << c.path;
    }
  }
}

TEST_F(AuditLogTest, UnknownPathIsAuditedAfterTheNotFoundAnswer) {
  // No route is registered at all, yet the middleware still runs, and the 404 is logged as ERROR.
  Router router;
  router.Use(AuditLog);
  SendThrough(router, "POST", "/nothing");
  EXPECT_EQ(AuditMessages(), std::vector<std::string>{"[192.0.2.7] (anonymous/web) POST /nothing → ERROR"});
}

TEST_F(AuditLogTest, FailedHandlerIsAnswered500WithoutAuditLineAndTheNextRequestIsServed) {
  Router router;
  // Recovery comes first and so encloses AuditLog. The exception passes through AuditLog on its
  // way out, which is why /fails leaves no audit line.
  router.Use(Recovery);
  router.Use(AuditLog);
  bool later_handler_ran = false;
  // The exception comes from the group's guard, which runs before the handler of /fails.
  RouteGroup guarded = router.Group("/", {[](Context&) { throw std::runtime_error("guard broke"); }});
  guarded.POST("/fails", [&](Context&) { later_handler_ran = true; });
  router.POST("/works", [](Context& c) { c.String(200, "fine"); });

  ::testing::internal::CaptureStderr();
  Response failed = SendThrough(router, "POST", "/fails");
  // Ends the capture, so it has to come after the failing request and before anything else is
  // checked.
  std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  EXPECT_FALSE(later_handler_ran) << "the rest of the chain is dropped";
  EXPECT_THAT(report, HasSubstr("POST /fails"));
  EXPECT_THAT(report, HasSubstr("guard broke"));

  Response next = SendThrough(router, "POST", "/works");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "fine");
  // The list is compared as a whole, which also proves that /fails was not logged.
  EXPECT_EQ(AuditMessages(), std::vector<std::string>{"[192.0.2.7] (anonymous/web) POST /works → OK"});
}

TEST(Gzip, CompressesOnlyWhenAskedAndAllowed) {
  const std::string text(5000, 'a');
  struct Case {
    const char* name;
    const char* path;
    Headers headers;
    int status;
    bool compressed;
  };
  const Headers gzip = {{"Accept-Encoding", "gzip"}};
  // Compression needs gzip among the accepted encodings and is skipped for upgrade requests, for
  // png and jpeg paths and for the statuses 304, 404 and 500. A 302 is still compressed, and so is
  // svg. In "/i%2Ejpeg" the escape stands for a dot, so the extension is judged on the decoded
  // path.
  const Case cases[] = {
      {"asked", "/x", {{"Accept-Encoding", "gzip, deflate, br"}}, 200, true},
      {"not asked", "/x", {}, 200, false},
      {"other encodings only", "/x", {{"Accept-Encoding", "br"}}, 200, false},
      {"upgrade", "/x", {{"Accept-Encoding", "gzip"}, {"Connection", "keep-alive, Upgrade"}}, 200, false},
      {"png", "/i.png", gzip, 200, false},
      {"jpeg escaped", "/i%2Ejpeg", gzip, 200, false},
      {"svg", "/i.svg", gzip, 200, true},
      {"redirect", "/x", gzip, 302, true},
      {"not found", "/x", gzip, 404, false},
      {"server error", "/x", gzip, 500, false},
      {"not modified", "/x", gzip, 304, false},
  };
  for (const Case& c : cases) {
    Router router;
    router.Use(Gzip);
    router.GET("/*any", [&](Context& context) { context.String(c.status, text); });
    Response response = SendThrough(router, "GET", c.path, c.headers);
    if (c.compressed) {
      EXPECT_EQ(response.Header("Content-Encoding"), "gzip") << c.name;
      EXPECT_EQ(response.Header("Vary"), "Accept-Encoding") << c.name;
      EXPECT_EQ(Gunzip(response.body), text) << c.name;
    } else {
      // An answer left as it was carries neither header, and its body is the original text.
      EXPECT_FALSE(response.headers.contains("Content-Encoding")) << c.name;
      EXPECT_FALSE(response.headers.contains("Vary")) << c.name;
      EXPECT_EQ(response.body, text) << c.name;
    }
  }
}

// A compiled-in file is compressed once: every answer sends that one
// compressed form, and none holds a copy of it.
TEST(Gzip, ALastingBodyIsCompressedOnceForEveryAnswer) {
  // Static because lasting_body only refers to the text: the file has to outlive the responses
  // that point to it.
  static const std::string kFile(5000, 'f');
  Router router;
  router.Use(Gzip);
  router.GET("/file", [](Context& c) { c.response().lasting_body = kFile; });
  const Response first = SendThrough(router, "GET", "/file", {{"Accept-Encoding", "gzip"}});
  const Response second = SendThrough(router, "GET", "/file", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(first.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(std::string(first.Body())), kFile);
  // The compressed bytes are reached through lasting_body, so the response's own body stays empty.
  EXPECT_TRUE(first.body.empty() && second.body.empty());
  // Compares addresses, not contents: two separate compressions would give equal bytes at
  // different places.
  EXPECT_EQ(first.lasting_body.data(), second.lasting_body.data()) << "the same compressed form";
  const Response plain = SendThrough(router, "GET", "/file");
  EXPECT_EQ(plain.lasting_body.data(), kFile.data()) << "not asked: the file itself";
}

TEST(Gzip, StreamIsFlushedAfterEveryStep) {
  Router router;
  router.Use(Gzip);
  router.GET("/events", [](Context& c) {
    c.response().SetHeader("Content-Type", "text/event-stream");
    // Shared, because the stream function runs after the handler has returned and must keep its
    // count between calls.
    auto step = std::make_shared<int>(0);
    c.response().stream = [step](const std::function<bool(std::string_view)>& write) {
      ++*step;
      write("data: " + std::to_string(*step) + "\n\n");
      // True asks for another call. The third call still writes its event and then returns false.
      return *step < 3;
    };
  });
  Response response = SendThrough(router, "GET", "/events", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(response.Header("Content-Encoding"), "gzip");

  std::string sent;
  // After each step everything sent so far is inflated from the start. An event still held back in
  // the compressor would be missing from that step's text.
  std::vector<std::string> readable_after_step;
  auto write = [&](std::string_view data) {
    sent.append(data);
    return true;
  };
  while (response.stream(write)) readable_after_step.push_back(Gunzip(sent));
  // The last step writes data but returns false, so the loop body does not run for it and its text
  // is added here.
  readable_after_step.push_back(Gunzip(sent));
  EXPECT_EQ(readable_after_step, (std::vector<std::string>{"data: 1\n\n", "data: 1\n\ndata: 2\n\n",
                                                           "data: 1\n\ndata: 2\n\ndata: 3\n\n"}));
}

class MaintenanceGateTest : public WithLogAndData {
 protected:
  void SetUp() override {
    WithLogAndData::SetUp();
    // The refusal is an HTML page, so the templates have to be parsed before the gate can answer.
    ASSERT_TRUE(ParseTemplates().ok());
    // Changes one field of a copy of the current record and stores the whole, which leaves the
    // other settings as they were.
    SystemConfig record = SysConf.Get();
    record.MaintenanceMode = true;
    EXPECT_TRUE(SysConf.Store(record).IsDone());
    // Stops the test if the mode did not take effect; otherwise the rows that expect passage would
    // pass for the wrong reason.
    ASSERT_TRUE(SysConf.Get().MaintenanceMode);
  }
};

TEST_F(MaintenanceGateTest, LetsOnlyLoginApiAndAssetsThrough) {
  Router router;
  router.Use(MaintenanceGate);
  // Routes that match any path make sure that a missing "served" comes from the gate and not from
  // the router.
  router.GET("/*any", [](Context& c) { c.String(200, "served"); });
  router.POST("/*any", [](Context& c) { c.String(200, "served"); });
  struct Case {
    const char* method;
    const char* path;
    bool passes;
  };
  // /login passes only as that exact path, so /login/ and /login/x are held back. The API needs
  // something after /api/, which is why plain /api is refused. "%61" is an escaped "a", so
  // /%61pi/v1/x counts as an API path once decoded. Files outside the asset folders, such as
  // /robots.txt and /favicon.svg, are refused too.
  const Case cases[] = {
      {"GET", "/login", true},          {"POST", "/login", true},        {"GET", "/api/v1/network", true},
      {"GET", "/vendor/x.css", true},   {"GET", "/css/login.css", true}, {"GET", "/js/corvatel.js", true},
      {"GET", "/otl/abc", true},        {"GET", "/%61pi/v1/x", true},    {"GET", "/", false},
      {"GET", "/logout", false},        {"GET", "/robots.txt", false},   {"GET", "/favicon.svg", false},
      {"GET", "/about_us", false},      {"GET", "/login/x", false},      {"GET", "/login/", false},
      {"GET", "/api", false},           {"POST", "/networks", false},
  };
  for (const Case& c : cases) {
    Response response = SendThrough(router, c.method, c.path);
    if (c.passes) {
      EXPECT_EQ(response.body, "served") << c.method << " " << c.path;
    } else {
      EXPECT_EQ(response.status, 503) << c.method << " " << c.path;
      EXPECT_THAT(response.body, HasSubstr("System is in maintenance mode. Please try again later."))
          << c.method << " " << c.path;
      EXPECT_THAT(response.Header("Content-Type"), HasSubstr("text/html")) << c.path;
    }
  }
}

TEST_F(MaintenanceGateTest, OffLetsEverythingThrough) {
  // SetUp has switched the mode on, so it is switched off again in the same stored record. "/" is
  // one of the paths refused while the mode is on.
  SystemConfig record = SysConf.Get();
  record.MaintenanceMode = false;
  EXPECT_TRUE(SysConf.Store(record).IsDone());
  Router router;
  router.Use(MaintenanceGate);
  router.GET("/", [](Context& c) { c.String(200, "served"); });
  EXPECT_EQ(SendThrough(router, "GET", "/").body, "served");
}

}  // namespace
}  // namespace corvatel::web
