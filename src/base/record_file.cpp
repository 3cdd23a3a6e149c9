/*
 * Replaces files through a temporary sibling and reads files whole, on raw descriptors. A write
 * creates the folders, fills and flushes the temporary file, renames it over the target, then
 * flushes the folder through a function pointer that can be swapped at run time. Failures come
 * back as a Result with the system's error text, and a write that fails before the rename succeeds
 * unlinks its temporary file.
 */
#include "base/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace corvatel {

namespace {

// Reads errno, so call it before close or unlink, which may overwrite the value.
Error SystemError(std::string_view what, const std::filesystem::path& path) {
  return Error{std::string(what) + " " + path.string() + ": " + std::strerror(errno)};
}

Result<void> WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    // write may take only part of the bytes: if 4096 of 10000 go out, the loop goes on with the
    // remaining 5904.
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::strerror(errno)};
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<void> FsyncDirectory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError("cannot open folder", dir);
  if (::fsync(fd) != 0) {
    Error error = SystemError("cannot flush folder", dir);
    ::close(fd);
    return error;
  }
  ::close(fd);
  return Ok();
}

std::atomic<DirectorySync> directory_sync{FsyncDirectory};

}  // namespace

Result<void> SyncDirectory(const std::filesystem::path& dir) { return directory_sync.load()(dir); }

DirectorySync ReplaceDirectorySync(DirectorySync sync) { return directory_sync.exchange(sync); }

Result<void> MakeDirectories(const std::filesystem::path& dir) {
  // The parent of a bare file name such as a.json is empty: there is nothing to create.
  if (dir.empty()) return Ok();
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // mkdir makes one level at a time: /a/b tries /, /a and /a/b, and levels already there answer
    // EEXIST.
    if (::mkdir(partial.c_str(), kModeDirectory) != 0 && errno != EEXIST) {
      return SystemError("cannot create directory", partial);
    }
  }
  return Ok();
}

Result<void> WriteFileAtomically(const std::filesystem::path& path,
                                 std::string_view content, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (auto made = MakeDirectories(dir); !made) return made;

  std::string temp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp fills in the X's inside temp itself, so the later rename and unlink use the name
  // actually created.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return SystemError("cannot create temporary file for", path);

  auto fail = [&](std::string_view what) -> Result<void> {
    Error error{std::string(what) + " " + path.string() + ": " + std::strerror(errno)};
    ::close(fd);
    ::unlink(temp.c_str());
    return error;
  };
  // mkostemp creates 0600; set the final mode before any byte is written.
  if (::fchmod(fd, mode) != 0) return fail("cannot set mode of");
  if (auto written = WriteAll(fd, content); !written) {
    Error error{"cannot write " + path.string() + ": " + written.error().message};
    ::close(fd);
    ::unlink(temp.c_str());
    return error;
  }
  if (::fsync(fd) != 0) return fail("cannot flush");
  // Not through fail, which would close the descriptor again: its number may by then belong to a
  // file another thread opened.
  if (::close(fd) != 0) {
    Error error = SystemError("cannot close", path);
    ::unlink(temp.c_str());
    return error;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error error = SystemError("cannot replace", path);
    ::unlink(temp.c_str());
    return error;
  }
  // The file is in place, but a crash may still bring back the old one:
  // the caller must not report the change as stored.
  return SyncDirectory(dir.empty() ? std::filesystem::path(".") : dir);
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("cannot open", path);
  std::string content;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error error = SystemError("cannot read", path);
      ::close(fd);
      return error;
    }
    // An empty file ends here at once and gives an empty string, not an error.
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace corvatel
