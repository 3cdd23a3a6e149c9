// What an operation's Outcome says to the user, as one text: "success" when
// it is done, else its message. Tables of expected messages then read as
// the user reads them, whatever the kind behind each row.
#pragma once

#include <string>

#include "base/outcome.h"

namespace corvatel {

inline std::string Said(const Outcome& outcome) { return outcome.IsDone() ? "success" : outcome.message(); }

}  // namespace corvatel
