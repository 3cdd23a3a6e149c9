/*
 * Tests how records become JSON and how JSON is decoded over a record that already holds values.
 * The two sample records list their members in Fields(), and the encoder and the decoder both work
 * from that list. Most checks compare encoded text, so a record's state is judged by what it would
 * write. A separate test sets the nesting limit of the parser.
 */
#include "base/record_codec.h"

#include <gtest/gtest.h>

namespace corvatel {
namespace {

// Serves both as a plain member and as an optional one in the record below, so a nested record
// that is there from the start and one that may be missing are both tested.
struct Section {
  bool enabled = false;
  std::string listen_port;
  static const RecordFields<Section>& Fields() {
    // Built once, on the first call, and returned by reference. The order of the entries is the
    // order of the keys in the encoded text.
    static const RecordFields<Section> fields = {
        Field("enabled", &Section::enabled),
        Field("listen_port", &Section::listen_port),
    };
    return fields;
  }
};

// Mixes the kinds of member a record can hold: text, signed and unsigned numbers, a list, an
// optional section, a map and a nested record. Some are marked kOmitEmpty and others not, so both
// ways of writing an empty value show up.
struct Sample {
  std::string name;
  int mark = 0;
  uint16_t port = 0;
  std::vector<std::string> dns;
  std::string description;
  std::optional<Section> wireguard;
  std::map<std::string, int64_t> counters;
  Section settings;
  static const RecordFields<Sample>& Fields() {
    static const RecordFields<Sample> fields = {
        Field("name", &Sample::name),
        Field("mark", &Sample::mark, kOmitEmpty),
        Field("port", &Sample::port),
        Field("dns", &Sample::dns),
        Field("description", &Sample::description, kOmitEmpty),
        Field("wireguard", &Sample::wireguard, kOmitEmpty),
        Field("counters", &Sample::counters, kOmitEmpty),
        Field("settings", &Sample::settings),
    };
    return fields;
  }
};

// No member is left at its default, so a decode that wrongly clears or skips one shows in the
// encoded text. The counters are given as b, a and come out as a, b because std::map sorts its
// keys.
Sample Filled() {
  Sample s;
  s.name = "office";
  s.mark = 7;
  s.port = 51820;
  s.dns = {"1.1.1.1"};
  s.description = "main";
  s.wireguard = Section{true, "51820"};
  s.counters = {{"b", 2}, {"a", 1}};
  s.settings = Section{true, "1"};
  return s;
}

TEST(RecordCodec, EncodesInFieldOrderAndOmitsEmptyFields) {
  EXPECT_EQ(EncodeRecord(Filled()),
            R"({"name":"office","mark":7,"port":51820,"dns":["1.1.1.1"],"description":"main",)"
            R"("wireguard":{"enabled":true,"listen_port":"51820"},"counters":{"a":1,"b":2},)"
            R"("settings":{"enabled":true,"listen_port":"1"}})");
  // Empty lists are written as [], never null; omit-when-empty fields vanish.
  EXPECT_EQ(EncodeRecord(Sample{}),
            R"({"name":"","port":0,"dns":[],"settings":{"enabled":false,"listen_port":""}})");
}

TEST(RecordCodec, EscapesHtmlSensitiveCharacters) {
  Sample s;
  s.name = "<img src=x onerror=alert(1)> & \"q\"";
  // The expected text is exactly 70 characters long, up to the value of port. That key follows
  // name directly because mark is 0 and is left out.
  EXPECT_EQ(EncodeRecord(s).substr(0, 70),
            R"({"name":"\u003cimg src=x onerror=alert(1)\u003e \u0026 \"q\"","port":0)");
}

TEST(RecordCodec, IndentedVariantUsesTwoBlanks) {
  Section s{true, "9"};
  EXPECT_EQ(EncodeRecordIndented(s), "{\n  \"enabled\": true,\n  \"listen_port\": \"9\"\n}");
}

TEST(RecordCodec, RoundTrips) {
  Sample decoded;
  ASSERT_TRUE(DecodeRecordOver(EncodeRecord(Filled()), decoded).ok());
  // Sample has no equality operator, so the encoded forms are compared. A member missing from
  // Fields() would be lost on both sides and the test would still pass.
  EXPECT_EQ(EncodeRecord(decoded), EncodeRecord(Filled()));
}

TEST(RecordCodec, DecodesOverTheLiveValue) {
  struct Case {
    const char* name;
    std::string document;
    std::function<void(Sample&)> expect_change;  // applied to Filled() to get the result
    bool ok;
  };
  // A failed result does not mean an untouched record. With {"mark":"9","name":"n"} the call
  // reports an error, mark stays 7 and name still becomes "n". Only a document that does not
  // parse, or is no object, changes nothing as a whole. In the row on case, Listen_Port belongs to
  // the nested record and is unknown at the top level, so only name changes.
  const Case cases[] = {
      {"absent keys keep their values", R"({"mark":9})", [](Sample& s) { s.mark = 9; }, true},
      {"keys match ignoring case", R"({"NAME":"x","Listen_Port":"y"})",
       [](Sample& s) { s.name = "x"; }, true},
      {"unknown keys are ignored", R"({"nope":1,"port":1})", [](Sample& s) { s.port = 1; }, true},
      {"a wrongly typed value keeps only its field", R"({"mark":"9","name":"n"})",
       [](Sample& s) { s.name = "n"; }, false},
      {"a fraction is not an integer", R"({"mark":1.5})", [](Sample&) {}, false},
      {"out of range keeps the field", R"({"port":70000})", [](Sample&) {}, false},
      {"negative into unsigned keeps the field", R"({"port":-1})", [](Sample&) {}, false},
      {"null keeps a plain field", R"({"name":null,"mark":null})", [](Sample&) {}, true},
      {"null clears a list and a section", R"({"dns":null,"wireguard":null})",
       [](Sample& s) { s.dns.clear(); s.wireguard.reset(); }, true},
      {"a list is replaced whole", R"({"dns":["9.9.9.9","8.8.8.8"]})",
       [](Sample& s) { s.dns = {"9.9.9.9", "8.8.8.8"}; }, true},
      {"a list with a bad element is kept", R"({"dns":["9.9.9.9",3]})", [](Sample&) {}, false},
      {"a nested record decodes over its members", R"({"settings":{"listen_port":"2"}})",
       [](Sample& s) { s.settings.listen_port = "2"; }, true},
      {"a present section decodes over its members", R"({"wireguard":{"enabled":false}})",
       [](Sample& s) { s.wireguard->enabled = false; }, true},
      {"map keys are merged", R"({"counters":{"c":3}})", [](Sample& s) { s.counters["c"] = 3; },
       true},
      {"invalid JSON changes nothing", R"({"mark":9,)", [](Sample&) {}, false},
      {"a document that is not an object changes nothing", R"([1,2])", [](Sample&) {}, false},
      {"the last of duplicate keys wins", R"({"mark":1,"Mark":2})",
       [](Sample& s) { s.mark = 2; }, true},
  };
  for (const auto& c : cases) {
    // Each row starts from fresh copies, so no row sees the changes of another.
    Sample live = Filled();
    Sample expected = Filled();
    c.expect_change(expected);
    auto result = DecodeRecordOver(c.document, live);
    EXPECT_EQ(result.ok(), c.ok) << c.name;
    // Compared for failing rows too, since these must still show which fields were kept and which
    // were set.
    EXPECT_EQ(EncodeRecord(live), EncodeRecord(expected)) << c.name;
  }
}

// Nesting is counted over objects and lists alike, and brackets inside a
// text (escaped quotes included) are no nesting.
TEST(RecordCodec, ParsesNoDocumentNestedDeeperThanTheLimit) {
  // Puts depth openers before inner and as many closers after it: nested(2, "[", "]", "1") gives
  // [[1]].
  const auto nested = [](size_t depth, const std::string& open, const std::string& close, const std::string& inner) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // In the row with the escaped backslash the text ends at its second quote, so the brackets after
  // it count: one outer list plus kMaxJsonDepth inner ones is one too deep. In the last row a
  // counter that fell to -100 on the leading closers would never reach the limit.
  const Case cases[] = {
      {"lists at the limit", nested(kMaxJsonDepth, "[", "]", "1"), true},
      {"lists one deeper", nested(kMaxJsonDepth + 1, "[", "]", "1"), false},
      {"objects one deeper", nested(kMaxJsonDepth + 1, "{\"a\":", "}", "1"), false},
      {"6000 deep in a record's value", "{\"description\":" + nested(6000, "[", "]", "") + "}", false},
      {"brackets in a text", "{\"d\":\"" + std::string(5000, '[') + "\"}", true},
      {"an escaped quote does not end the text", "{\"d\":\"\\\"" + std::string(5000, '{') + "\"}", true},
      {"an escaped backslash ends before the quote", "[\"\\\\\"," + nested(kMaxJsonDepth, "[", "]", "") + "]",
       false},
      {"closing brackets first do not lend depth", std::string(100, ']') + nested(kMaxJsonDepth + 1, "[", "]", ""),
       false},
  };
  for (const Case& test : cases) {
    auto parsed = ParseJson(test.text);
    EXPECT_EQ(parsed.ok(), test.parses) << test.name;
    // The message is read only from a result that really failed, so a row that parses against
    // expectation is reported once by the check above.
    if (!parsed.ok() && !test.parses) {
      EXPECT_EQ(parsed.error().message, kJsonTooDeep) << test.name;
    }
  }
}

TEST(RecordCodec, AbsentSectionIsCreatedWhenTheDocumentHasOne) {
  Sample live;
  // The new section starts from its defaults and then takes the keys of the document, which is why
  // enabled is false here.
  ASSERT_TRUE(DecodeRecordOver(R"({"wireguard":{"listen_port":"1"}})", live).ok());
  ASSERT_TRUE(live.wireguard.has_value());
  EXPECT_EQ(live.wireguard->listen_port, "1");
  EXPECT_FALSE(live.wireguard->enabled);
}

}  // namespace
}  // namespace corvatel
