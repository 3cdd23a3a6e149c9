/*
 * Answers whether a path exists, lists a folder, and keeps a key on disk just as long as its owner
 * object lives. writeTempKey creates the file and hands its path to a TempKeyFile, whose
 * destructor unlinks it. Failures come back as a Result, except in FileExists, which counts them
 * as existing.
 */
#include "base/files.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace corvatel {

bool FileExists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Result<std::vector<std::string>> ListDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Error{"cannot list " + dir.string() + ": " + ec.message()};
  return names;
}

TempKeyFile::~TempKeyFile() {
  // An empty path marks a moved-from object; the file then belongs to the object moved to.
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<TempKeyFile> writeTempKey(std::string_view key) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint32_t n = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) {
      return Error{"cannot draw a random file name"};
    }
    std::string path = dir + "/wg-key-" + std::to_string(n);
    // O_EXCL refuses a name already taken, even by a symbolic link, so the key goes only into a
    // file created here.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Error{"cannot create key file in " + dir + ": " + std::strerror(errno)};
    }
    // Owns the file before the first write, so the error return below removes a half-written key.
    TempKeyFile file(path);
    // The umask can only narrow the mode; make it exactly 0600.
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < key.size()) {
      ssize_t w = ::write(fd, key.data() + done, key.size() - done);
      // An interrupted write is repeated from the same offset; a short one continues after the
      // bytes taken.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += static_cast<size_t>(w);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) return Error{"cannot write key file " + path + ": " + std::strerror(errno)};
    return file;
  }
  return Error{"cannot create key file in " + dir + ": too many name collisions"};
}

}  // namespace corvatel
