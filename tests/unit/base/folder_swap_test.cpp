// The journaled swap of several folders, cut short by a crash after each of
// its renames: a child process runs the swap and ends with _exit() at the
// chosen rename (no destructor, no clean-up, as a SIGKILL leaves it), then
// the start's FinishFolderSwap must leave exactly the old set or exactly the
// new one, with nothing missing and nothing mixed.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/folder_swap.h"
#include "base/record_file.h"
#include "support/temp_dir.h"

namespace corvatel::testing {
namespace {

namespace fs = std::filesystem;

using Tree = std::map<std::string, std::string>;

// Every file with its content, and every empty folder as "/".
Tree Read(const fs::path& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    if (entry.is_regular_file()) {
      tree[relative] = *ReadWholeFile(entry.path());
    } else if (fs::is_empty(entry.path())) {
      tree[relative] = "/";
    }
  }
  return tree;
}

void Write(const fs::path& root, const Tree& tree) {
  for (const auto& [path, content] : tree) {
    fs::create_directories((root / path).parent_path());
    if (content == "/") {
      fs::create_directories(root / path);
    } else {
      std::ofstream(root / path) << content;
    }
  }
}

class FolderSwapTest : public ::testing::Test {
 protected:
  // "clients" is replaced, "networks" too, "dns" appears (there was none)
  // and "system" empties; "users" is not part of the swap.
  const Tree old_ = {{"clients/alice/alice", "old alice"},
                     {"networks/a/a", "old a"},
                     {"system/system.conf", "old"},
                     {"users/admin", "admin"}};
  const Tree staged_ = {{"clients/bob/bob", "new bob"}, {"networks/b/b", "new b"}, {"dns/config", "new dns"}};
  const std::vector<std::string> names_ = {"clients", "networks", "dns", "system"};

  void SetUp() override {
    Write(parent(), old_);
    Write(staging() + "new/", staged_);
  }

  std::string parent() const { return dir_.path().string() + "/data/"; }
  std::string staging() const { return dir_.path().string() + "/data/backups/_restore/"; }

  // The data folder without the staging folder.
  Tree Live() const {
    Tree tree = Read(parent());
    std::erase_if(tree, [](const auto& item) { return item.first.starts_with("backups"); });
    return tree;
  }

  Tree Restored() const {
    Tree tree = staged_;
    tree["users/admin"] = "admin";
    tree["system"] = "/";
    return tree;
  }

  // Runs the swap in a child that ends at its `stopAt`-th rename (never, for
  // 0); true when it ended there.
  bool SwapInChild(int stopAt) {
    const pid_t child = fork();
    if (child == 0) {
      int renames = 0;
      auto swapped = SwapFolders(parent(), staging(), names_, [&] {
        if (++renames == stopAt) _exit(42);
      });
      _exit(swapped ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == (stopAt == 0 ? 0 : 42);
  }

  TempDir dir_;
};

TEST_F(FolderSwapTest, ACrashAfterAnyRenameEndsOnTheNewSetAfterTheStart) {
  // Three names have a live folder (two renames each), "dns" has none (one).
  constexpr int kRenames = 7;
  for (int stopAt = 1; stopAt <= kRenames; ++stopAt) {
    SCOPED_TRACE("killed after rename " + std::to_string(stopAt));
    fs::remove_all(parent());
    SetUp();
    ASSERT_TRUE(SwapInChild(stopAt));
    EXPECT_TRUE(FolderSwapPending(staging()));
    auto finished = FinishFolderSwap(parent(), staging());
    ASSERT_TRUE(finished) << finished.error().message;
    EXPECT_EQ(*finished, SwapRecovery::kRolledForward);
    EXPECT_EQ(Live(), Restored());
    EXPECT_FALSE(fs::exists(staging()));
    // A second start finds nothing more to do.
    EXPECT_EQ(*FinishFolderSwap(parent(), staging()), SwapRecovery::kNone);
  }
}

TEST_F(FolderSwapTest, ACrashBeforeTheJournalKeepsTheOldSet) {
  // The staged tree is there, but the swap never began.
  auto finished = FinishFolderSwap(parent(), staging());
  ASSERT_TRUE(finished);
  EXPECT_EQ(*finished, SwapRecovery::kDiscarded);
  EXPECT_EQ(Live(), old_);
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(FolderSwapTest, AWholeSwapLeavesTheNewSetAndNoJournal) {
  ASSERT_TRUE(SwapInChild(0));
  EXPECT_EQ(Live(), Restored());
  EXPECT_FALSE(FolderSwapPending(staging()));
  EXPECT_EQ(Read(staging() + "old/"),
            (Tree{{"clients/alice/alice", "old alice"}, {"networks/a/a", "old a"}, {"system/system.conf", "old"}}));
}

TEST_F(FolderSwapTest, ARenameThatFailsUndoesTheSwapsMade) {
  // "networks" cannot move aside: a file of its name already waits there.
  Write(staging() + "old/", {{"networks", "in the way"}});
  auto swapped = SwapFolders(parent(), staging(), names_);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(Live(), old_);
  EXPECT_FALSE(FolderSwapPending(staging()));
}

// A disk that does not take the entries of one folder, `failing_folder`.
std::string failing_folder;
Result<void> FailingFolderSync(const fs::path& dir) {
  if ((dir / "").lexically_normal() == (fs::path(failing_folder) / "").lexically_normal()) {
    return Error{"cannot flush folder " + dir.string() + ": Input/output error"};
  }
  return Ok();
}

// Puts the failing sync in place for one swap.
Result<void> SwapWithFailingSync(const std::string& folder, const std::function<Result<void>()>& swap) {
  failing_folder = folder;
  const DirectorySync real = ReplaceDirectorySync(FailingFolderSync);
  Result<void> swapped = swap();
  ReplaceDirectorySync(real);
  return swapped;
}

TEST_F(FolderSwapTest, AFolderSyncThatFailsBeforeTheJournalMovesNothing) {
  // The staged tree, or the journal itself, may not be on the disk: a
  // journal standing then could roll a crash forward onto missing files.
  for (const std::string& folder : {staging() + "new/clients", staging()}) {
    SCOPED_TRACE(folder);
    auto swapped = SwapWithFailingSync(folder, [&] { return SwapFolders(parent(), staging(), names_); });
    ASSERT_FALSE(swapped);
    EXPECT_THAT(swapped.error().message, ::testing::HasSubstr("Input/output error"));
    EXPECT_EQ(Live(), old_);
    EXPECT_FALSE(FolderSwapPending(staging()));
  }
}

TEST_F(FolderSwapTest, AFolderSyncThatFailsAfterTheRenamesLeavesTheJournalForTheStart) {
  auto swapped = SwapWithFailingSync(parent(), [&] { return SwapFolders(parent(), staging(), names_); });
  ASSERT_TRUE(swapped);
  EXPECT_EQ(Live(), Restored());
  // The renames may not be on the disk yet: the start completes them again.
  EXPECT_TRUE(FolderSwapPending(staging()));
  auto finished = FinishFolderSwap(parent(), staging());
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_EQ(Live(), Restored());
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(FolderSwapTest, AJournalNamingAPathOutsideTheParentIsNotFollowed) {
  Write(staging(), {{"swap", "../../etc\n"}});
  auto finished = FinishFolderSwap(parent(), staging());
  EXPECT_FALSE(finished);
  EXPECT_EQ(Live(), old_);
  EXPECT_TRUE(FolderSwapPending(staging()));
}

}  // namespace
}  // namespace corvatel::testing
