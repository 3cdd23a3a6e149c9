// A backup archive on any bytes: the ZIP reader, and the whole restore of
// an uploaded archive into a throwaway data directory (the reload it asks
// for does nothing here).
//
// Properties:
//   - an entry that reads is whole: its content has the size the archive
//     records, within the limit asked for;
//   - a restore writes nothing outside the data directory, whatever the
//     entry names (no "zip slip").
#include <algorithm>
#include <filesystem>

#include "base/record_file.h"
#include "corvatel/backups/archive_reader.h"
#include "corvatel/backups/backup_archives.h"
#include "corvatel/system/status.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

// The names directly in `dir`.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvatel;
  const testing::TempDir& dir = fuzz::UseThrowawayFolders();
  PanelStatus.SetStatus(kStatusOK);
  const std::string bytes(fuzz::AsText(data, size));

  ArchiveReader archive(bytes);
  if (archive.ok()) {
    for (size_t i = 0; i < archive.names().size(); ++i) {
      Result<std::string> content = archive.Read(i, 1 << 20);
      if (content) FUZZ_CHECK(content->size() == archive.Size(i) && content->size() <= (1u << 20));
      (void)archive.Mode(i);
    }
  }

  Backup backup;
  backup.BackupName = "upload.zip";
  FUZZ_CHECK(WriteFileAtomically(BackupsDirectory() + backup.BackupName, bytes, kModeSecret));
  const std::vector<std::string> before = Names(dir.path());
  const bool everything = size > 0 && (data[size - 1] & 1) != 0;
  (void)backup.Restore([everything](const std::string&) { return everything; }, [](const std::vector<std::string>&) { return Outcome::Done(); });
  FUZZ_CHECK(Names(dir.path()) == before);
  return 0;
}
