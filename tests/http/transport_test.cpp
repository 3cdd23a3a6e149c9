// The transport adapter in this process, over real sockets on the
// sandbox's loopback: what a handler gets of a request, what the client
// gets of an answer, how the listener starts and stops, and how it frames
// requests, plain and over TLS: ambiguous heads refused, pipelined
// requests answered in order.
#include "web/http/server.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvatel/acme/certified_key.h"
#include "http/http_client.h"
#include "support/test_certificate.h"
#include "web/middleware.h"
#include "web/router.h"

namespace corvatel::web {
namespace {

using ::testing::HasSubstr;
using testing::Fetch;
using testing::HttpConnection;
using testing::HttpRequest;
using testing::HttpTarget;

// Runs HttpServer on one fixed port and talks to it through real client sockets. A test builds a
// Router, gives it to a ServerThread, sends requests with Fetch or raw bytes over an
// HttpConnection, and compares what comes back; Echo reports what a handler saw. Routers are
// declared before the server, so the server has stopped before the router and the locals its
// handlers refer to are gone. Because the port is shared, each server must be fully stopped before
// the next test listens. The framing cases form one table, run over plain and TLS connections
// alike.
constexpr int kPort = 18080;

// A server for `router` on 127.0.0.1:kPort, listening on a thread of its
// own until the test ends.
class ServerThread {
 public:
  // The thread starts in the constructor body, when all members exist, and it keeps `this`, so the
  // object must stay where it is. The constructor returns without waiting for the port to be open.
  explicit ServerThread(const Router& router, TrustedProxies proxies = {}) : server_(router, std::move(proxies)) {
    thread_ = std::thread([this] { result_ = server_.Listen("127.0.0.1", kPort); });
  }
  // The same over TLS, presenting `certificate` to every handshake.
  ServerThread(const Router& router, std::shared_ptr<const acme::CertifiedKey> certificate)
      : server_(router, {}, [certificate](std::string_view) { return certificate; }) {
    thread_ = std::thread([this] { result_ = server_.Listen("127.0.0.1", kPort); });
  }
  // Joins even when a test returns early from a failed ASSERT: destroying a joinable std::thread
  // would end the whole process, and the port must be free for the next test.
  ~ServerThread() { static_cast<void>(Stop()); }

  // May be called more than once: a test can call it for the result and the destructor calls it
  // again, finding nothing left to join.
  Result<void> Stop() {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
    // Read only after the join, which makes the listening thread's write visible here without a
    // lock.
    return result_;
  }

