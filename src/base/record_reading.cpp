/*
 * Sorts a path into absent, read or unreadable, first by its directory entry and then by its
 * content. ReadRecordDocument builds on ReadRecordFileText and parses only text that was read.
 * When parsing or the object check fails, the whole file result is replaced, so the rejected text
 * is dropped and the document stays as it was initialised.
 */
#include "base/record_reading.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/record_file.h"

namespace corvatel {

namespace {

RecordFileRead UnreadableFile(const std::filesystem::path& path, std::string_view why) {
  RecordFileRead read;
  read.state = RecordFileState::kUnreadable;
  read.problem = path.string() + ": " + std::string(why);
  return read;
}

}  // namespace

RecordFileRead ReadRecordFileText(const std::filesystem::path& path) {
  struct stat entry {};
  // lstat looks at the link itself: with stat, a dangling link would give ENOENT and pass for
  // absent.
  if (::lstat(path.c_str(), &entry) != 0) {
    // ENOTDIR: a file stands where one of the path's folders belongs, so
    // the record that folder held is damaged, not missing.
    if (errno == ENOENT) return {};
    return UnreadableFile(path, std::strerror(errno));
  }
  if (S_ISLNK(entry.st_mode)) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) return UnreadableFile(path, "is a link to nothing");
    // From here on the link's target is judged, so a link to a folder is refused as a folder.
    entry = target;
  }
  if (S_ISDIR(entry.st_mode)) return UnreadableFile(path, "is a folder");
  auto content = ReadWholeFile(path);
  if (!content) return UnreadableFile(path, content.error().message);
  RecordFileRead read;
  read.state = RecordFileState::kRead;
  read.content = std::move(*content);
  return read;
}

RecordDocumentRead ReadRecordDocument(const std::filesystem::path& path) {
  RecordDocumentRead read{ReadRecordFileText(path), {}};
  if (!read.file.Read()) return read;
  auto parsed = ParseJson(read.file.content);
  if (!parsed) {
    const bool tooDeep = parsed.error().message == kJsonTooDeep;
    read.file = UnreadableFile(path, read.file.content.empty() ? "is empty" : tooDeep ? kJsonTooDeep : "is not valid JSON");
  } else if (!parsed->is_object()) {
    read.file = UnreadableFile(path, "is not a JSON object");
  } else {
    read.document = std::move(*parsed);
  }
  return read;
}

}  // namespace corvatel
