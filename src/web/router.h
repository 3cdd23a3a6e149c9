// Our own router: route groups with their own middleware, ":name" segments
// (several per route), one trailing "*name" catch-all, fixed segments winning
// over parameters at the same position whatever the registration order,
// percent-decoded parameters, trailing-slash redirects (301 for GET, 307 for
// the other methods), and the plain "404 page not found" for any path or
// method no route has (never 405).
//
// Routes are registered at start-up, before the first request; matching is
// read-only afterwards and needs no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "web/context.h"

namespace corvatel::web {

// The longest body a route takes: a JSON record or a form, unless the route
// takes an archive upload.
inline constexpr size_t kFormBodyLimit = 256u << 10;
inline constexpr size_t kArchiveBodyLimit = 64u << 20;

class RouteTree;

class RouteGroup {
 public:
  // A group under `prefix` (joined to this group's prefix) whose routes run
  // this group's middleware, then `middleware`, then their handler.
  RouteGroup Group(const std::string& prefix, HandlerChain middleware = {}) const;

  // A route of a method that carries a body reads it (Request::pending_body)
  // after the group's middleware and before `handler`, refusing one longer
  // than `body_limit` with 413 and one the listener has no room for with 503.
  void Handle(const std::string& method, const std::string& path, HandlerFunc handler,
              size_t body_limit = kFormBodyLimit) const;
  void GET(const std::string& path, HandlerFunc handler) const { Handle("GET", path, std::move(handler)); }
  void POST(const std::string& path, HandlerFunc handler) const { Handle("POST", path, std::move(handler)); }
  void PUT(const std::string& path, HandlerFunc handler) const { Handle("PUT", path, std::move(handler)); }
  void DELETE(const std::string& path, HandlerFunc handler) const { Handle("DELETE", path, std::move(handler)); }

 protected:
  RouteGroup(std::shared_ptr<RouteTree> tree, std::string prefix, HandlerChain middleware)
      : tree_(std::move(tree)), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

  std::shared_ptr<RouteTree> tree_;
  std::string prefix_;
  HandlerChain middleware_;
};

class Router : public RouteGroup {
 public:
  Router();

  // Global middleware: runs for every request, matched or not, in the order
  // added, before the route's own chain.
  void Use(HandlerFunc middleware);

  // Runs the global chain and then the matched route (or the redirect or
  // 404 answer) for the request held by `context`.
  void Dispatch(Context& context) const;

 private:
  HandlerChain global_;
};

}  // namespace corvatel::web