 private:
  HttpServer server_;
  Result<void> result_;
  std::thread thread_;
};

// Answers with what the handler was given.
void Echo(Context& c) {
  const Request& r = c.request();
  // One "name=value" per line. Tests mostly match the line feed as well, so that "body-size=5\n"
  // does not also accept a size of 50. The last value counts address entries found among the
  // request headers, which should be none.
  c.String(200, "method=" + r.method + "\npath=" + r.path + "\nquery=" + r.query + "\nparam=" + c.Param("name") +
                    "\ncontent-type=" + r.Header("Content-Type") + "\ncontent-encoding=" +
                    r.Header("Content-Encoding") + "\npeer=" + r.peer_address + "\nlocal=" + r.local_address +
                    "\nclient=" + r.client_address + "\nbody-size=" + std::to_string(r.body.size()) +
                    "\nlibrary-headers=" + std::to_string(r.headers.count("REMOTE_ADDR") + r.headers.count("LOCAL_ADDR")));
}

Router EchoRouter() {
  Router router;
  // TRACE and HEAD are left out, so a request with one of them finds no route.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    router.Handle(method, "/echo/:name", Echo);
  }
  return router;
}

TEST(HttpServer, HandsTheRequestOverAsSent) {
  Router router = EchoRouter();
  ServerThread server(router);
  const HttpTarget at(kPort);
  // With "k=" in front the body is 20002 bytes.
  const std::string form(20000, 'a');

  // The path arrives still encoded while the parameter is decoded: "a%2Fb" stays one segment,
  // matches :name and gives "a/b". The REMOTE_ADDR header is the client's own invention and must
  // change neither the peer address nor the header count.
  auto answer = Fetch(at, HttpRequest("POST", "/echo/a%2Fb?x=1&y=%20",
                                      {{"Content-Type", "application/x-www-form-urlencoded"},
                                       {"REMOTE_ADDR", "6.6.6.6"}},
                                      "k=" + form));
  EXPECT_EQ(answer.status, 200);
  EXPECT_THAT(answer.body, HasSubstr("method=POST\npath=/echo/a%2Fb\nquery=x=1&y=%20\nparam=a/b\n"));
  EXPECT_THAT(answer.body, HasSubstr("content-type=application/x-www-form-urlencoded\n"))
      << "the form reaches the handler as a body, however long";
  EXPECT_THAT(answer.body, HasSubstr("body-size=20002\n"));
  EXPECT_THAT(answer.body, HasSubstr("peer=127.0.0.1\nlocal=127.0.0.1\nclient=127.0.0.1\n"));
  EXPECT_THAT(answer.body, HasSubstr("library-headers=0")) << "neither the library's nor forged address headers";

  const std::string multipart =
      "--XX\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b.zip\"\r\n\r\nPK\r\n--XX--\r\n";
  answer = Fetch(at, HttpRequest("PUT", "/echo/up", {{"Content-Type", "multipart/form-data; boundary=XX"}}, multipart));
  EXPECT_THAT(answer.body, HasSubstr("content-type=multipart/form-data; boundary=XX\n"));
  EXPECT_THAT(answer.body, HasSubstr("body-size=" + std::to_string(multipart.size()) + "\n"))
      << "a multipart body is left whole";

  // The body is 15 bytes of plain text despite its Content-Encoding, so any attempt to decompress
  // it would fail or change the size.
  answer = Fetch(at, HttpRequest("DELETE", "/echo/z", {{"Content-Encoding", "gzip"}}, "not really gzip"));
  EXPECT_EQ(answer.status, 200) << "a compressed body is not the transport's to inflate";
  EXPECT_THAT(answer.body, HasSubstr("content-encoding=gzip\n"));
  EXPECT_THAT(answer.body, HasSubstr("body-size=15\n"));

  answer = Fetch(at, HttpRequest("POST", "/echo/empty"));
  EXPECT_EQ(answer.status, 200) << "no Content-Length: no body, and no waiting for one";
  EXPECT_THAT(answer.body, HasSubstr("body-size=0\n"));

  // OPTIONS and PATCH are routed by EchoRouter. TRACE is not, and its 404 shows that it reached
  // the router, unlike an unknown method, which the framing cases expect to be refused with 400.
  for (const char* method : {"OPTIONS", "PATCH", "TRACE"}) {
    answer = Fetch(at, HttpRequest(method, "/echo/m"));
    EXPECT_EQ(answer.status, std::string(method) == "TRACE" ? 404 : 200) << method;
  }
}

TEST(HttpServer, SendsTheAnswerAsTheChainMadeIt) {
  Router router;
  const std::string text(3000, 't');
  router.GET("/text", [&](Context& c) { c.String(200, text); });
  router.GET("/created", [](Context& c) {
    // Both cookies go in with emplace under the same name, and the client must receive two
    // separate header lines.
    c.response().headers.emplace("Set-Cookie", "a=1");
    c.response().headers.emplace("Set-Cookie", "b=2");
    c.String(201, "");
  });
  ServerThread server(router);
  const HttpTarget at(kPort);

  // Both headers invite the library to alter the answer by itself; the 3000 bytes must still
  // arrive whole and uncompressed.
  auto answer =
      Fetch(at, HttpRequest("GET", "/text", {{"Accept-Encoding", "gzip, deflate, br"}, {"Range", "bytes=0-9"}}));
  EXPECT_EQ(answer.status, 200);
  EXPECT_FALSE(answer.Has("Content-Encoding")) << "the library must not compress on its own";
  EXPECT_EQ(answer.body, text) << "nor cut the answer to a range";
  EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");

  answer = Fetch(at, HttpRequest("GET", "/created"));
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.headers.count("Set-Cookie"), 2u);
  EXPECT_EQ(answer.Header("Content-Length"), "0");

