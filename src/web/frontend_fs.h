// The console's compiled-in read-only file tree `frontendFS`: templates,
// style sheets, scripts, the browser libraries and their fonts, and the
// panel's icon. The build embeds the files (cmake/frontend.cmake); nothing is
// read from disk at run time and the tree never changes while the process
// runs, so it needs no lock.
//
// Paths are rooted at "frontend/" and use "/" only:
//   frontend/templates/login.html          our own files (src/web/frontend/)
//   frontend/css/login.css
//   frontend/js/corvatel.js
//   frontend/favicon.svg
//   frontend/vendor/bootstrap.min.css      the browser libraries (npm)
//   frontend/vendor/fonts/bootstrap-icons.woff2
// Only files have paths: "frontend/vendor/fonts" names no file. A path is
// matched byte for byte, never normalised, so "frontend/css/../favicon.svg"
// names nothing either.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvatel::web {

// One file of the tree. Both views point into the program's own read-only
// data and stay valid for the whole process.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

class FrontendFS {
 public:
  // `files` must be sorted by path, without duplicates.
  explicit constexpr FrontendFS(std::span<const EmbeddedFile> files) : files_(files) {}

  // The bytes of the file at `path`, or nothing when no file has that path.
  std::optional<std::string_view> Read(std::string_view path) const;

  // Every file whose path begins with `prefix`, in path order (files in
  // sub-directories included).
  std::vector<EmbeddedFile> List(std::string_view prefix) const;

 private:
  std::span<const EmbeddedFile> files_;
};

extern const FrontendFS frontendFS;

}  // namespace corvatel::web
