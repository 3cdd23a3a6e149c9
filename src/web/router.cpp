#include "web/router.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <string_view>
#include <vector>

namespace corvatel::web {

namespace {

// One registered route: its chain (group middleware, then handler) and the
// names of its parameters in path order, the catch-all last. Names live
// with the route, not with the tree, so two routes may name the parameter
// at the same position differently.
struct Route {
  std::vector<std::string> param_names;
  HandlerChain chain;
};

// A position in the path. Children are tried fixed first, then the
// parameter, then the catch-all; a child that leads nowhere is backed out
// of, so a fixed segment wins only where a whole route follows it.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::unique_ptr<Node> param;
  std::unique_ptr<Route> route;      // a route ends here
  std::unique_ptr<Route> catch_all;  // a route whose "*name" follows here
};

// The request path cut at every "/", each segment kept raw (for the
// catch-all, which takes the rest of the path as sent) and decoded (for
// comparing and capturing). Splitting happens before decoding, so an
// encoded "/" stays inside its segment.
struct SplitPath {
  std::string_view raw;
  std::vector<size_t> starts;  // offset of each segment in `raw`
  std::vector<std::optional<std::string>> decoded;

  explicit SplitPath(std::string_view path) : raw(path) {
    size_t start = 1;
    while (true) {
      size_t slash = raw.find('/', start);
      size_t end = slash == std::string_view::npos ? raw.size() : slash;
      starts.push_back(start);
      decoded.push_back(PercentDecode(raw.substr(start, end - start)));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  size_t size() const { return starts.size(); }
};

struct Match {
  const Route* route = nullptr;
  std::vector<std::string> values;
};

bool Walk(const Node& node, const SplitPath& path, size_t i, Match& match) {
  if (i == path.size()) {
    match.route = node.route.get();
    return match.route != nullptr;
  }
  const std::optional<std::string>& segment = path.decoded[i];
  if (segment) {
    auto fixed = node.fixed.find(*segment);
    if (fixed != node.fixed.end() && Walk(*fixed->second, path, i + 1, match)) return true;
    if (node.param && !segment->empty()) {
      match.values.push_back(*segment);
      if (Walk(*node.param, path, i + 1, match)) return true;
      match.values.pop_back();
    }
  }
  if (node.catch_all) {
    // The catch-all's value starts with the "/" before its first segment.
    auto rest = PercentDecode(path.raw.substr(path.starts[i] - 1));
    if (rest) {
      match.values.push_back(std::move(*rest));
      match.route = node.catch_all.get();
      return true;
    }
  }
  return false;
}

// Joins a group prefix and a path with exactly one "/" between them; a
// trailing "/" of `relative` is kept.
std::string JoinPaths(const std::string& prefix, const std::string& relative) {
  if (relative.empty()) return prefix.empty() ? "/" : prefix;
  std::string_view head = prefix;
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  std::string_view tail = relative;
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  return std::string(head) + "/" + std::string(tail);
}

void NotFound(Context& context) { context.String(404, "404 page not found"); }

bool CarriesBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Reads the body the transport left on the wire, now that the middleware
// before this step (the route's guards) has let the caller through.
HandlerFunc ReadBody(size_t limit) {
  return [limit](Context& context) {
    Request& request = context.request();
    if (!request.pending_body) return;
    BodyRead read = std::exchange(request.pending_body, nullptr)(limit);
    switch (read) {
      case BodyRead::kRead:
        return;
      case BodyRead::kTooLarge:
        context.String(413, "request body too large");
        break;
      case BodyRead::kBusy:
        context.String(503, "server busy, try again later");
        break;
      case BodyRead::kBroken:
        context.String(400, "request body could not be read");
        break;
      case BodyRead::kTooSlow:
        context.String(408, "408 request timeout");
        break;
    }
    context.Abort();
  };
}

}  // namespace

class RouteTree {
 public:
  // Throws std::logic_error on a malformed pattern or a second route for
  // the same method and pattern: both are mistakes in a route table,
  // found at start-up.
  void Add(const std::string& method, const std::string& pattern, HandlerChain chain) {
    if (pattern.empty() || pattern.front() != '/') {
      throw std::logic_error("route path must begin with '/': " + pattern);
    }
    auto route = std::make_unique<Route>();
    route->chain = std::move(chain);
    Node* node = &roots_[method];
    std::vector<std::string> segments;
    std::string_view rest = std::string_view(pattern).substr(1);
    while (true) {
      size_t slash = rest.find('/');
      segments.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::string& segment = segments[i];
      if (segment.starts_with('*')) {
        if (i + 1 != segments.size() || segment.size() == 1) {
          throw std::logic_error("a catch-all must be the named last segment: " + pattern);
        }
        route->param_names.push_back(segment.substr(1));
        Place(node->catch_all, std::move(route), method, pattern);
        return;
      }
      if (segment.starts_with(':')) {
        if (segment.size() == 1) throw std::logic_error("unnamed parameter: " + pattern);
        route->param_names.push_back(segment.substr(1));
        if (!node->param) node->param = std::make_unique<Node>();
        node = node->param.get();
      } else {
        auto& child = node->fixed[segment];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
      }
    }
    Place(node->route, std::move(route), method, pattern);
  }

