// The name of a VPN network or of a VPN client, as their records carry it.
//
// A name is more than a label: it is the name of the record's directory and
// file under the data directory (DataDir/networks/<name>/,
// DataDir/clients/<name>/), part of firewall chain names and interface
// arguments, a certificate's common name and an IKEv2 connection name. Only
// one to kMaxNameLength ASCII letters, digits, "-" and "_" may go there
// (IsLetterNum); anything else could climb out of a directory or split a
// command's argument.
//
// The check is made once, where the text enters (the record codec, request
// binding, a directory listing), and kept beside the text: code that builds
// a path or a command asks IsValid() instead of matching the text again. The
// text itself is kept as read, so that a stored file with an odd name is
// still reported under that name and a record rewritten by the panel keeps
// its bytes.
//
// NetworkName and ClientName are two types of the same shape, so that the
// one is never passed where the other is meant. Plain values: copy freely.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/text_value.h"
#include "base/validators.h"

namespace corvatel {

template <class Kind>
class RecordName {
 public:
  // No name.
  RecordName() = default;

  // The name a record holds, whatever its text.
  static RecordName FromText(std::string text) {
    RecordName name;
    name.valid_ = IsLetterNum(text);
    name.text_ = std::move(text);
    return name;
  }
  // The name a new record asks for: a valid name, else refused with the
  // system's message for it.
  static Result<RecordName> Parse(std::string_view text) {
    RecordName name = FromText(std::string(text));
    if (!name.IsValid()) return Error{WrongNameMessage(text)};
    return name;
  }

  // One to kMaxNameLength letters, digits, "-" or "_": safe as a file name
  // and as a command argument.
  bool IsValid() const { return valid_; }

  bool empty() const { return text_.empty(); }
  // The text as written.
  const std::string& Text() const { return text_; }

  bool operator==(const RecordName& other) const { return text_ == other.text_; }
  // Name order is byte order of the text (the store's maps are keyed so).
  bool operator<(const RecordName& other) const { return text_ < other.text_; }

 private:
  std::string text_;
  bool valid_ = false;
};

struct NetworkNameKind {};
struct ClientNameKind {};

using NetworkName = RecordName<NetworkNameKind>;
using ClientName = RecordName<ClientNameKind>;

template <class Kind>
struct JsonCodec<RecordName<Kind>> : TextValueCodec<RecordName<Kind>> {};

}  // namespace corvatel
