// A backup archive opened for reading, from its bytes in memory, with its
// consistency checked (a truncated or damaged ZIP file does not open) and
// every entry's content checked against its CRC as it is read.
#pragma once

#include <sys/types.h>
#include <zip.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace corvatel {

class ArchiveReader {
 public:
  // Takes the archive's bytes; ok() tells whether they form a ZIP file.
  explicit ArchiveReader(std::string bytes);
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  ~ArchiveReader();

  bool ok() const { return archive_ != nullptr; }
  const std::string& error() const { return error_; }
  const std::string& bytes() const { return bytes_; }

  // The entry names in archive order.
  const std::vector<std::string>& names() const { return names_; }
  // The whole content of entry `index`; an error when it cannot be read, is
  // larger than `limit` or fails its CRC.
  Result<std::string> Read(size_t index, uint64_t limit) const;
  // The file mode recorded for entry `index`, or 0 when none is.
  mode_t Mode(size_t index) const;
  // The uncompressed size the archive records for entry `index`.
  uint64_t Size(size_t index) const;
  // The size entry `index` takes in the archive.
  uint64_t CompressedSize(size_t index) const;
  // False for an entry recorded as a link, a device or another kind of
  // file that is not a plain one.
  bool IsRegularFile(size_t index) const;

 private:
  std::string bytes_;
  zip_t* archive_ = nullptr;
  std::string error_;
  std::vector<std::string> names_;
};

// The entry of a backup archive that names every other entry.
inline constexpr const char* kArchiveFilesList = "files_list.txt";

// Whether `names`, an archive's entries, are of the older backup layout (a
// "servers/" entry before any "networks/" one).
bool IsLegacyLayout(const std::vector<std::string>& names);

// Whether `archive` opened and is a backup of either layout: it holds the
// files list, or the older layout's entries.
bool IsBackupArchive(const ArchiveReader& archive);

}  // namespace corvatel
