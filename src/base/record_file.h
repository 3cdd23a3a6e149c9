// Files that hold the panel's records.
//
// Every record file is replaced atomically: the new content goes to a
// temporary file in the same folder, is written whole, flushed to disk and
// given its final mode, and only then renamed over the old file. A crash, a
// full disk or a failing write therefore leaves either the old file or the
// new one, never a truncated record (the reader of a truncated record would
// silently fall back to defaults).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvatel {

// Files holding a private key, pre-shared key, password (hash), token (digest)
// or FTP password are readable by the service's own account only.
inline constexpr mode_t kModeSecret = 0600;
inline constexpr mode_t kModePublic = 0644;
inline constexpr mode_t kModeDirectory = 0755;

// Creates the parent folder (and its parents, mode 0755) when missing, then
// replaces `path` with `content`. The file has `mode` from the moment it is
// created, so a secret is never readable by others, even briefly.
Result<void> WriteFileAtomically(const std::filesystem::path& path,
                                 std::string_view content, mode_t mode);

// Flushes the entries of `dir` to disk: after a rename the directory entry
// itself must reach the disk, or a crash may bring back the old name. An
// error means the disk may not hold what the folder shows now.
Result<void> SyncDirectory(const std::filesystem::path& dir);

// What SyncDirectory runs; a test puts a failing one in its place. Answers
// the one it replaces.
using DirectorySync = Result<void> (*)(const std::filesystem::path& dir);
DirectorySync ReplaceDirectorySync(DirectorySync sync);

// The whole content of `path`.
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// The first words of the message a change answers when its record could
// not be written: the change was not made ("Could not save the network").
inline constexpr std::string_view kCouldNotSave = "Could not save ";
inline std::string CouldNotSave(std::string_view what) { return std::string(kCouldNotSave) + std::string(what); }

// Creates `dir` and its missing parents with mode 0755.
Result<void> MakeDirectories(const std::filesystem::path& dir);

}  // namespace corvatel
