// Archives written by the tests themselves, entry by entry, to feed a
// restore what the panel would never make: stray paths, lists that do not
// match, cut-off files.
#pragma once

#include <zip.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace corvatel::testing {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// A ZIP file (Deflate) holding `entries` in order; an entry named in
// `unixModes` records that Unix mode, its kind included (S_IFLNK | 0777
// makes a link whose content is its target).
inline std::string MakeZip(const ZipEntries& entries, const std::map<std::string, uint32_t>& unixModes = {}) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : entries) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    if (auto mode = unixModes.find(name); mode != unixModes.end()) {
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode->second << 16);
    }
  }
  zip_close(archive);
  std::string bytes;
  zip_source_open(buffer);
  char chunk[4096];
  zip_int64_t read = 0;
  while ((read = zip_source_read(buffer, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(read));
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return bytes;
}

// The entries of a ZIP file, in archive order, with their content.
inline ZipEntries ReadZip(const std::string& bytes) {
  ZipEntries entries;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    std::string content(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, content.data(), content.size());
    zip_fclose(file);
    entries.emplace_back(stat.name, content);
  }
  zip_discard(archive);
  zip_error_fini(&error);
  return entries;
}

}  // namespace corvatel::testing
