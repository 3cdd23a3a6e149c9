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
#include <vector>

#include "base/outcome.h"
#include "base/record_codec.h"

namespace corvatel {

namespace restored_decoding {

// The path of every value below `value` that holds no other value (a
// scalar, or an empty object or list), in document order, each as the
// JSON pointer that finds it and the dotted form a refusal names it by.
struct Leaf {
  Json::json_pointer pointer;
  std::string shown;
};

inline void CollectLeaves(const Json& value, const Json::json_pointer& pointer, const std::string& shown,
                          std::vector<Leaf>& leaves) {
  if (value.is_object() && !value.empty()) {
    for (const auto& [key, member] : value.items()) CollectLeaves(member, pointer / key, shown + "." + key, leaves);
  } else if (value.is_array() && !value.empty()) {
    for (size_t i = 0; i < value.size(); ++i) {
      CollectLeaves(value[i], pointer / i, shown + "[" + std::to_string(i) + "]", leaves);
    }
  } else {
    leaves.push_back({pointer, shown});
  }
}

}  // namespace restored_decoding

// The first key of `document` (an object) whose value the codec of `R`
// does not take; nullopt when every key decodes. Keys no field of `R`
// names are passed over, as the reader passes over them.
//
// Each field's own decode is the judge. Inside a field whose value fails,
// the value that fails is found by putting null (which every codec takes as
// "leave as it was") in place of its members, from the last one back: the
// member whose nulling makes the field decode is the first one in document
// order that does not. A field whose members all fail together is named
// itself.
template <Record R>
std::optional<std::string> FirstUndecodedKey(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  for (const auto& [key, value] : document.items()) {
    const FieldDef<R>* field = FindField(R::Fields(), key);
    if (field == nullptr) continue;
    R fresh;
    if (field->decode(value, fresh)) continue;
    std::vector<restored_decoding::Leaf> leaves;
    restored_decoding::CollectLeaves(value, Json::json_pointer(), key, leaves);
    Json trial = value;
    for (auto leaf = leaves.rbegin(); leaf != leaves.rend(); ++leaf) {
      if (leaf->pointer.empty()) break;
      trial[leaf->pointer] = nullptr;
      R again;
      if (field->decode(trial, again)) return leaf->shown;
    }
    return key;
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
