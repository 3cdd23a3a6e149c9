// The JSON codec of every persisted record.
//
// A record type declares its fields once, in a field table:
//
//   struct Peer {
//     std::string name;
//     int port = 0;
//     std::vector<std::string> routes;
//     static const RecordFields<Peer>& Fields() {
//       static const RecordFields<Peer> fields = {
//           Field("name", &Peer::name),
//           Field("port", &Peer::port, kOmitEmpty),
//           Field("routes", &Peer::routes),
//       };
//       return fields;
//     }
//   };
//
// Encoding writes the fields in table order, compactly, leaving out an
// omit-when-empty field that holds false, 0, "", an empty list or map, or no
// value; lists are never written as null. "<", ">" and "&" are written as
// \u003c, \u003e and \u0026 so that a record can be embedded in a page.
//
// Decoding works *over* the live value: keys are matched to fields ignoring
// case, unknown keys are ignored, absent keys leave their fields as they were,
// a value of the wrong type leaves only its own field as it was, and a
// document that is not valid JSON changes nothing at all.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "base/strings.h"

namespace corvatel {

using Json = nlohmann::ordered_json;

template <class R>
struct FieldDef {
  std::string key;
  bool omit_empty = false;
  std::function<Json(const R&)> encode;
  // Decodes `value` into the field; false when (some of) it had the wrong
  // type. What could be decoded stays decoded.
  std::function<bool(const Json& value, R&)> decode;
  std::function<bool(const R&)> is_empty;
};

template <class R>
using RecordFields = std::vector<FieldDef<R>>;

template <class T>
concept Record = requires { { T::Fields() } -> std::convertible_to<const RecordFields<T>&>; };

inline constexpr bool kOmitEmpty = true;

// How one C++ type travels as JSON. Decode returns false on a type mismatch
// and then leaves `out` as it was (records: the mismatched members only).
template <class T, class Enable = void>
struct JsonCodec;

template <>
struct JsonCodec<bool> {
  static Json Encode(bool v) { return v; }
  static bool Decode(const Json& j, bool& out) {
    if (j.is_null()) return true;
    if (!j.is_boolean()) return false;
    out = j.get<bool>();
    return true;
  }
  static bool IsEmpty(bool v) { return !v; }
};

template <class T>
struct JsonCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Json Encode(T v) { return v; }
  static bool Decode(const Json& j, T& out) {
    if (j.is_null()) return true;
    // A fraction or exponent ("1.0", "1e2") is not an integer, and a value
    // out of the field's range is refused rather than wrapped.
    if (j.is_number_unsigned()) {
      auto v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(v);
      return true;
    }
    if (j.is_number_integer()) {
      auto v = j.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
          return false;
        }
      } else {
        if (v < 0) return false;
      }
      out = static_cast<T>(v);
      return true;
    }
    return false;
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <>
struct JsonCodec<double> {
  static Json Encode(double v) { return v; }
  static bool Decode(const Json& j, double& out) {
    if (j.is_null()) return true;
    if (!j.is_number()) return false;
    out = j.get<double>();
    return true;
  }
  static bool IsEmpty(double v) { return v == 0; }
};

