#include "web/frontend_fs.h"

#include <algorithm>

namespace corvatel::web {

// `frontendFS` itself is defined in the source that the build generates
// (cmake/embed_files.cpp writes it), constant-initialised, so it is usable
// from any static initialiser.

namespace {

bool PathLess(const EmbeddedFile& file, std::string_view path) { return file.path < path; }

}  // namespace

std::optional<std::string_view> FrontendFS::Read(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path, PathLess);
  if (it == files_.end() || it->path != path) return std::nullopt;
  return it->data;
}

std::vector<EmbeddedFile> FrontendFS::List(std::string_view prefix) const {
  std::vector<EmbeddedFile> found;
  for (auto it = std::lower_bound(files_.begin(), files_.end(), prefix, PathLess);
       it != files_.end() && it->path.starts_with(prefix); ++it) {
    found.push_back(*it);
  }
  return found;
}

}  // namespace corvatel::web
