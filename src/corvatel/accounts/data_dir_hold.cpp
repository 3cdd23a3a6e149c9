#include "corvatel/accounts/data_dir_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "config/config.h"

namespace corvatel {

bool HoldDataDirectory() {
  std::error_code ec;
  std::filesystem::create_directories(Config.DataDir, ec);
  const int fd = open(Config.DataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  // Kept open, and the lock held, until the process ends.
  return true;
}

}  // namespace corvatel
