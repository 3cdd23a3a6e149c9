/*
 * Tests the router by dispatching hand-built requests and reading the response, with no network
 * involved. Handlers answer with their route's name and parameters, so the body shows which route
 * matched and what it was given. A table of requests covers matching, decoding, redirects and 404
 * answers; further tests cover the order of middleware, aborting, and route patterns refused at
 * registration. The last two tests check the request's query decoding and header lookup on their
 * own, without a router.
 */
#include "web/router.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/context.h"

namespace corvatel::web {
namespace {

struct Answer {
  int status = 0;
  std::string body;
  std::string location;
};

// Runs one request through the whole chain. The target is cut at its first "?", and the path is
// passed on still percent-encoded, so decoding is left to the code under test. `location` is empty
// when the answer sets no such header.
Answer Send(const Router& router, const std::string& method, const std::string& target) {
  Request request;
  request.method = method;
  size_t query = target.find('?');
  request.path = target.substr(0, query);
  if (query != std::string::npos) request.query = target.substr(query + 1);
  Response response;
  Context context(request, response);
  router.Dispatch(context);
  return {response.status, response.body, response.Header("Location")};
}

// Answers with the route's name and the parameters it was given.
HandlerFunc Named(std::string name, std::vector<std::string> params = {}) {
  // Captures copies, because the handler is called long after this function's arguments are gone.
  // A route named "traffic" given year 2024 and month 05 answers "traffic ... year=2024 month=05",
  // in the order of `params`.
  return [name, params](Context& c) {
    std::string body = name;
    for (const auto& p : params) body += " " + p + "=" + c.Param(p);
    c.String(200, body);
  };
}

// Parameter routes are registered before the fixed ones they stand beside,
// so that registration order cannot be what makes the fixed ones win.
Router ApiLikeRouter() {
  Router router;
  // The prefix ends in "/" and the patterns begin with one; the cases expect the join to give a
  // single slash, as in /api/v1/network.
  RouteGroup api = router.Group("/api/v1/");
  api.GET("/network", Named("list"));
  api.POST("/network", Named("add"));
  api.GET("/network/:name", Named("get", {"name"}));
  api.PUT("/network/:name", Named("edit", {"name"}));
  api.GET("/network/suggested", Named("suggested"));
  api.GET("/network/online", Named("online"));
  api.GET("/network/:name/traffic/:year/:month", Named("traffic", {"name", "year", "month"}));
  api.GET("/network/:name/traffic/available", Named("available", {"name"}));
  api.DELETE("/network/:name/route/*destination", Named("route-delete", {"name", "destination"}));
  api.GET("/backups/:filename", Named("backup", {"filename"}));
  api.GET("/backups/config", Named("backup-config"));
  api.GET("/api_tokens/:username/:name", Named("token", {"username", "name"}));
  router.GET("/favicon.svg", Named("icon"));
  router.GET("/vendor/:filename", Named("vendor", {"filename"}));
  router.GET("/vendor/fonts/:filename", Named("font", {"filename"}));
  return router;
}

TEST(Router, MatchesRedirectsAndRefuses) {
  const Router router = ApiLikeRouter();
  struct Case {
    const char* method;
    const char* target;
    int status;
    // The expected Location for status 301 and 307, the expected body for any other.
    const char* body_or_location;
  };
  // For /network/suggested/traffic/2024/05 the fixed "suggested" has no "traffic" below it, so the
  // match goes back and takes "suggested" as :name. An encoded slash does not cut the path: a%2Fb
  // is one segment, decoded to a/b afterwards, and network%2Foffice is a segment no route has. A
  // "+" in a path stays a plus, unlike in a query. A redirect is given only if the other form of
  // the path has a route for the same method, hence the 404 for POST /favicon.svg/. An empty
  // segment does not match a parameter.
  const Case cases[] = {
      // Fixed segments beat parameters, per method.
      {"GET", "/api/v1/network/suggested", 200, "suggested"},
      {"GET", "/api/v1/network/online", 200, "online"},
      {"PUT", "/api/v1/network/online", 200, "edit name=online"},
      {"GET", "/api/v1/network/office", 200, "get name=office"},
      {"GET", "/api/v1/backups/config", 200, "backup-config"},
      {"GET", "/api/v1/backups/b-2024.zip", 200, "backup filename=b-2024.zip"},
      // A fixed segment that leads nowhere gives way to the parameter.
      {"GET", "/api/v1/network/online/traffic/available", 200, "available name=online"},
      {"GET", "/api/v1/network/suggested/traffic/2024/05", 200, "traffic name=suggested year=2024 month=05"},
      {"GET", "/api/v1/api_tokens/ann/ci", 200, "token username=ann name=ci"},
      {"GET", "/vendor/fonts", 200, "vendor filename=fonts"},
      {"GET", "/vendor/fonts/bootstrap-icons.woff2", 200, "font filename=bootstrap-icons.woff2"},
      // Parameters are decoded after the path is cut into segments.
      {"GET", "/api/v1/network/a%2Fb", 200, "get name=a/b"},
      {"GET", "/api/v1/network/caf%C3%A9+x", 200, "get name=caf\xC3\xA9+x"},
      {"GET", "/api/v1/network%2Foffice", 404, "404 page not found"},
      {"GET", "/api/v1/network/%zz", 404, "404 page not found"},
      // The catch-all takes the rest of the path with its leading "/".
      {"DELETE", "/api/v1/network/office/route/10.8.0.0/24", 200,
       "route-delete name=office destination=/10.8.0.0/24"},
      {"DELETE", "/api/v1/network/office/route/fd00%3A%3A/64", 200,
       "route-delete name=office destination=/fd00::/64"},
      {"DELETE", "/api/v1/network/office/route/", 200, "route-delete name=office destination=/"},
      // A trailing slash too many or too few: 301 for GET, 307 otherwise,
      // the query kept.
      {"GET", "/favicon.svg/", 301, "/favicon.svg"},
      {"GET", "/api/v1/network/", 301, "/api/v1/network"},
      {"GET", "/api/v1/network/office/?x=1", 301, "/api/v1/network/office?x=1"},
      {"POST", "/api/v1/network/", 307, "/api/v1/network"},
      {"DELETE", "/api/v1/network/office/route", 307, "/api/v1/network/office/route/"},
      // Unknown paths, and paths known under other methods only: 404.
      {"GET", "/nothing", 404, "404 page not found"},
      {"GET", "/", 404, "404 page not found"},
      {"POST", "/favicon.svg/", 404, "404 page not found"},
      {"DELETE", "/api/v1/network/office", 404, "404 page not found"},
      {"PATCH", "/api/v1/network", 404, "404 page not found"},
      {"GET", "/api/v1/network//traffic/available", 404, "404 page not found"},
      {"GET", "//favicon.svg", 404, "404 page not found"},
  };
  // All cases share one const router, so no request may depend on an earlier one.
  for (const Case& c : cases) {
    Answer answer = Send(router, c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    if (c.status == 301 || c.status == 307) {
      EXPECT_EQ(answer.location, c.body_or_location) << c.method << " " << c.target;
    } else {
      EXPECT_EQ(answer.body, c.body_or_location) << c.method << " " << c.target;
    }
  }
}

TEST(Router, NeverRedirectsToAnotherHost) {
  Router router;
  router.GET("/:page", Named("page", {"page"}));
  EXPECT_EQ(Send(router, "GET", "/about/").location, "/about");
  // The C++ literal is the path /\evil.example/. Without its last slash it would match /:page just
  // as /about/ does, but that redirect would lead off the site, so the answer must be 404 with no
  // Location.
  Answer answer = Send(router, "GET", "/\\evil.example/");
  EXPECT_EQ(answer.status, 404) << "a browser reads Location /\\evil.example as //evil.example";
  EXPECT_EQ(answer.location, "");
}

TEST(Router, GlobalChainRunsForEveryAnswerThenGroupMiddlewareThenHandler) {
  Router router;
  std::vector<std::string> seen;
  router.Use([&](Context& c) {
    seen.push_back("global");
    // Runs the rest of the chain inside this call, so that the line after it sees the final
    // status.
    c.Next();
    seen.push_back("global saw " + std::to_string(c.response().status));
  });
  // The group middleware returns without calling Next(), and the chain still goes on to the
  // handler: only Abort() stops it. Nested groups join their prefixes to /g/h and run the outer
  // middleware first.
  RouteGroup outer = router.Group("/g", {[&](Context&) { seen.push_back("outer"); }});
  RouteGroup inner = outer.Group("/h", {[&](Context&) { seen.push_back("inner"); }});
  inner.GET("/x", [&](Context& c) {
    seen.push_back("handler");
    c.String(200, "");
  });

  Send(router, "GET", "/g/h/x");
  EXPECT_EQ(seen, (std::vector<std::string>{"global", "outer", "inner", "handler", "global saw 200"}));
  seen.clear();
  Send(router, "GET", "/nothing");
  EXPECT_EQ(seen, (std::vector<std::string>{"global", "global saw 404"}));
  seen.clear();
  // The redirect is answered by the router itself, so neither the groups' middleware nor the
  // handler runs, although /g/h/x would match.
  Send(router, "GET", "/g/h/x/");
  EXPECT_EQ(seen, (std::vector<std::string>{"global", "global saw 301"}));
}

TEST(Router, AbortStopsTheChainBeforeRouteAndNotFound) {
  Router router;
  router.Use([](Context& c) {
    c.String(503, "closed");
    // Without this the chain would go on after the middleware returns, and the route or the 404
    // answer would follow the 503.
    c.Abort();
  });
  bool handler_ran = false;
  router.GET("/x", [&](Context&) { handler_ran = true; });

  EXPECT_EQ(Send(router, "GET", "/x").body, "closed");
  EXPECT_FALSE(handler_ran);
  Answer unknown = Send(router, "GET", "/nothing");
  EXPECT_EQ(unknown.status, 503);
  EXPECT_EQ(unknown.body, "closed");
}

TEST(Router, RefusesBrokenRouteTablesAtRegistration) {
  Router router;
  router.GET("/a/:name", Named("a"));
  // A parameter's name does not set patterns apart: /a/:name and /a/:other match the same paths,
  // so the second GET is refused. Under PUT the same pattern is free, even with another parameter
  // name.
  EXPECT_THROW(router.GET("/a/:other", Named("again")), std::logic_error) << "same method and pattern";
  EXPECT_NO_THROW(router.PUT("/a/:other", Named("put")));
  // A catch-all takes the whole rest of the path, so nothing may follow it; a ":" needs a name
  // after it.
  EXPECT_THROW(router.GET("/b/*rest/more", Named("b")), std::logic_error);
  EXPECT_THROW(router.GET("/c/:", Named("c")), std::logic_error);
}

TEST(RequestQuery, DecodesValuesAndSkipsMalformedPairs) {
  Request request;
  // The pair c=%zz cannot be decoded and is skipped, so the later c=2 is found. A key without "=",
  // an empty value and a missing key all read as "", so QueryValue cannot tell them apart.
  request.query = "a=1&b=x%20y+z&empty=&flag&c=%zz&c=2&d=%E2%86%92";
  EXPECT_EQ(request.QueryValue("a"), "1");
  EXPECT_EQ(request.QueryValue("b"), "x y z");
  EXPECT_EQ(request.QueryValue("empty"), "");
  EXPECT_EQ(request.QueryValue("flag"), "");
  EXPECT_EQ(request.QueryValue("c"), "2");
  EXPECT_EQ(request.QueryValue("d"), "\xE2\x86\x92");
  EXPECT_EQ(request.QueryValue("missing"), "");
}

TEST(RequestHeaders, NamesIgnoreCase) {
  Request request;
  request.headers.emplace("x-forwarded-for", "192.0.2.1");
  EXPECT_TRUE(request.HasHeader("X-Forwarded-For"));
  EXPECT_EQ(request.Header("X-FORWARDED-FOR"), "192.0.2.1");
  Response response;
  response.headers.emplace("content-type", "a");
  // Must replace the entry stored under the lower-case name; adding a second one would make the
  // size 2.
  response.SetHeader("Content-Type", "b");
  EXPECT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.Header("CONTENT-TYPE"), "b");
}

}  // namespace
}  // namespace corvatel::web
