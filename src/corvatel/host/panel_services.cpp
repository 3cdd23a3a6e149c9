/*
 * Keeps one hook function in an atomic pointer and calls it on every announcement once set.
 */
#include "corvatel/host/panel_services.h"

#include <atomic>

namespace corvatel {

namespace {

std::atomic<void (*)()> changed_hook{nullptr};

}  // namespace

void SetPanelServicesChangedHook(void (*hook)()) { changed_hook = hook; }

void PanelServicesChanged() {
  if (void (*hook)() = changed_hook.load(); hook != nullptr) hook();
}

}  // namespace corvatel
