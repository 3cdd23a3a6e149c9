/*
 * Reads a ZIP archive held in memory through libzip. The constructor opens it and lists the names
 * once; a name's position in that list is the index the other methods take. Those methods hand
 * archive_ to libzip, so callers must see ok() before using them. The two free functions judge
 * from the names alone whether the archive is a backup.
 */
#include "corvatel/backups/archive_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace corvatel {

ArchiveReader::ArchiveReader(std::string bytes) : bytes_(std::move(bytes)) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with us: libzip reads straight from bytes_, which must not change or
  // move while the archive is open.
  zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
  if (source != nullptr) {
    archive_ = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    // Only a successful open takes over the source; after a failure it is still ours to free.
    if (archive_ == nullptr) zip_source_free(source);
  }
  if (archive_ == nullptr) {
    error_ = zip_error_strerror(&error);
    zip_error_fini(&error);
    return;
  }
  zip_error_fini(&error);
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0);
    // An unreadable name is stored as "" rather than skipped, which would shift the index of each
    // later entry.
    names_.push_back(name != nullptr ? name : "");
  }
}

ArchiveReader::~ArchiveReader() {
  // Discarding closes the archive without trying to write anything back.
  if (archive_ != nullptr) zip_discard(archive_);
}

Result<std::string> ArchiveReader::Read(size_t index, uint64_t limit) const {
  if (Size(index) > limit) return Error{"the entry is too large"};
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) return Error{zip_strerror(archive_)};
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(file, zip_fclose);
  std::string content;
  char chunk[65536];
  zip_int64_t read = 0;
  // The CRC is checked when the end is reached: a damaged entry fails here.
  while ((read = zip_fread(file, chunk, sizeof chunk)) > 0) {
    content.append(chunk, static_cast<size_t>(read));
    // The recorded size is only a claim, so the real bytes are counted as well; content can pass
    // the limit by at most one chunk before this stops it.
    if (content.size() > limit) return Error{"the entry is too large"};
  }
  if (read < 0) return Error{zip_error_strerror(zip_file_get_error(file))};
  if (content.size() != Size(index)) return Error{"the entry is shorter than recorded"};
  return content;
}

bool ArchiveReader::IsRegularFile(size_t index) const {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, index, 0, &system, &attributes) != 0) return false;
  if (system != ZIP_OPSYS_UNIX) return true;
  // A Unix entry records its kind beside its mode; none recorded is a file.
  const mode_t kind = static_cast<mode_t>(attributes >> 16) & S_IFMT;
  // The upper 16 bits hold the Unix mode: 0100644 is a plain file, while 0120777, a symbolic link,
  // is refused.
  return kind == 0 || kind == S_IFREG;
}

mode_t ArchiveReader::Mode(size_t index) const {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, index, 0, &system, &attributes) != 0) return 0;
  if (system != ZIP_OPSYS_UNIX) return 0;
  return static_cast<mode_t>(attributes >> 16) & 07777;
}

uint64_t ArchiveReader::Size(size_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  // An unrecorded size reads as 0, the same as an empty entry; Read then refuses any content it
  // finds.
  if (zip_stat_index(archive_, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) return 0;
  return stat.size;
}

uint64_t ArchiveReader::CompressedSize(size_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_COMP_SIZE)) return 0;
  return stat.comp_size;
}

bool IsLegacyLayout(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // Whichever prefix appears first settles the answer, so archive order matters; names with
    // neither are passed over.
    if (name.starts_with("servers/")) return true;
    if (name.starts_with("networks/")) return false;
  }
  return false;
}

bool IsBackupArchive(const ArchiveReader& archive) {
  if (!archive.ok()) return false;
  const std::vector<std::string>& names = archive.names();
  return std::find(names.begin(), names.end(), kArchiveFilesList) != names.end() || IsLegacyLayout(names);
}

}  // namespace corvatel
