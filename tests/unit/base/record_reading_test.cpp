/*
 * Tests a checked read that sorts the outcome into absent, read or unreadable, with a message for
 * the last. A table of small functions each prepares a folder tree, and one loop reads the same
 * path in each and checks state, message and live record. A second test shows that a good file is
 * decoded over the values already there.
 */
#include "base/record_reading.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvatel {
namespace {

using testing::TempDir;

struct Peer {
  std::string name;
  int port = 0;
  static const RecordFields<Peer>& Fields() {
    static const RecordFields<Peer> fields = {
        Field("name", &Peer::name),
        Field("port", &Peer::port),
    };
    return fields;
  }
};

// Creates the parent folders first, so a row can name a deep path in an empty folder. Binary mode
// writes the bytes as given.
void Put(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each row damages (or not) the file peers/a/a, then reads it as a Peer
// whose live value is {"old", 7}.
struct ReadingRow {
  const char* damage;
  // A plain function pointer, so the lambdas in the table cannot capture and get the folder as
  // their argument.
  void (*make)(const std::filesystem::path& root);
  RecordFileState state;
  const char* problem;  // a part of the message, for unreadable rows
};

// The first row creates nothing and the second only peers, and both count as absent. One known key
// is enough for a record: {"NAME":"a","unknown":[1]} is read, while {} and {"digest":"x"} are
// refused because no key matches.
const ReadingRow kRows[] = {
    {"no file", [](const std::filesystem::path&) {}, RecordFileState::kAbsent, ""},
    {"no folder either",
     [](const std::filesystem::path& root) { std::filesystem::create_directories(root / "peers"); },
     RecordFileState::kAbsent, ""},
    {"a record", [](const std::filesystem::path& root) { Put(root / "peers/a/a", R"({"name":"a","port":9})"); },
     RecordFileState::kRead, ""},
    {"keys in another case",
     [](const std::filesystem::path& root) { Put(root / "peers/a/a", R"({"NAME":"a","unknown":[1]})"); },
     RecordFileState::kRead, ""},
    {"empty", [](const std::filesystem::path& root) { Put(root / "peers/a/a", ""); }, RecordFileState::kUnreadable,
     "is empty"},
    {"truncated", [](const std::filesystem::path& root) { Put(root / "peers/a/a", R"({"name":"a","po)"); },
     RecordFileState::kUnreadable, "is not valid JSON"},
    {"an array", [](const std::filesystem::path& root) { Put(root / "peers/a/a", "[]"); },
     RecordFileState::kUnreadable, "is not a JSON object"},
    {"null", [](const std::filesystem::path& root) { Put(root / "peers/a/a", "null"); },
     RecordFileState::kUnreadable, "is not a JSON object"},
    {"an empty object", [](const std::filesystem::path& root) { Put(root / "peers/a/a", "{}"); },
     RecordFileState::kUnreadable, "none of the record's keys"},
    {"another record's keys", [](const std::filesystem::path& root) { Put(root / "peers/a/a", R"({"digest":"x"})"); },
     RecordFileState::kUnreadable, "none of the record's keys"},
    {"a wrongly typed value",
     [](const std::filesystem::path& root) { Put(root / "peers/a/a", R"({"name":"a","port":"9"})"); },
     RecordFileState::kUnreadable, "wrong type in \"port\""},
    {"a folder", [](const std::filesystem::path& root) { std::filesystem::create_directories(root / "peers/a/a"); },
     RecordFileState::kUnreadable, "is a folder"},
    {"a dangling link",
     [](const std::filesystem::path& root) {
       std::filesystem::create_directories(root / "peers/a");
       // The link itself exists although its target does not, so this is unreadable and not
       // absent.
       std::filesystem::create_symlink(root / "gone", root / "peers/a/a");
     },
     RecordFileState::kUnreadable, "link to nothing"},
    {"a file where the record's folder belongs",
     [](const std::filesystem::path& root) { Put(root / "peers/a", R"({"name":"a","port":9})"); },
     RecordFileState::kUnreadable, "Not a directory"},
};

TEST(RecordReading, TellsAnAbsentFileFromAnUnreadableOne) {
  for (const ReadingRow& row : kRows) {
    SCOPED_TRACE(row.damage);
    TempDir dir;
    row.make(dir.path());
    Peer peer{"old", 7};
    RecordFileRead read = ReadRecordFileChecked(dir / "peers/a/a", peer);
    EXPECT_EQ(read.state, row.state);
    // Rows that expect no message have an empty text here, and find() reports that at position 0,
    // so they pass whatever the message is.
    EXPECT_NE(read.problem.find(row.problem), std::string::npos) << read.problem;
    if (row.state == RecordFileState::kUnreadable) {
      // The shorter path also matches a message that names peers/a/a.
      EXPECT_NE(read.problem.find("peers/a"), std::string::npos) << "the problem names the file: " << read.problem;
    }
    // Stricter than DecodeRecordOver, which keeps the good fields of a partly wrong document. For
    // {"name":"a","port":"9"} the name stays "old" here, although its own value is fine.
    if (row.state != RecordFileState::kRead) {
      EXPECT_EQ(peer.name, "old");
      EXPECT_EQ(peer.port, 7) << "nothing of an unreadable file is decoded";
    }
  }
}

TEST(RecordReading, DecodesOverTheLiveValue) {
  TempDir dir;
  Put(dir / "peers/a/a", R"({"port":9})");
  Peer peer{"old", 7};
  ASSERT_TRUE(ReadRecordFileChecked(dir / "peers/a/a", peer).Read());
  EXPECT_EQ(peer.name, "old") << "an absent key keeps the live value";
  EXPECT_EQ(peer.port, 9);
}

}  // namespace
}  // namespace corvatel
