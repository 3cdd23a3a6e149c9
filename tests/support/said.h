// What an operation's Outcome says to the user, as one text: "success" when
// it is done, else its message. Tables of expected messages then read as
// the user reads them, whatever the kind behind each row. A host step's
// Result reads the same way: "success", or the error's message.
#pragma once

#include <string>

#include "base/outcome.h"
#include "base/result.h"

namespace corvatel {

inline std::string Said(const Outcome& outcome) { return outcome.IsDone() ? "success" : outcome.message(); }

inline std::string Said(const Result<void>& step) { return step ? "success" : step.error().message; }

}  // namespace corvatel
