// The JSON form every value that records carry as text must keep: the text
// travels byte for byte both ways, the number it spells is read beside it,
// and a JSON value that is no text (null included) leaves the value as it was.
#include "base/text_value.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/bandwidth.h"
#include "base/port.h"
#include "base/traffic_mark.h"

namespace corvatel {
namespace {

// Gives the three types one name for reading their number, since Bandwidth calls it Mbits() and
// the others Number().
std::optional<int64_t> NumberSpelt(const Bandwidth& limit) { return limit.Mbits(); }
std::optional<int64_t> NumberSpelt(const TrafficMark& mark) { return mark.Number(); }
std::optional<int64_t> NumberSpelt(const Port& port) { return port.Number(); }

// A record with a single key, so the whole encoded document shows the form of that one value.
template <class T>
struct TextValueHolder {
  T value;
  static const RecordFields<TextValueHolder>& Fields() {
    static const RecordFields<TextValueHolder> fields = {Field("value", &TextValueHolder::value)};
    return fields;
  }
};

template <class T>
class TextValueJson : public ::testing::Test {};

using TextValues = ::testing::Types<Bandwidth, TrafficMark, Port>;
// Runs each test below once for every type in the list. A type added there also needs a
// NumberSpelt overload and the same FromText, Text and empty.
TYPED_TEST_SUITE(TextValueJson, TextValues);

TYPED_TEST(TextValueJson, DecodesOverTheOldValueOnlyFromText) {
  const struct {
    const char* name;
    std::string document;
    std::string expectedText;  // after decoding over "5"
    std::optional<int64_t> expectedNumber;
    // Tells success from change: an absent key and null succeed and leave "5", while a value of
    // the wrong type fails and leaves "5" too.
    bool decodes;
  } cases[] = {
      {"number as text", R"({"value":"20"})", "20", 20, true},
      {"leading zeros and sign kept", R"({"value":"+007"})", "+007", 7, true},
      {"odd text kept byte for byte", R"({"value":" 007 "})", " 007 ", std::nullopt, true},
      {"text that is no number kept", R"({"value":"fast"})", "fast", std::nullopt, true},
      {"empty text", R"({"value":""})", "", std::nullopt, true},
      {"absent key keeps the old value", R"({})", "5", 5, true},
      {"null keeps the old value", R"({"value":null})", "5", 5, true},
      {"number is the wrong type", R"({"value":20})", "5", 5, false},
      {"boolean is the wrong type", R"({"value":true})", "5", 5, false},
      {"list is the wrong type", R"({"value":["1"]})", "5", 5, false},
      {"object is the wrong type", R"({"value":{"a":"1"}})", "5", 5, false},
  };
  for (const auto& c : cases) {
    // Starting from "5" shows whether the old value was kept, which an empty start could not tell
    // apart from one that was cleared.
    TextValueHolder<TypeParam> holder{TypeParam::FromText("5")};
    EXPECT_EQ(DecodeRecordOver(c.document, holder).ok(), c.decodes) << c.name;
    EXPECT_EQ(holder.value.Text(), c.expectedText) << c.name;
    EXPECT_EQ(NumberSpelt(holder.value), c.expectedNumber) << c.name;
    EXPECT_EQ(holder.value.empty(), c.expectedText.empty()) << c.name;
  }
}

TYPED_TEST(TextValueJson, WritesBackTheTextAsRead) {
  // The documents have no blanks outside the quotes, because they are compared with the compact
  // text that the encoder writes. Spellings such as "007" and "+07" would come back as "7" if the
  // number were written instead of the text.
  for (const char* document : {R"({"value":"20"})", R"({"value":"007"})", R"({"value":"+07"})",
                               R"({"value":"-0"})", R"({"value":" 1 "})", R"({"value":"0x10"})",
                               R"({"value":"fast"})", R"({"value":""})"}) {
    TextValueHolder<TypeParam> holder;
    ASSERT_TRUE(DecodeRecordOver(document, holder).ok()) << document;
    EXPECT_EQ(EncodeRecord(holder), document);
  }
  EXPECT_EQ(EncodeRecord(TextValueHolder<TypeParam>{}), R"({"value":""})") << "no value is an empty text";
}

}  // namespace
}  // namespace corvatel
