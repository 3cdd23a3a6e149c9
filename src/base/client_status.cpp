/*
 * Turns status text into a state by exact, case-sensitive comparison; the factories and FromText
 * share two constants, so state and text agree.
 */
#include "base/client_status.h"

#include <utility>

namespace corvatel {

namespace {

constexpr std::string_view kEnable = "enable";
constexpr std::string_view kDisable = "disable";

}  // namespace

ClientStatus ClientStatus::Enabled() { return ClientStatus(State::kEnabled, std::string(kEnable)); }

ClientStatus ClientStatus::Disabled() { return ClientStatus(State::kDisabled, std::string(kDisable)); }

ClientStatus ClientStatus::FromText(std::string text) {
  if (text == kEnable) return Enabled();
  if (text == kDisable) return Disabled();
  return ClientStatus(State::kOther, std::move(text));
}

Result<ClientStatus> ClientStatus::Parse(std::string_view text) {
  ClientStatus status = FromText(std::string(text));
  // Empty text also has the state kOther, so it needs its own test to pass. "Enable" is kept by
  // FromText but refused here.
  if (!status.empty() && !status.IsEnabled() && !status.IsDisabled()) {
    return Error{"Status must be enable or disable"};
  }
  return status;
}

}  // namespace corvatel
