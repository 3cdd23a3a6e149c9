// One route of the REST API, declared once: the row that binds its method
// and path to the guard that decides who may call it, the handler that
// answers it and the operation of the API reference that describes it.
//
// Each area's handler file exports its own rows next to its handlers;
// the route table (web/api_routes.h) collects them, and the API reference
// document walks the same rows, so a route cannot be served without being
// described, nor described without being served.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "corvatel/backups/settings_edits.h"
#include "web/context.h"
#include "web/router.h"

namespace corvatel::web {

enum class ApiGuard {
  kPermission,  // RequirePermission(permission): a group of the caller holds it
  kAuthOnly,    // RequireAuth(): any logged-in user or valid API token
  kNone,        // no guard: the handler answers every caller
};

// The operation id of a route that the API reference leaves out.
inline constexpr std::string_view kUndocumented = {};

struct ApiRoute {
  std::string_view method;  // "GET", "POST", "PUT" or "DELETE"
  // Relative to /api/v1; parameters written ":name", a catch-all "*name".
  std::string_view path;
  ApiGuard guard;
  std::string_view permission;  // "resource:action" for kPermission, else ""
  HandlerFunc handler;
  // The operationId of its entry in the API reference, unique over the
  // table; kUndocumented for a route the reference leaves out.
  std::string_view operation_id;
  size_t body_limit = kFormBodyLimit;  // the longest request body it takes
};

// A route behind RequirePermission(permission).
inline ApiRoute Guarded(std::string_view method, std::string_view path, std::string_view permission,
                        HandlerFunc handler, std::string_view operation_id) {
  return {method, path, ApiGuard::kPermission, permission, std::move(handler), operation_id};
}

// The handler of an edit of a settings store that a restore replaces: it
// runs holding the gate of those edits, so that it never writes what it
// copied before a restore over the restored files (settings_edits.h).
inline HandlerFunc SettingsEdit(HandlerFunc handler) {
  return [handler = std::move(handler)](Context& c) {
    auto held = HoldSettingsEdit();
    handler(c);
  };
}

// A route that takes an archive upload: the long body limit, behind its
// permission, so only a caller already let through sends that much.
inline ApiRoute Upload(std::string_view method, std::string_view path, std::string_view permission, HandlerFunc handler,
                       std::string_view operation_id) {
  return {method, path, ApiGuard::kPermission, permission, std::move(handler), operation_id, kArchiveBodyLimit};
}

// A route that acts on the caller's own account: being logged in is enough.
inline ApiRoute AuthOnly(std::string_view method, std::string_view path, HandlerFunc handler,
                         std::string_view operation_id) {
  return {method, path, ApiGuard::kAuthOnly, "", std::move(handler), operation_id};
}

// A route without a guard.
inline ApiRoute Open(std::string_view method, std::string_view path, HandlerFunc handler,
                     std::string_view operation_id) {
  return {method, path, ApiGuard::kNone, "", std::move(handler), operation_id};
}

}  // namespace corvatel::web
