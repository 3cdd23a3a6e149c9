/*
 * Builds a Port from text or number, parsing the text before it is moved away.
 */
#include "base/port.h"

#include <utility>

#include "base/address.h"

namespace corvatel {

Port Port::FromText(std::string text) {
  Port port;
  port.number_ = ParseDecimal(text);
  port.text_ = std::move(text);
  return port;
}

Port Port::Of(int64_t number) { return FromText(std::to_string(number)); }

}  // namespace corvatel