template <>
struct JsonCodec<std::string> {
  static Json Encode(const std::string& v) { return v; }
  static bool Decode(const Json& j, std::string& out) {
    if (j.is_null()) return true;
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static Json Encode(const std::vector<T>& v) {
    Json array = Json::array();
    for (const auto& item : v) array.push_back(JsonCodec<T>::Encode(item));
    return array;
  }
  // A list is replaced whole, and only when every element decodes.
  static bool Decode(const Json& j, std::vector<T>& out) {
    if (j.is_null()) {
      out.clear();
      return true;
    }
    if (!j.is_array()) return false;
    std::vector<T> decoded;
    decoded.reserve(j.size());
    for (const auto& item : j) {
      T element{};
      if (!JsonCodec<T>::Decode(item, element)) return false;
      decoded.push_back(std::move(element));
    }
    out = std::move(decoded);
    return true;
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct JsonCodec<std::map<std::string, T>> {
  // Keys come out in byte order.
  static Json Encode(const std::map<std::string, T>& v) {
    Json object = Json::object();
    for (const auto& [key, item] : v) object[key] = JsonCodec<T>::Encode(item);
    return object;
  }
  // The document's keys are added to (or replace) the map's; other entries
  // stay. Nothing changes unless every value decodes.
  static bool Decode(const Json& j, std::map<std::string, T>& out) {
    if (j.is_null()) {
      out.clear();
      return true;
    }
    if (!j.is_object()) return false;
    auto merged = out;
    for (const auto& [key, item] : j.items()) {
      T element{};
      if (!JsonCodec<T>::Decode(item, element)) return false;
      merged[key] = std::move(element);
    }
    out = std::move(merged);
    return true;
  }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
};

// A section that may be absent: null when absent, decoded over the present
// value (or a fresh one) otherwise.
template <class T>
struct JsonCodec<std::optional<T>> {
  static Json Encode(const std::optional<T>& v) {
    return v ? JsonCodec<T>::Encode(*v) : Json(nullptr);
  }
  static bool Decode(const Json& j, std::optional<T>& out) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    T value = out.value_or(T{});
    bool ok = JsonCodec<T>::Decode(j, value);
    if (ok || out) out = std::move(value);
    return ok;
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
};

// Finds the field for a document key: the exact name first, else the first
// field whose name matches ignoring ASCII case.
template <class R>
const FieldDef<R>* FindField(const RecordFields<R>& fields, std::string_view key);

template <Record R>
struct JsonCodec<R, void> {
  static Json Encode(const R& record) {
    Json object = Json::object();
    for (const auto& field : R::Fields()) {
      if (field.omit_empty && field.is_empty(record)) continue;
      object[field.key] = field.encode(record);
    }
    return object;
  }
  static bool Decode(const Json& j, R& record) {
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    bool ok = true;
    for (const auto& [key, value] : j.items()) {
      const FieldDef<R>* field = FindField(R::Fields(), key);
      if (field != nullptr && !field->decode(value, record)) ok = false;
    }
    return ok;
  }
  static bool IsEmpty(const R&) { return false; }
};

template <class R>
const FieldDef<R>* FindField(const RecordFields<R>& fields, std::string_view key) {
  for (const auto& field : fields) {
    if (field.key == key) return &field;
  }
  for (const auto& field : fields) {
    if (EqualFoldAscii(field.key, key)) return &field;
  }
  return nullptr;
}

// One row of a field table.
template <class R, class T>
FieldDef<R> Field(std::string key, T R::*member, bool omit_empty = false) {
  return FieldDef<R>{
      std::move(key),
      omit_empty,
      [member](const R& r) { return JsonCodec<T>::Encode(r.*member); },
      [member](const Json& value, R& r) { return JsonCodec<T>::Decode(value, r.*member); },
      [member](const R& r) { return JsonCodec<T>::IsEmpty(r.*member); },
  };
}

// Compact JSON text with "<", ">", "&" escaped.
std::string DumpJson(const Json& value);
// Indented by two blanks per level, with the same escapes.
std::string DumpJsonIndented(const Json& value);

template <Record R>
std::string EncodeRecord(const R& record) {
  return DumpJson(JsonCodec<R>::Encode(record));
}

template <Record R>
std::string EncodeRecordIndented(const R& record) {
  return DumpJsonIndented(JsonCodec<R>::Encode(record));
}

// The deepest nesting of objects and lists a parsed document may have. No
// record, request body or tool output the panel reads comes near it. What
// walks a parsed value recurses into it (the copy of a value, the search
// for the key of a record file that does not decode), so a document nested
// deeper than this is refused before it is parsed: its depth is the
// sender's choice, and 6,000 levels cost minutes and hundreds of MiB.
inline constexpr size_t kMaxJsonDepth = 64;
// The error of ParseJson for such a document.
inline constexpr const char* kJsonTooDeep = "is nested deeper than 64 levels";

// Parses `text`; an error when it is not valid JSON or nested deeper than
// kMaxJsonDepth (kJsonTooDeep). Linear in the length of `text`.
Result<Json> ParseJson(std::string_view text);

// Decodes a parsed document over `record`: a file read as two records (its
// current keys and older ones) is parsed once. A document that is not an
// object changes nothing and is an error. Wrongly-typed members are an error
// too, but the members that did decode stay decoded.
template <Record R>
Result<void> DecodeDocumentOver(const Json& parsed, R& record) {
  if (parsed.is_null()) return Ok();
  if (!parsed.is_object()) return Error{"json: the document is not an object"};
  if (!JsonCodec<R>::Decode(parsed, record)) {
    return Error{"json: a value has the wrong type"};
  }
  return Ok();
}

// The same from `text`; invalid JSON changes nothing and is an error.
template <Record R>
Result<void> DecodeRecordOver(std::string_view text, R& record) {
  auto parsed = ParseJson(text);
  if (!parsed) return parsed.error();
  return DecodeDocumentOver(*parsed, record);
}

}  // namespace corvatel
