// What a store does with a record file it finds but cannot read: it keeps
// it. The store answers a change that would write over the file with a
// conflict naming it (409: the request is sound, the stored file is not,
// and the same request succeeds once the file is mended or restored), and
// its writer refuses such a file whoever calls it, so that no path of the
// program (a migration, a default written at the start, a stamp of last
// use) turns the damage into a loss.
//
// No lock of its own; the store's lock covers the read-then-write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/outcome.h"
#include "base/record_io.h"
#include "base/record_reading.h"

namespace corvatel {

// Why the record file `path` cannot be read as a record of type R, naming
// the file; nullopt when it is absent or is such a record.
template <Record R>
std::optional<std::string> UnreadableRecordProblem(const std::filesystem::path& path) {
  R scratch{};
  RecordFileRead read = ReadRecordFileChecked(path, scratch);
  if (!read.Unreadable()) return std::nullopt;
  return std::move(read.problem);
}

// The answer to a change that would replace a file that cannot be read;
// `problem` names the file and says why.
inline Outcome KeptUnreadable(const std::string& problem) {
  return Outcome::Conflict(problem + "; the file is kept as it is until it is mended or restored");
}

// The answer to a change whose write of the record file `path` failed: a
// conflict naming the file when it cannot be read as an R (the writer
// refused it: it was damaged since the store read it), else `notSaved`.
template <Record R>
Outcome WriteFailed(const std::filesystem::path& path, std::string notSaved);

// The same for a store whose reader judges its files in a way of its own:
// `problem` is what that reader finds wrong with the file now.
inline Outcome WriteFailed(const std::optional<std::string>& problem, std::string notSaved) {
  if (problem) return KeptUnreadable(*problem);
  return Outcome::CouldNotSave(std::move(notSaved));
}

template <Record R>
Outcome WriteFailed(const std::filesystem::path& path, std::string notSaved) {
  return WriteFailed(UnreadableRecordProblem<R>(path), std::move(notSaved));
}

// Writes `record` over `path` (compact, or indented for the stores whose
// files are indented) unless the file there cannot be read as an R: then
// the error is the refusal's message and nothing is written.
template <Record R>
Result<void> WriteRecordFileOverReadable(const std::filesystem::path& path, const R& record, mode_t mode,
                                         bool indented = false) {
  if (auto problem = UnreadableRecordProblem<R>(path)) return Error{KeptUnreadable(*problem).message()};
  return indented ? WriteRecordFileIndented(path, record, mode) : WriteRecordFile(path, record, mode);
}

}  // namespace corvatel
