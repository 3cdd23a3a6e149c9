/*
 * Tests writing a record to disk and reading it back: content, file mode, folders made on the way,
 * and what stays behind when a write fails. Folder entries are counted after writes, so a leftover
 * temporary file is noticed. The failing write runs in a child process under a file-size limit,
 * and the parent then inspects the result on disk.
 */
#include "base/record_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/record_io.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using testing::TempDir;

struct Token {
  std::string name;
  std::string digest;
  static const RecordFields<Token>& Fields() {
    static const RecordFields<Token> fields = {
        Field("name", &Token::name),
        Field("digest", &Token::digest),
    };
    return fields;
  }
};

// The mask drops the file type bits and keeps the permission, set-id and sticky bits. If stat
// fails the test is marked failed and the result is 0.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

size_t EntriesIn(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(RecordFile, WritesWholeRecordWithItsModeAndCreatesFolders) {
  TempDir dir;
  auto path = dir / "api_tokens/abc";
  ASSERT_TRUE(WriteRecordFile(path, Token{"ci", "abc"}, kModeSecret).ok());
  EXPECT_EQ(ReadWholeFile(path).value(), R"({"name":"ci","digest":"abc"})");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir / "api_tokens"), 0755u);

  // A rewrite keeps the mode the record demands, whatever the file had.
  ::chmod(path.c_str(), 0666);
  ASSERT_TRUE(WriteRecordFile(path, Token{"ci", "def"}, kModeSecret).ok());
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(EntriesIn(dir / "api_tokens"), 1u);  // no temporary file left behind

  Token read;
  ASSERT_TRUE(ReadRecordFile(path, read));
  EXPECT_EQ(read.digest, "def");
}

TEST(RecordFile, ReaderKeepsRecordWhenFileIsMissingOrNotJson) {
  TempDir dir;
  Token live{"keep", "me"};
  EXPECT_FALSE(ReadRecordFile(dir / "missing", live));
  ASSERT_TRUE(WriteFileAtomically(dir / "broken", R"({"name":"x",)", kModePublic).ok());
  EXPECT_TRUE(ReadRecordFile(dir / "broken", live));
  EXPECT_EQ(live.name, "keep");
}

// A write that fails half-way (here: the file-size limit, as a full disk
// would) must leave the previous record as it was, and no debris.
TEST(RecordFile, FailedWriteLeavesPreviousFileIntact) {
  TempDir dir;
  auto path = dir / "users/admin";
  ASSERT_TRUE(WriteRecordFile(path, Token{"admin", "old"}, kModeSecret).ok());
  const std::string before = ReadWholeFile(path).value();

  // Resource limits hold for a whole process, so the limit is set in a child and the test program
  // keeps its own.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The record carries a digest of 10000 characters and cannot fit in 100 bytes. With SIGXFSZ
    // ignored the write returns an error instead of killing the child, so the child can report it.
    rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The result travels back as the exit status. _exit runs no destructors, so the child does not
    // clean up the folder that the parent still has to check.
    auto result = WriteRecordFile(path, Token{"admin", std::string(10000, 'n')}, kModeSecret);
    ::_exit(result.ok() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the failing write was reported as success";
  EXPECT_EQ(ReadWholeFile(path).value(), before);
  EXPECT_EQ(EntriesIn(dir / "users"), 1u);
}

TEST(RecordFile, WriteIntoUnwritableFolderFailsCleanly) {
  TempDir dir;
  auto blocker = dir / "file";
  ASSERT_TRUE(WriteFileAtomically(blocker, "x", kModePublic).ok());
  // A parent that is a file cannot hold a record.
  EXPECT_FALSE(WriteFileAtomically(blocker / "child", "y", kModePublic).ok());
}

}  // namespace
}  // namespace corvatel
