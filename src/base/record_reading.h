// How a store finds one of its record files before it trusts it: not there
// at all, there and read, or there but not something it may take as the
// record.
//
// The third case is the trap. A store that reads a damaged file as "no
// record" or as an empty one hands out what the record held (its name, its
// addresses, its port) and its next write replaces the file, so the damage
// becomes a loss. A store keeps what it finds unreadable, refuses writes
// that would replace it, and lets the audit name it until it is mended or
// restored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/record_codec.h"

namespace corvatel {

enum class RecordFileState { kAbsent, kRead, kUnreadable };

struct RecordFileRead {
  RecordFileState state = RecordFileState::kAbsent;
  std::string content;  // kRead: the whole text
  std::string problem;  // kUnreadable: why, naming the file (for the log and the audit)

  bool Absent() const { return state == RecordFileState::kAbsent; }
  bool Read() const { return state == RecordFileState::kRead; }
  bool Unreadable() const { return state == RecordFileState::kUnreadable; }
};

// The text of `path`. Absent only when there is no entry of that name in a
// folder that exists or is itself absent; a dangling link, a folder, a file
// standing where a folder of the path belongs, or an open or read that fails
// is unreadable. No check of the content: for files that are not JSON.
RecordFileRead ReadRecordFileText(const std::filesystem::path& path);

// A JSON record file: read as above, then unreadable as well when the text
// is not JSON or not an object.
struct RecordDocumentRead {
  RecordFileRead file;
  Json document;  // file.Read(): a JSON object
};
RecordDocumentRead ReadRecordDocument(const std::filesystem::path& path);

// Why `document` is not a record of type R: it holds none of R's keys (an
// empty object, or another record's keys), or a key of R holds a value of
// another type. nullopt when it is one. Keys are matched as the decoder
// matches them, ignoring case; keys R does not know are not looked at (an
// older layout may carry them).
template <Record R>
std::optional<std::string> RecordShapeProblem(const Json& document) {
  if (!document.is_object()) return "is not a JSON object";
  bool known = false;
  for (const auto& [key, value] : document.items()) {
    const FieldDef<R>* field = FindField(R::Fields(), key);
    if (field == nullptr) continue;
    known = true;
    R scratch{};
    if (!field->decode(value, scratch)) return "holds a value of the wrong type in \"" + key + "\"";
  }
  if (!known) return "holds none of the record's keys";
  return std::nullopt;
}

// Reads `path` and, only when it is a record of type R, decodes it over
// `record`. Otherwise `record` is left as it was, and an unreadable file's
// problem says why.
template <Record R>
RecordFileRead ReadRecordFileChecked(const std::filesystem::path& path, R& record) {
  RecordDocumentRead read = ReadRecordDocument(path);
  if (!read.file.Read()) return std::move(read.file);
  if (auto problem = RecordShapeProblem<R>(read.document)) {
    read.file.state = RecordFileState::kUnreadable;
    read.file.problem = path.string() + ": " + *problem;
    read.file.content.clear();
    return std::move(read.file);
  }
  (void)DecodeDocumentOver(read.document, record);
  return std::move(read.file);
}

}  // namespace corvatel
