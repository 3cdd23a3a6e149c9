#include "base/traffic_mark.h"

#include <utility>

#include "base/address.h"
#include "base/strings.h"

namespace corvatel {

TrafficMark TrafficMark::FromText(std::string text) {
  TrafficMark mark;
  mark.number_ = ParseDecimal(text);
  mark.text_ = std::move(text);
  return mark;
}

TrafficMark TrafficMark::Of(int64_t number) { return FromText(std::to_string(number)); }

bool TrafficMark::IsClientMark() const { return InRange() && IsDigits(text_); }

bool TrafficMark::IsAllocated() const { return IsClientMark() && std::to_string(*number_) == text_; }

}  // namespace corvatel
