// The unit tests' process-wide data and log folders. Config starts empty in
// a binary that never reads a settings file, and fixtures re-read stores
// under the settings they restore: with an empty data folder a reader that
// finds no file writes its defaults relative to the working directory (a
// "system/system.conf" in the checkout the binary was started from). Every
// test starts from folders of the run's own instead, removed at its end.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "config/config.h"

namespace corvatel::testing {
namespace {

class ProcessFolders : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvatel-unit-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    Config.DataDir = (root_ / "data").string() + "/";
    Config.LogDir = (root_ / "log").string() + "/";
  }

  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};

[[maybe_unused]] ::testing::Environment* const kProcessFolders =
    ::testing::AddGlobalTestEnvironment(new ProcessFolders);

}  // namespace
}  // namespace corvatel::testing
