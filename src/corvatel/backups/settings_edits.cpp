#include "corvatel/backups/settings_edits.h"

namespace corvatel {

namespace {

std::shared_mutex settings_edits;

}  // namespace

std::shared_lock<std::shared_mutex> HoldSettingsEdit() { return std::shared_lock(settings_edits); }

std::unique_lock<std::shared_mutex> LockSettingsEditsOut() { return std::unique_lock(settings_edits); }

}  // namespace corvatel
