/*
 * Formats local dates using localtime_r, which fills the caller's own struct instead of a shared
 * one.
 */
#include "base/calendar.h"

namespace corvatel {

std::string LocalDate(std::time_t seconds) {
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return "";
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &local));
}

}  // namespace corvatel
