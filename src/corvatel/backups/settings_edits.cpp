#include "corvatel/backups/settings_edits.h"

namespace corvatel {

namespace {

std::shared_mutex settings_edits;
// Passed by each edit and by the restore on their way to the gate. A
// shared lock may be taken while another one is held, so edits that
// overlap one another could keep a restore out for good; a restore waiting
// at the gate holds this, and the edits that come meanwhile queue behind it.
std::mutex entry;

}  // namespace

std::shared_lock<std::shared_mutex> HoldSettingsEdit() {
  std::lock_guard turn(entry);
  return std::shared_lock(settings_edits);
}

std::unique_lock<std::shared_mutex> LockSettingsEditsOut() {
  std::lock_guard turn(entry);
  return std::unique_lock(settings_edits);
}

}  // namespace corvatel
