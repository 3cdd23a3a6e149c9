#include "base/client_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvatel {
namespace {

struct StatusCase {
  const char* name;
  std::string text;
  bool enabled;
  bool disabled;
  bool changeAccepted;  // whether a change may ask for it
};

TEST(ClientStatus, ReadsEveryTextAndKnowsOnlyTheTwoWords) {
  const std::vector<StatusCase> cases = {
      {"enable", "enable", true, false, true},
      {"disable", "disable", false, true, true},
      {"no status given", "", false, false, true},
      {"capital letter", "Enable", false, false, false},
      {"leading blank", " enable", false, false, false},
      {"trailing blank", "disable ", false, false, false},
      {"other word", "paused", false, false, false},
      {"prefix of a word", "enabl", false, false, false},
      {"longer word", "enabled", false, false, false},
      {"trailing NUL", std::string("enable\0", 7), false, false, false},
  };
  for (const auto& c : cases) {
    const ClientStatus status = ClientStatus::FromText(c.text);
    EXPECT_EQ(status.IsEnabled(), c.enabled) << c.name;
    EXPECT_EQ(status.IsDisabled(), c.disabled) << c.name;
    // Whatever was read is written back as it was.
    EXPECT_EQ(status.Text(), c.text) << c.name;
    EXPECT_EQ(status.empty(), c.text.empty()) << c.name;

    Result<ClientStatus> parsed = ClientStatus::Parse(c.text);
    ASSERT_EQ(parsed.ok(), c.changeAccepted) << c.name;
    if (parsed.ok()) {
      EXPECT_EQ(*parsed, status) << c.name;
    } else {
      EXPECT_EQ(parsed.error().message, "Status must be enable or disable") << c.name;
    }
  }
}

TEST(ClientStatus, NamedStatesAreTheirWords) {
  EXPECT_EQ(ClientStatus::Enabled().Text(), "enable");
  EXPECT_EQ(ClientStatus::Disabled().Text(), "disable");
  EXPECT_EQ(ClientStatus::Enabled(), ClientStatus::FromText("enable"));
  EXPECT_FALSE(ClientStatus::Enabled() == ClientStatus::Disabled());
  EXPECT_TRUE(ClientStatus().empty());
}

struct StatusHolder {
  ClientStatus status;
  static const RecordFields<StatusHolder>& Fields() {
    static const RecordFields<StatusHolder> fields = {Field("status", &StatusHolder::status, kOmitEmpty)};
    return fields;
  }
};

struct CodecCase {
  const char* name;
  std::string document;
  std::string expectedText;  // the status after decoding over "disable"
  bool decodes;
};

TEST(ClientStatus, TravelsAsItsText) {
  const std::vector<CodecCase> cases = {
      {"enable", R"({"status":"enable"})", "enable", true},
      {"other text kept", R"({"status":"Paused"})", "Paused", true},
      {"empty text", R"({"status":""})", "", true},
      {"null keeps the old value", R"({"status":null})", "disable", true},
      {"absent key keeps the old value", R"({})", "disable", true},
      {"number is the wrong type", R"({"status":1})", "disable", false},
      {"boolean is the wrong type", R"({"status":true})", "disable", false},
  };
  for (const auto& c : cases) {
    StatusHolder holder{ClientStatus::Disabled()};
    EXPECT_EQ(DecodeRecordOver(c.document, holder).ok(), c.decodes) << c.name;
    EXPECT_EQ(holder.status.Text(), c.expectedText) << c.name;
    EXPECT_EQ(holder.status.IsDisabled(), c.expectedText == "disable") << c.name;
  }
  EXPECT_EQ(EncodeRecord(StatusHolder{ClientStatus::FromText("Paused")}), R"({"status":"Paused"})");
  EXPECT_EQ(EncodeRecord(StatusHolder{}), "{}");
}

}  // namespace
}  // namespace corvatel