  answer = Fetch(at, HttpRequest("HEAD", "/text"));
  EXPECT_EQ(answer.status, 404) << "HEAD is a method of its own";
}

TEST(HttpServer, StreamsEveryStepAsItIsWritten) {
  Router router;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    // Set by the test once the first chunk has arrived; guarded by mu.
    bool first_read = false;
  };
  auto shared = std::make_shared<Shared>();
  router.GET("/events", [shared](Context& c) {
    c.response().SetHeader("Content-Type", "text/event-stream");
    // The counter is shared because the stream function is kept in the response and runs beyond
    // this handler's locals. Each request gets a counter of its own.
    auto step = std::make_shared<int>(0);
    // Called once per step; returning true asks for another. Steps 1 and 2 return true, step 3
    // writes its event and returns false, which ends the stream.
    c.response().stream = [shared, step](const std::function<bool(std::string_view)>& write) {
      if (++*step == 2) {
        // The client must have the first step before the second is made.
        std::unique_lock lock(shared->mu);
        // The predicate makes the order harmless: if the flag was set before this wait began, it
        // returns at once.
        shared->cv.wait(lock, [&] { return shared->first_read; });
      }
      write("data: " + std::to_string(*step) + "\n\n");
      return *step < 3;
    };
  });
  ServerThread server(router);

  auto connection = HttpConnection::Open(HttpTarget(kPort));
  ASSERT_TRUE(connection);
  // Sent by hand, so that the head and each chunk can be read as they arrive instead of as one
  // finished answer.
  ASSERT_TRUE(connection->Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = connection->ReceiveHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
  // The server is held at step 2 until the flag below is set, so this chunk can only arrive if
  // step 1 was sent without waiting for more output.
  EXPECT_EQ(connection->NextChunk(), "data: 1\n\n");
  {
    std::lock_guard lock(shared->mu);
    shared->first_read = true;
  }
  shared->cv.notify_all();
  EXPECT_EQ(connection->NextChunk(), "data: 2\n\n");
  EXPECT_EQ(connection->NextChunk(), "data: 3\n\n");
  // An empty chunk marks the regular end of the body, after the function returned false.
  EXPECT_EQ(connection->NextChunk(), "");
}

TEST(HttpServer, FailedHandlerIsAnswered500AndTheNextRequestIsServed) {
  Router router;
  router.Use(Recovery);
  // Throws before anything is written to the response, so the 500 comes from the chain and not
  // from the handler.
  router.GET("/fails", [](Context&) -> void { throw std::runtime_error("broken"); });
  router.GET("/works", [](Context& c) { c.String(200, "fine"); });
  ServerThread server(router);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Fetch(HttpTarget(kPort), HttpRequest("GET", "/fails")).status, 500);
  // Ends the capture started just before the failing request; the exception's text must have been
  // logged by then.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("broken"));
  auto next = Fetch(HttpTarget(kPort), HttpRequest("GET", "/works"));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "fine");
}

