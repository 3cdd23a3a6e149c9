// Limits on free texts that their messages give in characters, against the
// real binary: a text of letters outside ASCII ("ü" takes two bytes) is
// taken up to the limit in characters and refused one character past it,
// with the message that names the limit.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "http/api_caller.h"
#include "http/running_panel.h"

namespace corvatel::testing {
namespace {

// A WireGuard key in its valid form; the upstream stays switched off, so
// no tunnel is made with it.
constexpr char kKey[] = "YAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

std::string Repeat(const std::string& piece, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

class CharacterLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    AddGroup("admin", {"*"}, "Full access to all resources");
    AddGroup("operator", {"network:read"}, "Operators");
    AddUser({.username = "chief", .groups = {"admin"}});
    token_ = AddToken("chief");
    StartPanel(panel_, token_);
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

// The upstream "far" with `description`.
Json Upstream(const std::string& description) {
  return Json{{"name", "far"},      {"enabled", false},       {"endpoint", "198.51.100.2:51820"},
              {"public_key", kKey}, {"private_key", kKey},     {"address", "10.200.0.2/24"},
              {"description", description}};
}

TEST_F(CharacterLimitsTest, TextsOfTwoByteLettersAreCountedInCharacters) {
  ASSERT_EQ(Post("/upstream/wg", token_, Upstream("")).status, 200);
  struct Case {
    const char* label;
    std::string target;
    size_t limit;
    std::string message;
    // The edit's body with `text` in the limited field.
    Json (*body)(const std::string& text);
  } cases[] = {
      {"permission group description", "/permission_groups/operator", 255, "Description is longer than 255 characters",
       [](const std::string& text) { return Json{{"description", text}, {"permissions", {"network:read"}}}; }},
      {"upstream description", "/upstream/wg/far", 255, "Description must be one line of at most 255 characters",
       Upstream},
      {"panel title", "/system/config", 100, "Value must be one line of at most 100 characters",
       [](const std::string& text) { return Json{{"panel_title", text}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ApiAnswer taken = Put(c.target, token_, c.body(Repeat("ü", c.limit)));
    EXPECT_EQ(taken.status, 200) << taken.raw;
    ApiAnswer refused = Put(c.target, token_, c.body(Repeat("ü", c.limit + 1)));
    EXPECT_EQ(refused.status, 400) << refused.raw;
    EXPECT_EQ(refused.message(), c.message) << refused.raw;
  }
}

}  // namespace
}  // namespace corvatel::testing
