// The three protocol sections of the public one-time-link page: whether a
// section is shown, which of its parts, the labels of its download buttons
// and up to six link buttons to the client applications.
//
// Owns DataDir + "otl/WireGuard.config", "otl/IKEv2.config" and
// "otl/OpenVPN.config" (mode 0644). Nothing is held in memory: every user
// makes a fresh record and reads its file, so each view of the page and
// each API call sees the file as it stands. Reading never writes: the
// public page and the API's reads are no changes, so a missing file reads
// as the defaults and is first written by an edit or a reset. Two edits at
// once each rewrite the whole file, the later one winning.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/record_codec.h"
#include "base/result.h"
#include "corvatel/otl/otl.h"

namespace corvatel {

// The six link buttons every section ends with, in their order.
struct OtlLinkButtons {
  std::string Button1Label;
  std::string Button1tLink;
  std::string Button2Label;
  std::string Button2tLink;
  std::string Button3Label;
  std::string Button3tLink;
  std::string Button4Label;
  std::string Button4tLink;
  std::string Button5Label;
  std::string Button5tLink;
  std::string Button6Label;
  std::string Button6tLink;

  struct Slot {
    const std::string& label;
    const std::string& link;
  };
  std::array<Slot, 6> Slots() const;
};

// Every operation below works on its own record's file:
// - Read: with the file present, decodes it over the record (false, logged
//   and unchanged when it cannot be read: not JSON, empty, not the
//   record's shape, a folder, a link to nothing); with it missing, takes
//   the defaults.
// - Write: failures are logged and returned; a file that cannot be read is
//   not written over.
// - SetDefault: the defaults of the section, without saving; fields the
//   defaults do not name (the sixth button, and the fourth and fifth of
//   IKEv2) keep what they hold.
// - CommitSetDefault: SetDefault, then Write.
// - Check: the checks of Edit (its button labels, then CheckOtlSection).
// - Edit: the record is checked and written.
// CommitSetDefault and Edit answer a conflict naming the file while it
// cannot be read, and could not save (kOtlSectionNotSaved) when the write
// failed.

struct OtlWireGuardConf : OtlLinkButtons {
  bool Enable = false;
  bool EnableConfigQR = false;
  bool EnableConfigText = false;
  std::string DownloadConfigButtonLabel;

  static const RecordFields<OtlWireGuardConf>& Fields();
  void SetDefault();
  bool Read();
  Result<void> Write() const;
  Outcome CommitSetDefault();
  Outcome Check() const;
  Outcome Edit() const;
};

struct OtlIKEv2Conf : OtlLinkButtons {
  bool Enable = false;
  std::string DownloadCertificateButtonLabel;
  std::string DownloadProfileButtonLabel;

  static const RecordFields<OtlIKEv2Conf>& Fields();
  void SetDefault();
  bool Read();
  Result<void> Write() const;
  Outcome CommitSetDefault();
  Outcome Check() const;
  Outcome Edit() const;
};

struct OtlOpenVPNConf : OtlLinkButtons {
  bool Enable = false;
  std::string DownloadConfigButtonLabel;

  static const RecordFields<OtlOpenVPNConf>& Fields();
  void SetDefault();
  bool Read();
  Result<void> Write() const;
  Outcome CommitSetDefault();
  Outcome Check() const;
  Outcome Edit() const;
};

// DataDir + "otl/WireGuard.config", "otl/IKEv2.config", "otl/OpenVPN.config".
std::string OtlWireGuardConfFile();
std::string OtlIKEv2ConfFile();
std::string OtlOpenVPNConfFile();

inline constexpr const char* kOtlSectionNotSaved = "Could not save the one-time link page section";

// Labels stand on buttons: at most 100 characters, no control characters.
// A link is empty or an http:// or https:// address of at most 2048
// characters without blanks or control characters: the page opens it from
// a button, where any other scheme (javascript:, data:) would run or show
// whatever it carries. Refusals name the key at fault.
Outcome CheckOtlButtonLabel(const std::string& label, const std::string& key);
Outcome CheckOtlSection(const OtlLinkButtons& buttons);

// Whether `link` may stand behind a link button (see CheckOtlSection).
bool IsOtlButtonLink(std::string_view link);

}  // namespace corvatel