// Handlers that block (a long apply, an open event stream) must not keep a
// new request waiting: every connection gets a worker of its own.
TEST(HttpServer, BlockedHandlersLeaveRoomForNewRequests) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    // How many handlers are waiting; guarded by mu, as is open.
    int inside = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  Router router;
  router.GET("/block", [gate](Context& c) {
    std::unique_lock lock(gate->mu);
    ++gate->inside;
    // One condition variable serves both directions: here it wakes the test, which waits for the
    // count, and later it wakes the handlers, which wait for open. Hence notify_all and a
    // predicate on each wait.
    gate->cv.notify_all();
    // The wait gives up the mutex, so the other handlers can enter and count themselves.
    gate->cv.wait(lock, [&] { return gate->open; });
    c.String(200, "released");
  });
  router.GET("/quick", [](Context& c) { c.String(200, "quick"); });
  ServerThread server(router);

  // From a few addresses: one address alone may hold only a share of the
  // connections.
  constexpr int kBlocked = 64;
  std::vector<HttpConnection> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    auto connection = HttpConnection::Open(HttpTarget(kPort, "127.0.0.1", "127.0.0." + std::to_string(10 + i % 4)));
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Kept in the vector so that the connections stay open until their answers are read at the
    // end.
    blocked.push_back(std::move(*connection));
  }
  {
    std::unique_lock lock(gate->mu);
    // Only when all 64 handlers are inside at the same time does the next request prove anything.
    // A server with fewer workers would never reach the count, and the time limit turns that into
    // a failure.
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->inside == kBlocked; }));
  }
  EXPECT_EQ(Fetch(HttpTarget(kPort), HttpRequest("GET", "/quick")).body, "quick");
  {
    std::lock_guard lock(gate->mu);
    // Changed under the mutex, so a handler cannot check the flag, miss the change and then sleep
    // through the notification.
    gate->open = true;
  }
  gate->cv.notify_all();
  for (auto& connection : blocked) EXPECT_EQ(connection.Receive().body, "released");
}

TEST(HttpServer, StopEndsListenAtAnyTime) {
  Router router;
  router.GET("/x", [](Context& c) { c.String(200, "x"); });
  {
    // Lives in a block of its own, so it is gone before the next server takes the same port. Stop
    // comes before Listen here: the request to stop must be remembered, not lost.
    HttpServer server(router);
    server.Stop();
    EXPECT_TRUE(server.Listen("127.0.0.1", kPort).ok()) << "stopped before it began: returns at once";
  }
  ServerThread server(router);
  auto idle = HttpConnection::Open(HttpTarget(kPort));
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Once the answer has been read, the connection is open but has no request in progress, which is
  // the state the stop is tested against.
  EXPECT_EQ(idle->Receive().body, "x");
  EXPECT_TRUE(server.Stop().ok()) << "an idle keep-alive connection does not hold the stop";
  EXPECT_TRUE(idle->ClosedByPeer());
}

TEST(HttpServer, SaysWhyItCannotListen) {
  Router router;
  ServerThread holder(router);
  // This request makes sure the holder has the port before the others try; otherwise one of them
  // could get it first. The router is empty, hence the 404.
  ASSERT_EQ(Fetch(HttpTarget(kPort), HttpRequest("GET", "/")).status, 404) << "the first server listens";
  struct Case {
    const char* host;
    int port;
    const char* why;
  };
  const Case cases[] = {
      {"127.0.0.1", kPort, "Address already in use"},
      {"0.0.0.0", kPort, "Address already in use"},
      {"127.0.0.1", 0, "invalid port"},
      {"127.0.0.1", 65536, "invalid port"},
      {"localhost", kPort + 1, "invalid address"},
  };
  for (const Case& c : cases) {
    HttpServer other(router);
    auto listened = other.Listen(c.host, c.port);
    // Stops before error() is read from a result that has none.
    ASSERT_FALSE(listened.ok()) << c.host << " " << c.port;
    EXPECT_EQ(listened.error().message, c.why) << c.host << " " << c.port;
  }
}

// Raw requests, each sent in one write on a connection of its own: the
// answers expected in order, and whether the connection ends after them.
// One more GET then goes on the same connection: a kept connection answers
// it, an ended one does not. A request's bytes that follow an ambiguous
// head ("smuggled") must never be answered as a request of their own.
struct Expected {
  int status;
  // Searched for within the body, so "" accepts any body.
  std::string shows;  // a line of the echo's answer
};
struct FramingCase {
  std::string what;
  std::string bytes;
  std::vector<Expected> answers;
  // True if the server must close after the last expected answer, even when that answer is a 200.
  bool ends;
};

