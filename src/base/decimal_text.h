// A number that records carry as decimal text (a port, a mark, a limit).
//
// The value keeps the text as read, so that a record rewritten by the panel
// keeps its bytes ("010" stays "010"), and the number the text spells beside
// it (ParseDecimal: a sign may stand in front), so that nothing behind the
// edge parses the text again. Two values are equal when their texts are:
// "07" and "7" are two values to a uniqueness check.
//
// A value type T derives from DecimalText<T> and adds what its number means
// (its range, its special values); the JSON form is TextValueCodec<T>.
// A plain value: copy it freely, no locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/address.h"

namespace corvatel {

template <class T>
class DecimalText {
 public:
  // The value a record holds, whatever its text.
  static T FromText(std::string text) {
    T value;
    DecimalText& own = value;
    own.number_ = ParseDecimal(text);
    own.text_ = std::move(text);
    return value;
  }
  // `number` in decimal: the value the panel itself hands out.
  static T Of(int64_t number) { return FromText(std::to_string(number)); }

  // The number the text spells, if it is a decimal number.
  std::optional<int64_t> Number() const { return number_; }

  bool empty() const { return text_.empty(); }
  // The text as written.
  const std::string& Text() const { return text_; }

  bool operator==(const DecimalText& other) const { return text_ == other.text_; }

 protected:
  // The number is from `lo` to `hi`, however the text spells it.
  bool NumberFrom(int64_t lo, int64_t hi) const { return number_ && *number_ >= lo && *number_ <= hi; }

 private:
  std::string text_;
  std::optional<int64_t> number_;
};

}  // namespace corvatel
