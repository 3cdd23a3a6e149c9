/*
 * Tests how a request body or query value is turned into typed fields. Sample declares its fields
 * once, and both JSON and form bodies are bound through that list; the content type picks the
 * reader, except in BindJSON, which reads JSON regardless. The tests hold binding to three rules:
 * absent keys leave their fields alone, a refused body changes nothing, and a refusal over a value
 * names the field concerned. ParseMultipart is also tested directly, because bound records leave
 * file parts out.
 */
#include "web/core/binding.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvatel::web {
namespace {

// The string, port, ratio and tags defaults are not zero values, so a test can tell a field left
// alone from one that was cleared.
struct Sample {
  std::string name = "keep";
  int64_t port = 7;
  bool enabled = false;
  double ratio = 0.5;
  std::vector<std::string> tags = {"old"};
  std::vector<int64_t> ports;
  std::string secret = "unchanged";  // JSON only

  // The list is built on the first call and kept for good, so handing out a reference to it is
  // sound.
  static const RecordFields<Sample>& Fields() {
    static const RecordFields<Sample> fields = {
        Field("name", &Sample::name),     Field("port", &Sample::port),   Field("enabled", &Sample::enabled),
        Field("ratio", &Sample::ratio),   Field("tags", &Sample::tags),   Field("ports", &Sample::ports),
        Field("secret", &Sample::secret),
    };
    return fields;
  }
  static std::span<const std::string_view> JsonOnlyKeys() {
    // Must be static: the returned span only points at the array, and a local one would be gone on
    // return.
    static constexpr std::array<std::string_view, 1> keys = {"secret"};
    return keys;
  }
};

Request MakeRequest(std::string content_type, std::string body) {
  Request request;
  request.method = "PUT";
  // An empty type leaves the header out altogether, which is how the tests for an undeclared type
  // are made.
  if (!content_type.empty()) request.headers.emplace("Content-Type", std::move(content_type));
  request.body = std::move(body);
  return request;
}

// Joins the fields with the fixed boundary XyZ, which must also be the one in the request's
// content type. file_part has to bring its own boundary line and end with a line break, because
// the closing boundary is appended directly after it.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& file_part = "") {
  std::string body = "preamble to skip\r\n";
  for (const auto& [name, value] : fields) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  body += file_part;
  return body + "--XyZ--\r\n";
}

TEST(BindingTest, JsonChangesOnlyTheKeysItCarries) {
  Sample sample;
  // Also shows that the media type is matched regardless of case and parameters, and that an
  // unknown key is ignored, not refused.
  Request request = MakeRequest("Application/JSON; charset=utf-8", R"({"PORT": 9, "unknown": 1, "secret": "s"})");
  ASSERT_TRUE(BindByContentType(request, sample));
  EXPECT_EQ(sample.port, 9);  // keys match ignoring case
  EXPECT_EQ(sample.secret, "s");
  EXPECT_EQ(sample.name, "keep");
  EXPECT_EQ(sample.tags, std::vector<std::string>{"old"});
}

