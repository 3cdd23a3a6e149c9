// The routes that serve the console's compiled-in files (style sheets,
// scripts, browser libraries, icon fonts, the panel's icon) and the robots
// text, all without a guard.
//
// Files are answered from `frontendFS` with a content tag (ETag: the quoted
// SHA-256 of the bytes) and a cache lifetime: a day for the panel's own
// style sheets and scripts, a year for the libraries, fonts and icon. The
// tags are computed once per file and kept in `etagCache` for the whole
// process, guarded by its own read-write lock `etagMu`.
#pragma once

#include <string>
#include <string_view>

#include "web/context.h"
#include "web/router.h"

namespace corvatel::web {

// GET /css/:filename, /js/:filename, /vendor/:filename,
// /vendor/fonts/:filename, /favicon.svg and /robots.txt. Call before the
// console and API routes.
void RegisterStaticRoutes(const Router& router);

// Answers the file at `path` of `frontendFS` ("frontend/js/corvatel.js"):
// 200 with the bytes, or 304 without a body when "If-None-Match" equals the
// file's ETag byte for byte; both carry "ETag" and "Cache-Control: public,
// max-age=<maxAge>". A path that names no file answers a bare 404: no body
// and none of those headers.
void serveEmbeddedFile(Context& context, const std::string& path, const std::string& contentType,
                       int maxAge);

// The SHA-256 of `data` as 64 lower-case hex digits between double quotes.
std::string computeETag(std::string_view data);

}  // namespace corvatel::web
