// The JSON form of a typed value that records carry as text (a status, a
// limit): the value is made with `T::FromText(std::string)`, which takes any
// text, and written back with `Text()`, so that the bytes read are the bytes
// written. Null or a value that is no text leaves it as it was, as for a
// plain text field.
#pragma once

#include <string>
#include <utility>

#include "base/record_codec.h"

namespace corvatel {

template <class T>
struct TextValueCodec {
  static Json Encode(const T& v) { return v.Text(); }
  static bool Decode(const Json& j, T& out) {
    std::string text = out.Text();
    if (!JsonCodec<std::string>::Decode(j, text)) return false;
    out = T::FromText(std::move(text));
    return true;
  }
  static bool IsEmpty(const T& v) { return v.empty(); }
};

}  // namespace corvatel
