// A store of one settings file (the system, backup, firewall... settings)
// and what it knows of that file besides its values.
//
// The trap such a store falls into: its record starts as zeros, and a file
// that is there but damaged, read as "nothing to decode", leaves those
// zeros in force (no login lock-out, no backup schedule, an open firewall)
// until the next edit writes them over the damaged file for good. Here a
// damaged file is kept, named, and never written over; what the record
// holds meanwhile is each store's own decision (HoldWhileUnreadable).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/outcome.h"
#include "base/record_file.h"
#include "base/record_guard.h"
#include "base/record_io.h"
#include "base/record_reading.h"

namespace corvatel {

// Kept beside a settings record, never stored.
struct SettingsFileState {
  // The values came from a read of the file, or are the defaults a first
  // start wrote, rather than the zeros the process starts with.
  bool known = false;
  // Why the file could not be read at the last read, naming it. While set,
  // nothing is written over the file.
  std::optional<std::string> unreadable;

  // Records `problem`; true when it is new (so that a store that reads its
  // file every few minutes logs a damage once).
  bool Unreadable(std::string problem) {
    if (unreadable == problem) return false;
    unreadable = std::move(problem);
    return true;
  }
};

// How the last read went: kRead, kUnreadable (and whether that damage is
// new since the read before, so that a store that reads its file every few
// minutes logs it once) or kAbsent (the defaults could not be written).
struct SettingsFileRead {
  RecordFileState state = RecordFileState::kAbsent;
  bool newlyUnreadable = false;

  bool Read() const { return state == RecordFileState::kRead; }
  bool Unreadable() const { return state == RecordFileState::kUnreadable; }
};

// Reads the settings file `path` over `record`. A missing file first gets
// the first start's settings: `firstStart` sets them in `record` and writes
// them. Then: read, and decoded over `record`; there but not an R
// (`record` is left as it was and state.unreadable names the file); or
// still missing, the defaults not written (they stand).
template <Record R, class FirstStart>
SettingsFileRead ReadSettingsFile(const std::filesystem::path& path, R& record, SettingsFileState& state,
                                  FirstStart firstStart) {
  // A link to nothing or a file where the folder belongs is no missing
  // file: the reading below names it.
  if (ReadRecordFileText(path).Absent()) {
    state.unreadable.reset();
    state.known = true;
    firstStart();
  }
  RecordFileRead read = ReadRecordFileChecked(path, record);
  if (read.Unreadable()) return {read.state, state.Unreadable(std::move(read.problem))};
  state.unreadable.reset();
  if (read.Read()) state.known = true;
  return {read.state, false};
}

// Writes `record` over `path`: done; a conflict naming the file while it
// cannot be read (at the last read or now); or could not save `what`.
template <Record R>
Outcome SaveSettingsFile(const std::filesystem::path& path, const R& record, const SettingsFileState& state,
                         mode_t mode, std::string_view what) {
  if (state.unreadable) return KeptUnreadable(*state.unreadable);
  if (!WriteRecordFileOverReadable(path, record, mode)) return WriteFailed<R>(path, CouldNotSave(what));
  return Outcome::Done();
}

}  // namespace corvatel
