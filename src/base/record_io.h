// Reading and writing one record as one JSON file.
//
// Stores keep each record in its own file under the data directory and
// rewrite it whole on every change. A reader decodes the file over the live
// record, so keys missing from an older file keep the record's defaults.
#pragma once

#include <filesystem>

#include "base/record_codec.h"
#include "base/record_file.h"

namespace corvatel {

// Replaces `path` with the compact encoding of `record` (see record_file.h
// for the atomic replacement).
template <Record R>
Result<void> WriteRecordFile(const std::filesystem::path& path, const R& record,
                             mode_t mode) {
  return WriteFileAtomically(path, EncodeRecord(record), mode);
}

// The same, indented by two blanks (the upstream files).
template <Record R>
Result<void> WriteRecordFileIndented(const std::filesystem::path& path, const R& record,
                                     mode_t mode) {
  return WriteFileAtomically(path, EncodeRecordIndented(record), mode);
}

// Decodes the file over `record`. False only when the file cannot be read;
// content that is not valid JSON or holds wrongly-typed values is not
// reported (see DecodeRecordOver for what it changes).
template <Record R>
bool ReadRecordFile(const std::filesystem::path& path, R& record) {
  auto content = ReadWholeFile(path);
  if (!content) return false;
  (void)DecodeRecordOver(*content, record);
  return true;
}

}  // namespace corvatel
