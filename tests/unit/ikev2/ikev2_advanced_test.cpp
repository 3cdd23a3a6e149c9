#include "corvatel/ikev2/ikev2_advanced.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace corvatel {
namespace {

using S = Ikev2AdvancedSettings;

struct Case {
  const char* name;
  std::function<void(S&)> change;
  std::string message;  // "" when accepted
};

class AdvancedSettingsCheck : public ::testing::TestWithParam<Case> {};

TEST_P(AdvancedSettingsCheck, AnswersTheFieldsMessage) {
  S settings;
  settings.SetDefault();
  GetParam().change(settings);
  EXPECT_EQ(settings.Check(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, AdvancedSettingsCheck,
    ::testing::Values(
        Case{"defaults", [](S&) {}, ""},
        Case{"debug_5", [](S& s) { s.CharondebugIke = 5; }, "Incorrect value Charondebug ike (should be -1 to 4)"},
        Case{"debug_minus_1", [](S& s) { s.CharondebugPts = -1; }, ""},
        Case{"lifetime_above_a_day", [](S& s) { s.Lifetime = 86401; }, "Incorrect value Lifetime (should be 1 to 86400)"},
        Case{"dpddelay_0", [](S& s) { s.Dpddelay = 0; }, ""},
        Case{"dpdtimeout_0", [](S& s) { s.Dpdtimeout = 0; }, "Incorrect value Dpdtimeout (should be 1 to 2147483647)"},
        Case{"inactivity_0", [](S& s) { s.Inactivity = 0; }, "Incorrect value Inactivity (should be 1 to 2147483647)"},
        Case{"ikelifetime_and_rekeyfuzz_0", [](S& s) { s.Ikelifetime = s.Rekeyfuzz = 0; }, ""},
        Case{"uniqueids_capital", [](S& s) { s.Uniqueids = "Yes"; },
             "Incorrect value Uniqueids (should be yes|no|never|replace|keep)"},
        Case{"modeconfig_two_blanks", [](S& s) { s.Modeconfig = "both"; },
             "Incorrect value Modeconfig (should be  push|pull)"},
        Case{"compress_before_type", [](S& s) { s.Compress = "x"; s.Type = "x"; },
             "Incorrect value Compress (should be yes|no)"},
        Case{"esp_empty", [](S& s) { s.Esp.clear(); }, "Esp must be filled"},
        Case{"esp_starting_with_a_line_break", [](S& s) { s.Esp = "\naes256"; }, "Esp must be filled"},
        Case{"ike_with_a_blank", [](S& s) { s.Ike = "aes256 leftauth=psk"; },
             "Incorrect value Ike (should be a proposal list of letters, digits and . _ : + , ! -)"},
        Case{"fragmentation", [](S& s) { s.Fragmentation = "maybe"; },
             "Incorrect value Fragmentation (should be yes|accept|force|no)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AdvancedSettingsCheckCut, KeepsTheFirstLineOfAProposal) {
  S settings;
  settings.SetDefault();
  settings.Esp = "aes128-sha256\nleftauth=psk";
  EXPECT_EQ(settings.Check(), "");
  EXPECT_EQ(settings.Esp, "aes128-sha256");
}

}  // namespace
}  // namespace corvatel
