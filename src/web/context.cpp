#include "web/context.h"

#include <algorithm>

#include "base/strings.h"

namespace corvatel::web {

namespace {

std::string FirstValue(const Headers& headers, std::string_view name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return AsciiLower(x) < AsciiLower(y); });
}

std::string Request::Header(std::string_view name) const { return FirstValue(headers, name); }

bool Request::HasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }

// A pair whose key or value holds a malformed escape does not count, so a
// mangled pair never shadows a later good one of the same name.
std::string Request::QueryValue(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (value) return *value;
  }
  return "";
}

void Response::SetHeader(const std::string& name, const std::string& value) {
  headers.erase(name);
  headers.emplace(name, value);
}

std::string Response::Header(std::string_view name) const { return FirstValue(headers, name); }

std::string Context::Param(const std::string& name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

const std::any* Context::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// A middleware's own Next() call runs the rest of the chain; when it
// returns, the loop of the outer call finds the chain done and stops, so
// every handler runs once whether or not its middleware calls Next().
void Context::Next() {
  while (index_ < chain_.size() && !aborted_) {
    const HandlerFunc& handler = chain_[index_++];
    handler(*this);
  }
}

void Context::String(int status, std::string body, std::string content_type) {
  Data(status, content_type, std::move(body));
}

void Context::Data(int status, const std::string& content_type, std::string body) {
  response_.status = status;
  response_.SetHeader("Content-Type", content_type);
  response_.body = std::move(body);
}

void Context::Redirect(int status, const std::string& location) {
  response_.status = status;
  response_.SetHeader("Location", location);
}

}  // namespace corvatel::web
