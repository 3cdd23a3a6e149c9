// One-time links on any text: a key from the public page's URL or the
// API's delete route, and the link list file as the panel reads it at
// start.
//
// The first byte picks the part:
//   - a key: no key but the stored one opens or deletes the link, and a
//     key that opens nothing leaves the link in place;
//   - the list file: what was read, written back and read again is the
//     same list, and the shortened listing never shows more of a key than
//     its first digits.
#include "base/record_file.h"
#include "corvatel/otl/otl.h"
#include "corvatel/otl/otl_page.h"
#include "fuzz_support.h"

namespace {

using namespace corvatel;

// A link whose client has no record: opening it finds no client, so the
// claim is dropped and the link stays, and the check can run again.
std::string StoredKey() {
  static const std::string key = [] {
    fuzz::UseThrowawayFolders();
    OLTs.Read();
    Result<std::string> made = OLTs.createOtl("ghost", "identity-of-ghost");
    FUZZ_CHECK(made);
    return *made;
  }();
  return key;
}

void CheckKey(const std::string& key, const std::string& stored) {
  OtlPage page = OpenOtlPage(key);
  FUZZ_CHECK(!page.Claim);
  if (key != stored) FUZZ_CHECK(OLTs.Delete(key).kind() == Outcome::Kind::kNotFound);
  FUZZ_CHECK(OLTs.List(true).contains(stored));
}

void CheckListFile(std::string_view text) {
  const Result<std::string> saved = ReadWholeFile(OltListFile());
  FUZZ_CHECK(saved);
  FUZZ_CHECK(WriteFileAtomically(OltListFile(), text, kModeSecret));
  OLTs.Read();
  const std::map<std::string, Olt> read = OLTs.List(true);
  FUZZ_CHECK(OLTs.Write());
  OLTs.Read();
  const std::map<std::string, Olt> reread = OLTs.List(true);
  FUZZ_CHECK(reread.size() == read.size());
  for (const auto& [key, link] : read) {
    auto again = reread.find(key);
    FUZZ_CHECK(again != reread.end() && EncodeRecord(again->second) == EncodeRecord(link));
  }
  for (const auto& [shown, link] : OLTs.List(false)) {
    FUZZ_CHECK(shown == link.Key && shown.size() <= 16 + 3 && shown.ends_with("..."));
  }
  // The next key input finds the stored link again.
  FUZZ_CHECK(WriteFileAtomically(OltListFile(), *saved, kModeSecret));
  OLTs.Read();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string stored = StoredKey();
  if (size == 0) return 0;
  const std::string text(fuzz::AsText(data + 1, size - 1));
  if ((data[0] & 1) == 0) {
    CheckKey(text, stored);
  } else {
    CheckListFile(text);
  }
  return 0;
}
