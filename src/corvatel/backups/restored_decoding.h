// Whether a record file a restore brings in decodes whole as its record
// type, and if not, the first key (as a path: "wireguard.listen_port",
// "port_forwarding.8080_tcp.dst_port", "routes[1].destination") whose value
// the record's codec does not take.
//
// The stores' readers decode over the live value and pass over a value of
// the wrong type, keeping what the field held: the record then loads
// without it (a network's WireGuard section gone, a forward dropped, a
// server stopped) and a restore would answer success for a state the
// archive never held. A restore refuses such a file instead.
//
// Header only; no lock, no file, no store is touched.
#pragma once

#include <optional>
#include <string>

#include "base/outcome.h"
#include "base/record_codec.h"

namespace corvatel {

namespace restored_decoding {

// The values below `value` that hold no other value (a scalar, or an empty
// object or list) are its leaves, counted in document order. Each walk
// below is one pass over the value, so that a search costs a few passes
// however deep or wide the value is.
inline bool HoldsValues(const Json& value) { return (value.is_object() || value.is_array()) && !value.empty(); }

inline size_t CountLeaves(const Json& value) {
  if (!HoldsValues(value)) return 1;
  size_t count = 0;
  for (const Json& member : value) count += CountLeaves(member);
  return count;
}

// Puts null in place of every leaf from the `from`th on; `seen` counts the
// leaves met so far.
inline void NullLeavesFrom(Json& value, size_t from, size_t& seen) {
  if (!HoldsValues(value)) {
    if (seen++ >= from) value = nullptr;
    return;
  }
  for (Json& member : value) NullLeavesFrom(member, from, seen);
}

// Appends to `shown` the dotted path of the `index`th leaf ("[1].destination");
// `seen` counts the leaves met so far. True once it is found.
inline bool ShowLeaf(const Json& value, size_t index, size_t& seen, std::string& shown) {
  if (!HoldsValues(value)) return seen++ == index;
  const size_t length = shown.size();
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      shown += "[" + std::to_string(i) + "]";
      if (ShowLeaf(value[i], index, seen, shown)) return true;
      shown.resize(length);
    }
    return false;
  }
  for (const auto& [key, member] : value.items()) {
    shown += "." + key;
    if (ShowLeaf(member, index, seen, shown)) return true;
    shown.resize(length);
  }
  return false;
}

}  // namespace restored_decoding

// The first key of `document` (an object) whose value the codec of `R`
// does not take; nullopt when every key decodes. Keys no field of `R`
// names are passed over, as the reader passes over them.
//
// Each field's own decode is the judge. Inside a field whose value fails,
// the value that fails is found by putting null (which every codec takes as
// "leave as it was") in place of its leaves from some leaf on: the field
// decodes once the first leaf in document order that does not is among
// them, so the last leaf whose nulling (with all after it) makes the field
// decode is that one, found by halving. A field whose leaves all fail
// together is named itself.
template <Record R>
std::optional<std::string> FirstUndecodedKey(const Json& document) {
  using namespace restored_decoding;
  if (!document.is_object()) return std::nullopt;
  for (const auto& [key, value] : document.items()) {
    const FieldDef<R>* field = FindField(R::Fields(), key);
    if (field == nullptr) continue;
    R fresh;
    if (field->decode(value, fresh)) continue;
    if (!HoldsValues(value)) return key;
    const auto decodesNulledFrom = [&](size_t from) {
      Json trial = value;
      size_t seen = 0;
      NullLeavesFrom(trial, from, seen);
      R again;
      return field->decode(trial, again);
    };
    if (!decodesNulledFrom(0)) return key;
    size_t decodes = 0;                  // nulled from here on, the field decodes
    size_t fails = CountLeaves(value);   // nulled from here on (none), it does not
    while (fails - decodes > 1) {
      const size_t middle = decodes + (fails - decodes) / 2;
      if (decodesNulledFrom(middle)) {
        decodes = middle;
      } else {
        fails = middle;
      }
    }
    std::string shown = key;
    size_t seen = 0;
    ShowLeaf(value, decodes, seen, shown);
    return shown;
  }
  return std::nullopt;
}

// The same for the text of a record file; nullopt as well for text that is
// no JSON (the caller refuses that on its own).
template <Record R>
std::optional<std::string> FirstUndecodedKey(const std::string& content) {
  auto parsed = ParseJson(content);
  if (!parsed) return std::nullopt;
  return FirstUndecodedKey<R>(*parsed);
}

// Done when `content` decodes whole as `R`, else refused with the key that
// does not (the caller names the archive entry).
template <Record R>
Outcome DecodesWhole(const std::string& content) {
  if (std::optional<std::string> key = FirstUndecodedKey<R>(content)) {
    return Outcome::Refused("Value of the wrong type", *key);
  }
  return Outcome::Done();
}

}  // namespace corvatel