std::vector<FramingCase> FramingCases() {
  const std::string host = "Host: x\r\n";
  // A complete request that the echo route would answer. Placed behind a doubtful head, it shows
  // whether the server took those bytes as a new request.
  const std::string smuggled = "GET /echo/smuggled HTTP/1.1\r\n" + host + "\r\n";
  // Used as a Content-Length it covers the smuggled request exactly: a reader that honours it sees
  // a body, one that ignores it sees a second request.
  const std::string length = std::to_string(smuggled.size());
  // Like `get` below, this stops after the Host line, so each case adds its own fields and the
  // blank line that ends the head.
  const std::string post = "POST /echo/a HTTP/1.1\r\n" + host;
  const std::string get = "GET /echo/a HTTP/1.1\r\n" + host;
  auto numbered = [&](int n) { return "GET /echo/" + std::to_string(n) + " HTTP/1.1\r\n" + host + "\r\n"; };
  const Expected refused{400, ""};
  // A chunked body of one chunk, whose size line is `size`.
  auto chunked = [&](const std::string& size, const std::string& data) {
    // chunked("2", "he") gives a body of "2\r\nhe\r\n0\r\n\r\n", that is one chunk and the closing
    // empty one. The size line is written as given and not checked against the data.
    return post + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + data + "\r\n0\r\n\r\n";
  };
  // Only hexadecimal digits (and an extension) are a size: the library
  // would read each of these as some number, and run the request behind.
  std::vector<FramingCase> cases;
  // The data is two bytes long, which is what a lenient number parser makes of these sizes. Such a
  // reader would find the body well formed and go on to the smuggled request.
  for (const char* size : {"0x2", "+2", " 2", "2zz", "2 "}) {
    cases.push_back({std::string("the chunk size \"") + size + "\"", chunked(size, "he") + smuggled, {refused}, true});
  }
  // The space is accepted here because an extension follows it, while "2 " alone is refused above.
  cases.push_back({"a chunk size with an extension", chunked("2 ;name=\"v\"", "he"), {{200, "body-size=2\n"}}, false});
  // Hexadecimal 00A is 10, the length of the data.
  cases.push_back({"a chunk size in capitals with leading zeros", chunked("00A", "0123456789"),
                   {{200, "body-size=10\n"}}, false});
  // The NUL case passes the length 15 because a string built from the bare literal would stop at
  // the NUL. In the case of a GET with a body, the body is the smuggled request: the GET is
  // answered once and the connection then ends. In the last case the refusal of the second request
  // also drops the third, which is well formed, so only two answers come.
  const std::vector<FramingCase> heads = {
      {"two different Content-Length values",
       post + "Content-Length: 0\r\nContent-Length: " + length + "\r\n\r\n" + smuggled, {refused}, true},
      {"Content-Length beside Transfer-Encoding: chunked",
       post + "Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, {refused},
       true},
      {"whitespace between a field name and its colon",
       post + "Content-Length : " + length + "\r\n\r\n" + smuggled, {refused}, true},
      {"a NUL in a field value", get + std::string("X-Note: a\0b\r\n\r\n", 15), {refused}, true},
      {"HTTP/1.1 without Host", "GET /echo/a HTTP/1.1\r\n\r\n", {refused}, true},
      {"two Host fields", get + host + "\r\n", {refused}, true},
      {"a bare CR in a field value", get + "X-Note: a\rb\r\n\r\n", {refused}, true},
      {"a field line ended by a bare LF", post + "Content-Length: " + length + "\n\r\n" + smuggled, {refused}, true},
      {"a field line folded onto the next", get + "X-Note: a\r\n b\r\n\r\n", {refused}, true},
      {"a field line without a colon", get + "X-Note\r\n\r\n", {refused}, true},
      {"a Content-Length that is no number", post + "Content-Length: +5\r\n\r\nhello", {refused}, true},
      {"Transfer-Encoding whose last coding is not chunked",
       post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", {refused}, true},
      {"Transfer-Encoding on HTTP/1.0",
       "POST /echo/a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {refused}, true},
      {"a transfer coding the panel does not decode", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       {{501, ""}}, true},
      {"a method the library does not know, answered by the library itself",
       "BREW /echo/a HTTP/1.1\r\n" + host + "Content-Length: " + length + "\r\n\r\n" + smuggled, {refused}, true},
      {"a GET whose body is a request", get + "Content-Length: " + length + "\r\n\r\n" + smuggled,
       {{200, "path=/echo/a\n"}}, true},
      {"HTTP/1.0 without Host", "GET /echo/a HTTP/1.0\r\n\r\n", {{200, "path=/echo/a\n"}}, true},
      {"the same Content-Length twice", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       {{200, "body-size=5\n"}}, false},
      {"a chunked upload", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       {{200, "body-size=11\n"}}, false},
      {"chunked named in capitals", post + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {{200, "body-size=5\n"}}, false},
      {"a field value with a tab and UTF-8", get + "X-Note: a\tb \xc3\xa9\r\n\r\n", {{200, "path=/echo/a\n"}}, false},
      {"a kept-alive request with a body, then the next", post + "Content-Length: 5\r\n\r\nhello",
       {{200, "body-size=5\n"}}, false},
      {"three GETs in one write", numbered(1) + numbered(2) + numbered(3),
       {{200, "path=/echo/1\n"}, {200, "path=/echo/2\n"}, {200, "path=/echo/3\n"}}, false},
      {"pipelined GETs, the second without Host",
       numbered(1) + "GET /echo/2 HTTP/1.1\r\n\r\n" + numbered(3), {{200, "path=/echo/1\n"}, refused}, true},
  };
  // Puts these cases in front of the chunk size cases; each has a connection of its own, so the
  // order carries no meaning.
  cases.insert(cases.begin(), heads.begin(), heads.end());
  return cases;
}

// `open` makes a new connection for each case, which lets the same table run over plain TCP and
// TLS.
void RunFramingCases(const std::function<std::optional<HttpConnection>()>& open) {
  for (const FramingCase& c : FramingCases()) {
    // Adds the case's description to any failure below, as the checks themselves do not name it.
    SCOPED_TRACE(c.what);
    auto connection = open();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->Send(c.bytes));
    // Answers are read in the order of the requests, so a pipelined answer out of turn fails on
    // its path.
    for (const Expected& expected : c.answers) {
      auto answer = connection->Receive();
      EXPECT_EQ(answer.status, expected.status);
      EXPECT_THAT(answer.body, HasSubstr(expected.shows));
    }
    // The result of Send is not checked: where the connection should end, the server may have
    // closed it already.
    connection->Send("GET /echo/next HTTP/1.1\r\nHost: x\r\n\r\n");
    auto next = connection->Receive();
    if (c.ends) {
      // Status 0 means that no answer arrived. Had the smuggled request been run, its answer would
      // be read here with status 200.
      EXPECT_EQ(next.status, 0) << "answered after the connection should have ended: " << next.body;
    } else {
      EXPECT_EQ(next.status, 200);
      // The path matters as well as the status: an answer to leftover bytes would name another
      // path or none.
      EXPECT_THAT(next.body, HasSubstr("path=/echo/next\n"));
    }
  }
}

TEST(HttpFraming, PlainListenerRefusesAmbiguousHeadsAndAnswersPipelinedRequests) {
  Router router = EchoRouter();
  ServerThread server(router);
  RunFramingCases([] { return HttpConnection::Open(HttpTarget(kPort)); });
}

TEST(HttpFraming, TlsListenerDoesTheSameOverHttp11) {
  const auto made = testing::MakeSelfSigned("panel.test", -std::chrono::hours(1), std::chrono::hours(24));
  auto certificate = acme::ReadCertifiedKey(made.key_pem, made.certificate_pem);
  // Must hold before the result is dereferenced for the server below.
  ASSERT_TRUE(certificate.ok());
  Router router = EchoRouter();
  // Passing a certificate selects the TLS constructor, which presents it whatever server name the
  // client asks for.
  ServerThread server(router, *certificate);
  RunFramingCases([] { return HttpConnection::OpenTls(HttpTarget(kPort)); });
}

}  // namespace
}  // namespace corvatel::web