// A body binds whole or not at all, and its refusal names the key whose
// value does not fit (with what the field takes), or no field when the body
// itself cannot be read.
TEST(BindingTest, RefusedBodiesChangeNothingAndNameTheirField) {
  struct Case {
    const char* label;
    std::string content_type;
    std::string body;
    std::string field;
    std::string hint;
  };
  // Two cases place a good name before a bad port, so a binder that wrote fields as it read them
  // would leave "new" or "n" behind. The key "Name" is reported as "name", the declared spelling.
  // The long number is above the int64 maximum of 9223372036854775807 and has to be refused, not
  // clipped or wrapped.
  const Case cases[] = {
      {"empty body", "application/json", "", "", ""},
      {"empty form", "application/x-www-form-urlencoded", "", "", ""},
      {"no type and no body", "", "", "", ""},
      {"not JSON", "application/json", "{name: x", "", ""},
      {"null", "application/json", "null", "", ""},
      {"a list", "application/json", "[1]", "", ""},
      {"a text", "application/json", "\"x\"", "", ""},
      {"text for a number beside a good value", "application/json", R"({"name": "new", "port": "eighty"})", "port",
       "Must be a whole number"},
      {"fraction for an integer", "application/json", R"({"port": 1.5})", "port", "Must be a whole number"},
      {"number for a text", "application/json", R"({"Name": 5})", "name", "Must be text"},
      {"text for a flag", "application/json", R"({"enabled": "yes"})", "enabled", "Must be true or false"},
      {"text for a ratio", "application/json", R"({"ratio": "half"})", "ratio", "Must be a number"},
      {"a list of wrong items", "application/json", R"({"tags": [1]})", "tags", "Must be a list"},
      {"form text for a number beside a good value", "application/x-www-form-urlencoded", "name=n&port=80x", "port",
       "Must be a whole number"},
      {"form word for a flag", "application/x-www-form-urlencoded", "enabled=on", "enabled", "Must be true or false"},
      {"form number out of range", "application/x-www-form-urlencoded", "port=99999999999999999999", "port",
       "Must be a whole number"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    Sample sample;
    const Outcome bound = BindRequestBody(MakeRequest(test.content_type, test.body), sample);
    EXPECT_EQ(bound.kind(), Outcome::Kind::kRefused);
    EXPECT_EQ(bound.message(), kInvalidRequestBody);
    EXPECT_EQ(bound.field(), test.field);
    EXPECT_EQ(bound.hint(), test.hint);
    EXPECT_EQ(sample.port, 7);
    EXPECT_EQ(sample.name, "keep");
  }
}

TEST(BindingTest, QueryWholeNumbers) {
  Request request = MakeRequest("", "");
  int64_t lines = 5;
  request.query = "lines=";
  // An empty query value keeps the caller's default of 5, unlike an empty form value, which sets a
  // number to zero.
  EXPECT_TRUE(QueryWholeNumber(request, "lines", lines).IsDone());
  EXPECT_EQ(lines, 5);
  request.query = "lines=12";
  EXPECT_TRUE(QueryWholeNumber(request, "lines", lines).IsDone());
  EXPECT_EQ(lines, 12);
  for (const char* query : {"lines=many", "lines=1.5", "lines=12abc"}) {
    request.query = query;
    const Outcome read = QueryWholeNumber(request, "lines", lines);
    EXPECT_EQ(read.field(), "lines") << query;
    // Each failed read must leave the 12 from the last good one, even for "12abc", which starts
    // with a valid number.
    EXPECT_EQ(lines, 12) << query;
  }
}

TEST(BindingTest, BindJsonIgnoresTheDeclaredType) {
  Sample sample;
  ASSERT_TRUE(BindJSON(MakeRequest("application/x-www-form-urlencoded", R"({"name":"json"})"), sample));
  EXPECT_EQ(sample.name, "json");
  // Form text is refused here because it is not JSON, although it fits the declared type.
  EXPECT_FALSE(BindJSON(MakeRequest("application/x-www-form-urlencoded", "name=form"), sample));
}

TEST(BindingTest, FormValuesTakeTheirFieldsTypes) {
  Sample sample;
  // Decoding turns "+" into a blank and %21 into "!", so "a+b%21" becomes "a b!". Repeated keys
  // gather into one list in their order, replacing the default "old", and the unknown key "other"
  // is passed over.
  Request request = MakeRequest("application/x-www-form-urlencoded",
                                "name=a+b%21&port=8080&enabled=true&ratio=2.25&tags=x&tags=y&ports=1&ports=2&other=z");
  ASSERT_TRUE(BindByContentType(request, sample));
  EXPECT_EQ(sample.name, "a b!");
  EXPECT_EQ(sample.port, 8080);
  EXPECT_TRUE(sample.enabled);
  EXPECT_DOUBLE_EQ(sample.ratio, 2.25);
  EXPECT_EQ(sample.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(sample.ports, (std::vector<int64_t>{1, 2}));
}

TEST(BindingTest, FormWithoutAnyBodyTypeIsReadAsUrlEncoded) {
  Sample sample;
  ASSERT_TRUE(BindByContentType(MakeRequest("", "name=plain"), sample));
  EXPECT_EQ(sample.name, "plain");
}

TEST(BindingTest, NumericTextInATextFieldStaysText) {
  Sample sample;
  ASSERT_TRUE(BindByContentType(MakeRequest("application/x-www-form-urlencoded", "name=0042"), sample));
  // Reading the value as a number on the way would have lost the zeros and left "42".
  EXPECT_EQ(sample.name, "0042");
}

TEST(BindingTest, EmptyFormValueIsTheFieldsZero) {
  Sample sample;
  // Starts as true, since with the default of false the check below could not show that the empty
  // value was applied.
  sample.enabled = true;
  ASSERT_TRUE(BindByContentType(MakeRequest("application/x-www-form-urlencoded", "port=&enabled=&name="), sample));
  EXPECT_EQ(sample.port, 0);
  EXPECT_FALSE(sample.enabled);
  EXPECT_EQ(sample.name, "");
}

TEST(BindingTest, FormLeavesJsonOnlyFieldsAlone) {
  Sample sample;
  // Binding still succeeds: a JSON-only key in a form is skipped in either spelling, not refused.
  ASSERT_TRUE(BindByContentType(MakeRequest("application/x-www-form-urlencoded", "secret=s&Secret=t"), sample));
  EXPECT_EQ(sample.secret, "unchanged");
}

TEST(BindingTest, MalformedOrForeignBodiesAreRefused) {
  // The unterminated body holds a complete header and the value "x" but no closing boundary, so it
  // may be cut short and is refused whole. The multipart case without a boundary has a well-formed
  // body and fails only because its header does not say where to split it.
  const std::pair<const char*, Request> cases[] = {
      {"bad escape", MakeRequest("application/x-www-form-urlencoded", "name=%zz")},
      {"cut escape", MakeRequest("", "name=%4")},
      {"text body", MakeRequest("text/plain", "name=x")},
      {"xml body", MakeRequest("application/xml", "<name>x</name>")},
      {"multipart without boundary", MakeRequest("multipart/form-data", Multipart({{"name", "x"}}))},
      {"multipart unterminated", MakeRequest("multipart/form-data; boundary=XyZ",
                                             "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nx")},
  };
  for (const auto& [label, request] : cases) {
    Sample sample;
    EXPECT_FALSE(BindByContentType(request, sample)) << label;
    EXPECT_EQ(sample.name, "keep") << label;
  }
}

TEST(BindingTest, MultipartFieldsBindAndFilesAreLeftOut) {
  Sample sample;
  // The file part carries the name of a real field on purpose: if files were bound, sample.name
  // would no longer be "keep".
  const std::string file =
      "--XyZ\r\nContent-Disposition: form-data; name=\"name\"; filename=\"a.zip\"\r\n"
      "Content-Type: application/zip\r\n\r\nPK\x03\x04\r\n";
  Request request = MakeRequest("multipart/form-data; boundary=\"XyZ\"",
                                Multipart({{"port", "443"}, {"tags", "a\r\nb"}, {"tags", ""}}, file));
  ASSERT_TRUE(BindByContentType(request, sample));
  EXPECT_EQ(sample.port, 443);
  // The line break inside "a\r\nb" belongs to the value; only the one right before a boundary is
  // part of the delimiter. The empty part still adds an empty item.
  EXPECT_EQ(sample.tags, (std::vector<std::string>{"a\r\nb", ""}));
  EXPECT_EQ(sample.name, "keep");
}

TEST(BindingTest, MultipartPartsKeepFileNamesAndTypes) {
  // Packs several edge cases into one body: escaped quotes in a file name, a header name in lower
  // case, an unquoted field name, an empty value and a closing boundary without a final line
  // break.
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"backup \\\"1\\\".zip\"\r\n"
      "Content-Type: application/zip\r\n\r\nDATA\r\n--b\r\n"
      "content-disposition: form-data; name=note\r\n\r\n\r\n--b--";
  auto parts = ParseMultipart(body, "b");
  ASSERT_TRUE(parts) << parts.error().message;
  // Fatal, because the checks below index both parts.
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].filename, "backup \"1\".zip");
  EXPECT_EQ((*parts)[0].content_type, "application/zip");
  EXPECT_EQ((*parts)[0].data, "DATA");
  EXPECT_EQ((*parts)[1].name, "note");
  EXPECT_EQ((*parts)[1].data, "");
}

}  // namespace
}  // namespace corvatel::web
