#include "web/static_routes.h"

#include <openssl/evp.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "corvatel/system/system_settings.h"
#include "web/frontend_fs.h"

namespace corvatel::web {

namespace {

constexpr int kOneDay = 86400;
constexpr int kOneYear = 31536000;

constexpr char kCss[] = "text/css; charset=utf-8";
constexpr char kJavaScript[] = "application/javascript; charset=utf-8";

std::shared_mutex etagMu;
// Embedded path -> ETag. Filled on first use, never emptied: at most one
// entry per servable file, since only paths of existing files are stored.
std::unordered_map<std::string, std::string> etagCache;  // guarded by etagMu

std::string ETagOf(const std::string& path, std::string_view data) {
  {
    std::shared_lock lock(etagMu);
    auto it = etagCache.find(path);
    if (it != etagCache.end()) return it->second;
  }
  // Digest outside the lock: two requests that miss at once both compute
  // the same tag and store it twice, which changes nothing.
  std::string etag = computeETag(data);
  std::unique_lock lock(etagMu);
  etagCache.emplace(path, etag);
  return etag;
}

HandlerFunc ServeFrom(std::string directory, std::string contentType, int maxAge) {
  return
      [directory = std::move(directory), contentType = std::move(contentType), maxAge](Context& c) {
        serveEmbeddedFile(c, directory + c.Param("filename"), contentType, maxAge);
      };
}

void VendorFile(Context& c) {
  std::string filename = c.Param("filename");
  serveEmbeddedFile(c, "frontend/vendor/" + filename,
                    filename.ends_with(".css") ? kCss : kJavaScript, kOneYear);
}

void VendorFont(Context& c) {
  std::string filename = c.Param("filename");
  serveEmbeddedFile(c, "frontend/vendor/fonts/" + filename,
                    filename.ends_with(".woff") ? "font/woff" : "font/woff2", kOneYear);
}

// Read afresh on every request, so an edit of the system settings shows at
// once; no cache headers for the same reason.
void RobotsTxt(Context& c) { c.Data(200, "text/plain; charset=utf-8", SysConf.Get().RobotsTxt); }

}  // namespace

void RegisterStaticRoutes(const Router& router) {
  router.GET("/css/:filename", ServeFrom("frontend/css/", kCss, kOneDay));
  router.GET("/js/:filename", ServeFrom("frontend/js/", kJavaScript, kOneDay));
  router.GET("/vendor/:filename", VendorFile);
  router.GET("/vendor/fonts/:filename", VendorFont);
  router.GET("/favicon.svg", [](Context& c) {
    serveEmbeddedFile(c, "frontend/favicon.svg", "image/svg+xml", kOneYear);
  });
  router.GET("/robots.txt", RobotsTxt);
}

void serveEmbeddedFile(Context& context, const std::string& path, const std::string& contentType,
                       int maxAge) {
  std::optional<std::string_view> data = frontendFS.Read(path);
  if (!data) {
    context.Status(404);
    return;
  }
  std::string etag = ETagOf(path, *data);
  Response& response = context.response();
  response.SetHeader("ETag", etag);
  response.SetHeader("Cache-Control", "public, max-age=" + std::to_string(maxAge));
  if (context.request().Header("If-None-Match") == etag) {
    context.Status(304);
    return;
  }
  context.Status(200);
  response.SetHeader("Content-Type", contentType);
  response.lasting_body = *data;
}

std::string computeETag(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string etag = "\"";
  for (unsigned int i = 0; i < length; ++i) {
    etag += kHex[digest[i] >> 4];
    etag += kHex[digest[i] & 0x0f];
  }
  etag += '"';
  return etag;
}

}  // namespace corvatel::web
