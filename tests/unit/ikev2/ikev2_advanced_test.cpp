/*
 * Runs a table of single edits to the IKEv2 advanced settings through their check and compares the
 * exact message and field name that come back. Each case starts from fresh defaults, applies its
 * change, then calls Check, so no case sees another's values. The table covers range limits, fixed
 * word lists and the syntax of the Esp and Ike proposals.
 */
#include "corvatel/ikev2/ikev2_advanced.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace corvatel {
namespace {

using S = Ikev2AdvancedSettings;

constexpr const char* kBadEsp = "Incorrect value Esp (should be proposals such as aes256-sha256, separated by commas)";
constexpr const char* kBadIke =
    "Incorrect value Ike (should be proposals such as aes256-sha256-modp2048, separated by commas)";

struct Case {
  // Becomes part of the gtest test name, so it must be unique and hold only ASCII letters, digits
  // and underscores.
  const char* name;
  std::function<void(S&)> change;
  std::string message;  // "" when accepted
  // Accepted cases leave this out, which still checks that no field is named.
  std::string field = "";
};

class AdvancedSettingsCheck : public ::testing::TestWithParam<Case> {};

// The defaults must pass on their own, as the "defaults" case proves; otherwise a refusal could
// not be pinned on the change.
TEST_P(AdvancedSettingsCheck, AnswersTheFieldsMessage) {
  S settings;
  settings.SetDefault();
  GetParam().change(settings);
  const Outcome checked = settings.Check();
  EXPECT_EQ(checked.message(), GetParam().message);
  EXPECT_EQ(checked.field(), GetParam().field);
}

// Numbers sit at or just past a limit: 86401 is one above the longest lifetime, and 0 is accepted
// for Dpddelay but refused for Dpdtimeout. "compress_before_type" breaks two fields and expects
// only the Compress message, which fixes the order of the checks. Letter case matters for
// Uniqueids ("Yes" is refused) but not in Esp, where "AES256-SHA2_256-modp2048!" passes. A line
// break in Esp is refused both at the start and after a valid proposal.
INSTANTIATE_TEST_SUITE_P(
    Fields, AdvancedSettingsCheck,
    ::testing::Values(
        Case{"defaults", [](S&) {}, ""},
        Case{"debug_5", [](S& s) { s.CharondebugIke = 5; }, "Incorrect value Charondebug ike (should be -1 to 4)",
             "charondebug_ike"},
        Case{"debug_minus_1", [](S& s) { s.CharondebugPts = -1; }, ""},
        Case{"lifetime_above_a_day", [](S& s) { s.Lifetime = 86401; }, "Incorrect value Lifetime (should be 1 to 86400)",
             "lifetime"},
        Case{"dpddelay_0", [](S& s) { s.Dpddelay = 0; }, ""},
        Case{"dpdtimeout_0", [](S& s) { s.Dpdtimeout = 0; }, "Incorrect value Dpdtimeout (should be 1 to 2147483647)",
             "dpdtimeout"},
        Case{"inactivity_0", [](S& s) { s.Inactivity = 0; }, "Incorrect value Inactivity (should be 1 to 2147483647)",
             "inactivity"},
        Case{"ikelifetime_and_rekeyfuzz_0", [](S& s) { s.Ikelifetime = s.Rekeyfuzz = 0; }, ""},
        Case{"uniqueids_capital", [](S& s) { s.Uniqueids = "Yes"; },
             "Incorrect value Uniqueids (should be yes|no|never|replace|keep)", "uniqueids"},
        Case{"modeconfig_two_blanks", [](S& s) { s.Modeconfig = "both"; },
             "Incorrect value Modeconfig (should be  push|pull)", "modeconfig"},
        Case{"compress_before_type", [](S& s) { s.Compress = "x"; s.Type = "x"; },
             "Incorrect value Compress (should be yes|no)", "compress"},
        Case{"esp_empty", [](S& s) { s.Esp.clear(); }, "Esp must be filled", "esp"},
        Case{"esp_of_two_lines", [](S& s) { s.Esp = "aes128-sha256\nleftauth=psk"; }, kBadEsp, "esp"},
        Case{"esp_starting_with_a_line_break", [](S& s) { s.Esp = "\naes256"; }, kBadEsp, "esp"},
        Case{"esp_strict_aead_and_esn", [](S& s) { s.Esp = "aes128gcm16-esn,AES256-SHA2_256-modp2048!"; }, ""},
        Case{"esp_unknown_word", [](S& s) { s.Esp = "aes256-sha256,bogus"; }, kBadEsp, "esp"},
        Case{"esp_empty_proposal", [](S& s) { s.Esp = "aes256-sha256,,aes128"; }, kBadEsp, "esp"},
        Case{"ike_bogus", [](S& s) { s.Ike = "bogus"; }, kBadIke, "ike"},
        Case{"ike_with_a_blank", [](S& s) { s.Ike = "aes256 leftauth=psk"; }, kBadIke, "ike"},
        Case{"ike_dangling_dash", [](S& s) { s.Ike = "aes256-sha1-"; }, kBadIke, "ike"},
        Case{"fragmentation", [](S& s) { s.Fragmentation = "maybe"; },
             "Incorrect value Fragmentation (should be yes|accept|force|no)", "fragmentation"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvatel
