#include "web/core/binding.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvatel::web {
namespace {

struct Sample {
  std::string name = "keep";
  int64_t port = 7;
  bool enabled = false;
  double ratio = 0.5;
  std::vector<std::string> tags = {"old"};
  std::vector<int64_t> ports;
  std::string secret = "unchanged";  // JSON only

  static const RecordFields<Sample>& Fields() {
    static const RecordFields<Sample> fields = {
        Field("name", &Sample::name),     Field("port", &Sample::port),   Field("enabled", &Sample::enabled),
        Field("ratio", &Sample::ratio),   Field("tags", &Sample::tags),   Field("ports", &Sample::ports),
        Field("secret", &Sample::secret),
    };
    return fields;
  }
  static std::span<const std::string_view> JsonOnlyKeys() {
    static constexpr std::array<std::string_view, 1> keys = {"secret"};
    return keys;
  }
};

Request MakeRequest(std::string content_type, std::string body) {
  Request request;
  request.method = "PUT";
  if (!content_type.empty()) request.headers.emplace("Content-Type", std::move(content_type));
  request.body = std::move(body);
  return request;
}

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
  Request request = MakeRequest("Application/JSON; charset=utf-8", R"({"PORT": 9, "unknown": 1, "secret": "s"})");
  ASSERT_TRUE(BindByContentType(request, sample));
  EXPECT_EQ(sample.port, 9);  // keys match ignoring case
  EXPECT_EQ(sample.secret, "s");
  EXPECT_EQ(sample.name, "keep");
  EXPECT_EQ(sample.tags, std::vector<std::string>{"old"});
}

TEST(BindingTest, JsonFailures) {
  struct Case {
    const char* label;
    std::string body;
    bool keeps_everything;
  };
  const Case cases[] = {
      {"empty body", "", true},
      {"not JSON", "{name: x", true},
      {"not an object", "[1]", true},
      {"wrong type beside a good value", R"({"name": "new", "port": "eighty"})", false},
      {"fraction for an integer", R"({"port": 1.5})", true},
  };
  for (const Case& test : cases) {
    Sample sample;
    EXPECT_FALSE(BindByContentType(MakeRequest("application/json", test.body), sample)) << test.label;
    EXPECT_EQ(sample.port, 7) << test.label;
    EXPECT_EQ(sample.name, test.keeps_everything ? "keep" : "new") << test.label;
  }
}

TEST(BindingTest, BindJsonIgnoresTheDeclaredType) {
  Sample sample;
  ASSERT_TRUE(BindJSON(MakeRequest("application/x-www-form-urlencoded", R"({"name":"json"})"), sample));
  EXPECT_EQ(sample.name, "json");
  EXPECT_FALSE(BindJSON(MakeRequest("application/x-www-form-urlencoded", "name=form"), sample));
}

TEST(BindingTest, FormValuesTakeTheirFieldsTypes) {
  Sample sample;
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
  ASSERT_TRUE(BindByContentType(MakeRequest("", ""), sample));
  EXPECT_EQ(sample.name, "plain");
}

TEST(BindingTest, NumericTextInATextFieldStaysText) {
  Sample sample;
  ASSERT_TRUE(BindByContentType(MakeRequest("application/x-www-form-urlencoded", "name=0042"), sample));
  EXPECT_EQ(sample.name, "0042");
}

TEST(BindingTest, EmptyFormValueIsTheFieldsZero) {
  Sample sample;
  sample.enabled = true;
  ASSERT_TRUE(BindByContentType(MakeRequest("application/x-www-form-urlencoded", "port=&enabled=&name="), sample));
  EXPECT_EQ(sample.port, 0);
  EXPECT_FALSE(sample.enabled);
  EXPECT_EQ(sample.name, "");
}

TEST(BindingTest, FormValueThatDoesNotFitFailsButKeepsWhatFitted) {
  Sample sample;
  EXPECT_FALSE(BindByContentType(MakeRequest("application/x-www-form-urlencoded", "port=80x&name=n"), sample));
  EXPECT_EQ(sample.port, 7);
  EXPECT_EQ(sample.name, "n");

  Sample other;
  EXPECT_FALSE(BindByContentType(MakeRequest("application/x-www-form-urlencoded", "enabled=on"), other));
  EXPECT_FALSE(BindByContentType(MakeRequest("application/x-www-form-urlencoded", "port=99999999999999999999"), other));
  EXPECT_EQ(other.port, 7);
}

TEST(BindingTest, FormLeavesJsonOnlyFieldsAlone) {
  Sample sample;
  ASSERT_TRUE(BindByContentType(MakeRequest("application/x-www-form-urlencoded", "secret=s&Secret=t"), sample));
  EXPECT_EQ(sample.secret, "unchanged");
}

TEST(BindingTest, MalformedOrForeignBodiesAreRefused) {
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
  const std::string file =
      "--XyZ\r\nContent-Disposition: form-data; name=\"name\"; filename=\"a.zip\"\r\n"
      "Content-Type: application/zip\r\n\r\nPK\x03\x04\r\n";
  Request request = MakeRequest("multipart/form-data; boundary=\"XyZ\"",
                                Multipart({{"port", "443"}, {"tags", "a\r\nb"}, {"tags", ""}}, file));
  ASSERT_TRUE(BindByContentType(request, sample));
  EXPECT_EQ(sample.port, 443);
  EXPECT_EQ(sample.tags, (std::vector<std::string>{"a\r\nb", ""}));
  EXPECT_EQ(sample.name, "keep");
}

TEST(BindingTest, MultipartPartsKeepFileNamesAndTypes) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"backup \\\"1\\\".zip\"\r\n"
      "Content-Type: application/zip\r\n\r\nDATA\r\n--b\r\n"
      "content-disposition: form-data; name=note\r\n\r\n\r\n--b--";
  auto parts = ParseMultipart(body, "b");
  ASSERT_TRUE(parts) << parts.error().message;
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
