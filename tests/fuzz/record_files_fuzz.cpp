// The network and client record files on any text, read as the stores read
// them at start: decoded over the record, older layouts converted, texts
// that may not reach a command or a daemon's file dropped, addresses put
// into network form.
//
// The first byte picks the record (network or client), the rest is the
// file. Properties:
//   - a text that is no record of its kind (not JSON, another shape, a value
//     of another type) is refused whole, and the record stays as it was;
//   - the record keeps the name it was read under (its folder's);
//   - what a read keeps passes the read's own checks: checking it again
//     against an empty record changes nothing;
//   - a round trip: the record read, written by the panel and read again,
//     is the same record, and writing it again gives the same file.
#include "base/record_file.h"
#include "corvatel/networks/clients.h"
#include "corvatel/networks/networks.h"
#include "corvatel/networks/networks_validation.h"
#include "fuzz_support.h"

namespace {

using namespace corvatel;

template <class R>
void CheckRoundTrip(const std::string& file, const decltype(R::Name)& name, std::string_view text) {
  FUZZ_CHECK(WriteFileAtomically(file, text, kModeSecret));
  R read;
  read.Name = name;
  if (!read.Read()) {
    FUZZ_CHECK(EncodeRecord(read) == EncodeRecord([&] {
      R untouched;
      untouched.Name = name;
      return untouched;
    }()));
    return;
  }
  FUZZ_CHECK(read.Name == name);
  const std::string kept = EncodeRecord(read);

  R checked = read;
  R empty;
  empty.Name = read.Name;
  DropUnsafeTexts(checked, empty);
  FUZZ_CHECK(EncodeRecord(checked) == kept);

  FUZZ_CHECK(read.Write());
  Result<std::string> written = ReadWholeFile(file);
  FUZZ_CHECK(written);
  R reread;
  reread.Name = read.Name;
  FUZZ_CHECK(reread.Read());
  FUZZ_CHECK(EncodeRecord(reread) == kept);
  FUZZ_CHECK(reread.Write());
  Result<std::string> rewritten = ReadWholeFile(file);
  FUZZ_CHECK(rewritten && *rewritten == *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::UseThrowawayFolders();
  if (size == 0) return 0;
  const std::string_view text = fuzz::AsText(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    const NetworkName name = NetworkName::FromText("fuzz1");
    CheckRoundTrip<Network>(NetworkFile(name), name, text);
  } else {
    const ClientName name = ClientName::FromText("fuzz1");
    CheckRoundTrip<Client>(ClientFile(name), name, text);
  }
  return 0;
}
