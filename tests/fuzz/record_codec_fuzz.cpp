// The JSON record codec on any text: a record with a field of every kind
// the codec carries is decoded from the input, over a record that already
// holds values.
//
// Properties:
//   - text that is not JSON (or not an object) changes nothing;
//   - what the decoder kept encodes into text that decodes, over an empty
//     record, without a type error and back into the same encoding (a
//     record the panel writes reads back as written);
//   - the compact and the indented encoding are the same document, and
//     the "<", ">", "&" escapes leave none of the three in the text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record_codec.h"
#include "fuzz_support.h"

namespace {

using namespace corvatel;

struct Part {
  std::string Name;
  int64_t Count = 0;
  bool On = false;

  static const RecordFields<Part>& Fields() {
    static const RecordFields<Part> fields = {
        Field("name", &Part::Name),
        Field("count", &Part::Count, kOmitEmpty),
        Field("On", &Part::On),
    };
    return fields;
  }
};

struct Sample {
  bool Flag = false;
  int Small = 0;
  int64_t Big = 0;
  uint16_t Port = 0;
  uint64_t Unsigned = 0;
  double Real = 0;
  std::string Text;
  std::string Omitted;
  std::vector<std::string> List;
  std::vector<int> Numbers;
  std::vector<Part> Parts;
  std::map<std::string, int64_t> Counts;
  std::map<std::string, Part> ByName;
  std::optional<Part> Section;
  Part Nested;

  static const RecordFields<Sample>& Fields() {
    static const RecordFields<Sample> fields = {
        Field("flag", &Sample::Flag),
        Field("small", &Sample::Small),
        Field("big", &Sample::Big, kOmitEmpty),
        Field("port", &Sample::Port),
        Field("unsigned", &Sample::Unsigned),
        Field("real", &Sample::Real),
        Field("text", &Sample::Text),
        Field("omitted", &Sample::Omitted, kOmitEmpty),
        Field("list", &Sample::List),
        Field("numbers", &Sample::Numbers, kOmitEmpty),
        Field("parts", &Sample::Parts),
        Field("counts", &Sample::Counts, kOmitEmpty),
        Field("by_name", &Sample::ByName),
        Field("section", &Sample::Section, kOmitEmpty),
        Field("Nested", &Sample::Nested),
    };
    return fields;
  }
};

// A record that already holds a value in every field, as a live record does
// when a file or a request is decoded over it.
Sample Filled() {
  Sample s;
  s.Flag = true;
  s.Small = -7;
  s.Big = int64_t{1} << 40;
  s.Port = 51820;
  s.Unsigned = UINT64_MAX;
  s.Real = 2.5;
  s.Text = "wg0 <a&b>";
  s.Omitted = "kept";
  s.List = {"10.0.0.0/24", ""};
  s.Numbers = {1, 2};
  s.Parts = {Part{"p", 3, true}};
  s.Counts = {{"a", 1}};
  s.ByName = {{"x", Part{"x", 0, false}}};
  s.Section = Part{"s", 9, true};
  s.Nested = Part{"n", -1, false};
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const std::string before = EncodeRecord(Filled());

  Sample decoded = Filled();
  Result<void> result = DecodeRecordOver(text, decoded);
  Result<Json> parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) {
    if (!parsed || !parsed->is_null()) FUZZ_CHECK(!result);
    FUZZ_CHECK(EncodeRecord(decoded) == before);
  }
  if (parsed) {
    // DumpJson's escapes are exact: the text reads back as the same value.
    const std::string dumped = DumpJson(*parsed);
    FUZZ_CHECK(dumped.find_first_of("<>&") == std::string::npos);
    Result<Json> again = ParseJson(dumped);
    FUZZ_CHECK(again && *again == *parsed);
  }

  const std::string encoded = EncodeRecord(decoded);
  Sample reread;
  FUZZ_CHECK(DecodeRecordOver(encoded, reread));
  FUZZ_CHECK(EncodeRecord(reread) == encoded);

  Result<Json> compact = ParseJson(encoded);
  Result<Json> indented = ParseJson(EncodeRecordIndented(decoded));
  FUZZ_CHECK(compact && indented && *compact == *indented);
  return 0;
}
