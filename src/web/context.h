// What a handler or middleware sees of one HTTP request: the request, the
// answer being built, route parameters, per-request values (the caller under
// "auth") and the position in the handler chain.
//
// Handlers never see the transport library: the adapter in src/web/http/
// fills a Request, runs the chain, and sends the Response.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"

namespace corvatel::web {

// Header names compare ignoring ASCII case.
struct HeaderNameLess {
  using is_transparent = void;  // look up by string_view without a copy
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;

// How reading a body still on the wire ended.
enum class BodyRead {
  kRead,      // whole, now in Request::body
  kTooLarge,  // longer than the route takes; nothing kept
  kBusy,      // the listener's memory for bodies in flight is used up
  kBroken,    // the client sent less than it announced, or garbage
  kTooSlow,   // the body stopped arriving for longer than the listener waits
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // as sent, percent-encoded, without the query
  std::string query;   // the raw text after "?", may be empty
  Headers headers;
  std::string body;
  // Set by the transport while the body is still unread: the route's body
  // step (router.h) calls it once the route's guards have let the caller
  // through, with the route's limit. A request answered before that (no
  // route, refused caller) never has its body read.
  std::function<BodyRead(size_t limit)> pending_body;
  std::string peer_address;  // the connection's peer, written form
  int peer_port = 0;
  // The address of ours that the connection reached, written form.
  std::string local_address;
  // The client address: the peer, or what a trusted proxy reports for it.
  std::string client_address;
  // Whether the peer is a trusted proxy, whose forwarding headers
  // (X-Forwarded-*) count; from any other peer they are the client's words.
  bool from_trusted_proxy = false;

  // The first value of header `name`, or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of query parameter `name` (decoded), or "".
  std::string QueryValue(std::string_view name) const;
};

// A streamed answer: called repeatedly; each call writes one step through
// `write` (false when the client is gone) and returns false to end the
// stream. It runs after the handler chain has returned, so it must own
// what it uses and never hold on to the Context.
using StreamStep = std::function<bool(const std::function<bool(std::string_view)>& write)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set instead of `body`: a body that lives as long as the process (a
  // compiled-in file, or its compressed form), sent from where it lies, so
  // that an answer holds no copy of it however long its client takes.
  std::string_view lasting_body;
  StreamStep stream;  // set instead of body for a streamed answer
  // For an answer with a body: called once the transport is done with it,
  // with whether the whole answer, headers and every byte of the body, was
  // written to the connection (false when the client had gone, the write
  // failed or the request was HEAD). A handler sets it when something may
  // happen only once the client has its answer (a one-time link is spent
  // then). Runs on the connection's worker, after the handler chain.
  std::function<void(bool whole)> on_sent;

  void SetHeader(const std::string& name, const std::string& value);
  std::string Header(std::string_view name) const;
  // The body to send: the lasting one when set, else `body`.
  std::string_view Body() const { return lasting_body.empty() ? std::string_view(body) : lasting_body; }
};

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlerChain = std::vector<HandlerFunc>;

class Context {
 public:
  Context(Request& request, Response& response) : request_(request), response_(response) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  Response& response() { return response_; }

  // Route parameters, percent-decoded (":name" and "*name" segments).
  std::string Param(const std::string& name) const;
  void SetParams(std::map<std::string, std::string> params) { params_ = std::move(params); }

  // Per-request values set by middleware for what follows (the guard stores
  // the caller under "auth").
  void Set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* Get(const std::string& key) const;

  // Runs the chain from its current position; middleware calls Next() to
  // run what follows it, and can act before and after.
  void SetChain(HandlerChain chain) {
    chain_ = std::move(chain);
    index_ = 0;
  }
  void Next();
  // Stops the chain after the current handler.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }

  // Answer helpers.
  void String(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  void Data(int status, const std::string& content_type, std::string body);
  void Redirect(int status, const std::string& location);
  void Status(int status) { response_.status = status; }

 private:
  Request& request_;
  Response& response_;
  std::map<std::string, std::string> params_;
  std::map<std::string, std::any> values_;
  HandlerChain chain_;
  size_t index_ = 0;
  bool aborted_ = false;
};

}  // namespace corvatel::web