  std::optional<Match> Find(std::string_view method, std::string_view path) const {
    if (path.empty() || path.front() != '/') return std::nullopt;
    auto root = roots_.find(method);
    if (root == roots_.end()) return std::nullopt;
    Match match;
    if (!Walk(root->second, SplitPath(path), 0, match)) return std::nullopt;
    return match;
  }

 private:
  static void Place(std::unique_ptr<Route>& slot, std::unique_ptr<Route> route,
                    const std::string& method, const std::string& pattern) {
    if (slot) throw std::logic_error("route registered twice: " + method + " " + pattern);
    slot = std::move(route);
  }

  std::map<std::string, Node, std::less<>> roots_;  // by method
};

RouteGroup RouteGroup::Group(const std::string& prefix, HandlerChain middleware) const {
  HandlerChain chain = middleware_;
  chain.insert(chain.end(), middleware.begin(), middleware.end());
  return RouteGroup(tree_, JoinPaths(prefix_, prefix), std::move(chain));
}

void RouteGroup::Handle(const std::string& method, const std::string& path, HandlerFunc handler,
                        size_t body_limit) const {
  HandlerChain chain = middleware_;
  if (CarriesBody(method)) chain.push_back(ReadBody(body_limit));
  chain.push_back(std::move(handler));
  tree_->Add(method, JoinPaths(prefix_, path), std::move(chain));
}

Router::Router() : RouteGroup(std::make_shared<RouteTree>(), "", {}) {}

void Router::Use(HandlerFunc middleware) { global_.push_back(std::move(middleware)); }

namespace {

// The registered path that `path` misses only by a trailing "/", as a
// redirect target with the query kept. A target beginning "//" or "/\"
// would send a browser to another host, so it is never offered.
std::optional<std::string> TrailingSlashTarget(const RouteTree& tree, const Request& request) {
  const std::string& path = request.path;
  if (path.size() <= 1) return std::nullopt;
  std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
  if (other.size() > 1 && (other[1] == '/' || other[1] == '\\')) return std::nullopt;
  if (!tree.Find(request.method, other)) return std::nullopt;
  if (!request.query.empty()) other += "?" + request.query;
  return other;
}

}  // namespace

void Router::Dispatch(Context& context) const {
  const Request& request = context.request();
  HandlerChain chain;
  if (auto match = tree_->Find(request.method, request.path)) {
    std::map<std::string, std::string> params;
    for (size_t i = 0; i < match->values.size(); ++i) {
      params.emplace(match->route->param_names[i], std::move(match->values[i]));
    }
    context.SetParams(std::move(params));
    chain.reserve(global_.size() + match->route->chain.size());
    chain = global_;
    chain.insert(chain.end(), match->route->chain.begin(), match->route->chain.end());
  } else if (auto target = TrailingSlashTarget(*tree_, request)) {
    int status = request.method == "GET" ? 301 : 307;
    chain = global_;
    chain.push_back([status, location = std::move(*target)](Context& c) { c.Redirect(status, location); });
  } else {
    chain = global_;
    chain.push_back(NotFound);
  }
  context.SetChain(std::move(chain));
  context.Next();
}

}  // namespace corvatel::web
