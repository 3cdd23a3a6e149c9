/*
 * Loads, checks and stores the settings of the three protocol sections of the one-time-link page,
 * one file per section. The file handling sits in shared templates, and each section's methods
 * only pass themselves and their own file constant to them. An edit runs the record's Check, then
 * SaveSection, which stops at a file that cannot be read, and then WriteSection. No live record is
 * kept and no lock is taken here: a caller's record is filled from disk by Read, and a saved
 * change shows at the next Read.
 */
#include "corvatel/otl/otl_sections.h"

#include <initializer_list>

#include "base/files.h"
#include "base/record_file.h"
#include "base/record_guard.h"
#include "base/record_io.h"
#include "base/record_reading.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"

namespace corvatel {

namespace {

// The label limit counts characters and the link limit counts bytes, so a label of 100 two-byte
// letters, 200 bytes long, still fits.
constexpr size_t kMaxLabel = 100;
constexpr size_t kMaxLink = 2048;

// The label and link keys of the six buttons, after the section's own keys.
template <class R>
void AddButtonFields(RecordFields<R>& fields) {
  using S = std::string R::*;
  // The explicit element type converts pointers to members of the shared button base into pointers
  // to members of R, which is what R's own field list takes. The order matters, because the
  // position gives the number in the key.
  const std::pair<S, S> members[] = {
      {&R::Button1Label, &R::Button1tLink}, {&R::Button2Label, &R::Button2tLink},
      {&R::Button3Label, &R::Button3tLink}, {&R::Button4Label, &R::Button4tLink},
      {&R::Button5Label, &R::Button5tLink}, {&R::Button6Label, &R::Button6tLink},
  };
  int n = 1;
  for (const auto& [label, link] : members) {
    // The first pair gives "button1_label" and "button1_link", the last "button6_label" and
    // "button6_link". CheckOtlSection builds the same names, so a refusal points at the key the
    // value is stored under.
    const std::string slot = "button" + std::to_string(n++);
    fields.push_back(Field<R, std::string>(slot + "_label", label));
    fields.push_back(Field<R, std::string>(slot + "_link", link));
  }
}

struct SectionFile {
  const char* relative;       // under the data directory
  const char* read_failure;   // the ERROR line when it cannot be opened
};

constexpr SectionFile kWireGuardFile{"otl/WireGuard.config", "Error reading OTL WireGuard settings configuration file"};
constexpr SectionFile kIKEv2File{"otl/IKEv2.config", "Error reading OTL IKEv2 settings configuration file"};
constexpr SectionFile kOpenVPNFile{"otl/OpenVPN.config", "Error reading OTL OpenVPN settings configuration file"};

// The parts are joined with no separator added, so DataDir has to end in a slash.
std::string PathOf(const SectionFile& file) { return Config.DataDir + file.relative; }

template <class R>
Result<void> WriteSection(const R& record, const SectionFile& file) {
  // The detailed reason for a failure goes to the log here, since SaveSection answers its caller
  // with one general message only.
  auto written = WriteRecordFileOverReadable(PathOf(file), record, kModePublic);
  if (!written) LogERROR(std::string("OTL section settings not written: ") + written.error().message);
  return written;
}

// A file that cannot be read leaves the record as it was (a fresh one hides
// the section) and is kept: SaveSection refuses to write over it.
template <class R>
bool ReadSection(R& record, const SectionFile& file) {
  const RecordFileRead read = ReadRecordFileChecked(PathOf(file), record);
  // A missing file counts as a successful read. The defaults are put in the record but not
  // written, so the file stays missing until something saves the section.
  if (read.Absent()) {
    record.SetDefault();
    return true;
  }
  if (read.Unreadable()) {
    LogERROR(file.read_failure);
    LogERROR(read.problem + ": the section is kept as the file holds it");
    return false;
  }
  return true;
}

// Written, a conflict naming the file when it cannot be read (nothing is
// held in memory, so the file as it stands decides), or could not save.
template <class R>
Outcome SaveSection(const R& record, const SectionFile& file) {
  // Asked before the write so that the caller gets a conflict naming the file rather than the
  // general could-not-save answer. R is spelled out because the path alone does not tell which
  // record shape to test the file against.
  if (auto problem = UnreadableRecordProblem<R>(PathOf(file))) return KeptUnreadable(*problem);
  if (!WriteSection(record, file)) return Outcome::CouldNotSave(kOtlSectionNotSaved);
  return Outcome::Done();
}

// The caller's record is overwritten before the save, so after a failed save it holds the defaults
// while the file does not. Check is not run on this path.
template <class R>
Outcome CommitSection(R& record, const SectionFile& file) {
  record.SetDefault();
  return SaveSection(record, file);
}

// The labels of the section's own buttons, then its link buttons.
Outcome CheckSection(const OtlLinkButtons& record,
                     std::initializer_list<std::pair<const std::string*, const char*>> labels) {
  // The first failure ends the check, so a section's own labels are reported before a fault in its
  // link buttons. The list holds pointers, which avoids copying the labels; they must outlive the
  // call.
  for (const auto& [label, key] : labels) {
    if (Outcome checked = CheckOtlButtonLabel(*label, key); !checked.IsDone()) return checked;
  }
  return CheckOtlSection(record);
}

// The checks, then the write.
template <class R>
Outcome EditSection(const R& record, const SectionFile& file) {
  // A refused record never reaches the disk. The record is const, so an accepted one is stored
  // exactly as given, with nothing corrected on the way.
  if (Outcome checked = record.Check(); !checked.IsDone()) return checked;
  return SaveSection(record, file);
}

void SetButton(std::string& label, std::string& link, const char* default_label, const char* default_link) {
  label = default_label;
  link = default_link;
}

}  // namespace

// Keep this order the same as in AddButtonFields: CheckOtlSection numbers the slots by position,
// and a swapped pair would be refused under another button's key.
std::array<OtlLinkButtons::Slot, 6> OtlLinkButtons::Slots() const {
  return {{{Button1Label, Button1tLink},
           {Button2Label, Button2tLink},
           {Button3Label, Button3tLink},
           {Button4Label, Button4tLink},
           {Button5Label, Button5tLink},
           {Button6Label, Button6tLink}}};
}

std::string OtlWireGuardConfFile() { return PathOf(kWireGuardFile); }
std::string OtlIKEv2ConfFile() { return PathOf(kIKEv2File); }
std::string OtlOpenVPNConfFile() { return PathOf(kOpenVPNFile); }

bool IsOtlButtonLink(std::string_view link) {
  // An empty link passes, so a section may use fewer than six buttons.
  if (link.empty()) return true;
  if (link.size() > kMaxLink || HasControlCharacter(link) || link.find(' ') != std::string_view::npos) return false;
  const std::string lower = AsciiLower(link.substr(0, 8));
  return (lower.starts_with("http://") && link.size() > 7) || (lower.starts_with("https://") && link.size() > 8);
}

Outcome CheckOtlButtonLabel(const std::string& label, const std::string& key) {
  if (CharacterCount(label) > kMaxLabel || HasControlCharacter(label)) {
    return Outcome::Refused("Invalid " + key + " (at most 100 characters)", key);
  }
  return Outcome::Done();
}

// Within a slot the label is checked before the link, and the first fault is the one returned: a
// bad link in the third slot is refused under "button3_link". Label and link are judged
// separately, so one may be empty while the other is set.
Outcome CheckOtlSection(const OtlLinkButtons& buttons) {
  int n = 1;
  for (const auto& slot : buttons.Slots()) {
    const std::string prefix = "button" + std::to_string(n++);
    if (Outcome checked = CheckOtlButtonLabel(slot.label, prefix + "_label"); !checked.IsDone()) return checked;
    if (!IsOtlButtonLink(slot.link)) {
      return Outcome::Refused("Invalid " + prefix + "_link (an http:// or https:// address)", prefix + "_link");
    }
  }
  return Outcome::Done();
}

// --- WireGuard ---

const RecordFields<OtlWireGuardConf>& OtlWireGuardConf::Fields() {
  // Built once, on the first call, which C++ makes thread-safe for a local static; the returned
  // reference stays valid afterwards. The section's 4 own fields come first, then the 12 button
  // fields, 16 in all.
  static const RecordFields<OtlWireGuardConf> fields = [] {
    RecordFields<OtlWireGuardConf> built = {
        Field("enable", &OtlWireGuardConf::Enable),
        Field("enable_config_qr", &OtlWireGuardConf::EnableConfigQR),
        Field("enable_config_text", &OtlWireGuardConf::EnableConfigText),
        Field("download_config_button_label", &OtlWireGuardConf::DownloadConfigButtonLabel),
    };
    AddButtonFields(built);
    return built;
  }();
  return fields;
}

void OtlWireGuardConf::SetDefault() {
  Enable = true;
  // FillWireGuard has the QR code made only when this is on, while it gathers the config text
  // whatever EnableConfigText says.
  EnableConfigQR = true;
  EnableConfigText = true;
  DownloadConfigButtonLabel = "Dowload config file";
  SetButton(Button1Label, Button1tLink, "Download client Android",
            "https://play.google.com/store/apps/details?id=com.wireguard.android");
  SetButton(Button2Label, Button2tLink, "Download client iOS", "https://apps.apple.com/app/wireguard/id1441195209");
  SetButton(Button3Label, Button3tLink, "Download client Windows",
            "https://download.wireguard.com/windows-client/wireguard-installer.exe");
  SetButton(Button4Label, Button4tLink, "Download client macOS", "https://apps.apple.com/app/wireguard/id1451685025");
  SetButton(Button5Label, Button5tLink, "Official clients WireGuard", "https://www.wireguard.com/install/");
}

// OpenOtlPage calls this on a fresh record for each view and ignores the result, so what a failed
// read leaves in the record decides whether the section shows.
bool OtlWireGuardConf::Read() { return ReadSection(*this, kWireGuardFile); }
// Goes straight to the file without Check, unlike Edit.
Result<void> OtlWireGuardConf::Write() const { return WriteSection(*this, kWireGuardFile); }
Outcome OtlWireGuardConf::CommitSetDefault() { return CommitSection(*this, kWireGuardFile); }
// The key is repeated by hand from Fields, so renaming it there means renaming it here too.
Outcome OtlWireGuardConf::Check() const {
  return CheckSection(*this, {{&DownloadConfigButtonLabel, "download_config_button_label"}});
}
Outcome OtlWireGuardConf::Edit() const { return EditSection(*this, kWireGuardFile); }

// --- IKEv2 ---

const RecordFields<OtlIKEv2Conf>& OtlIKEv2Conf::Fields() {
  static const RecordFields<OtlIKEv2Conf> fields = [] {
    RecordFields<OtlIKEv2Conf> built = {
        Field("enable", &OtlIKEv2Conf::Enable),
        Field("download_certificate_button_label", &OtlIKEv2Conf::DownloadCertificateButtonLabel),
        Field("download_profile_button_label", &OtlIKEv2Conf::DownloadProfileButtonLabel),
    };
    AddButtonFields(built);
    return built;
  }();
  return fields;
}

void OtlIKEv2Conf::SetDefault() {
  Enable = true;
  DownloadCertificateButtonLabel = "Dowload Certificate CA";
  DownloadProfileButtonLabel = "Dowload Profile";
  SetButton(Button1Label, Button1tLink, "Download client Android",
            "https://play.google.com/store/apps/details?id=org.strongswan.android");
  SetButton(Button2Label, Button2tLink, "Download client Debian/Ubuntu", "https://download.strongswan.org/NetworkManager/");
  SetButton(Button3Label, Button3tLink, "Official clients strongSwan", "https://download.strongswan.org/");
}

bool OtlIKEv2Conf::Read() { return ReadSection(*this, kIKEv2File); }
Result<void> OtlIKEv2Conf::Write() const { return WriteSection(*this, kIKEv2File); }
Outcome OtlIKEv2Conf::CommitSetDefault() { return CommitSection(*this, kIKEv2File); }
// The certificate label comes first, so when both labels are bad only that one is reported.
Outcome OtlIKEv2Conf::Check() const {
  return CheckSection(*this, {{&DownloadCertificateButtonLabel, "download_certificate_button_label"},
                              {&DownloadProfileButtonLabel, "download_profile_button_label"}});
}
Outcome OtlIKEv2Conf::Edit() const { return EditSection(*this, kIKEv2File); }

// --- OpenVPN ---

const RecordFields<OtlOpenVPNConf>& OtlOpenVPNConf::Fields() {
  // Here 2 own fields and the 12 button fields make 14.
  static const RecordFields<OtlOpenVPNConf> fields = [] {
    RecordFields<OtlOpenVPNConf> built = {
        Field("enable", &OtlOpenVPNConf::Enable),
        Field("download_config_button_label", &OtlOpenVPNConf::DownloadConfigButtonLabel),
    };
    AddButtonFields(built);
    return built;
  }();
  return fields;
}

void OtlOpenVPNConf::SetDefault() {
  Enable = true;
  DownloadConfigButtonLabel = "Download OpenVPN config";
  SetButton(Button1Label, Button1tLink, "Download client Android",
            "https://play.google.com/store/apps/details?id=net.openvpn.openvpn");
  SetButton(Button2Label, Button2tLink, "Download client iOS", "https://apps.apple.com/app/openvpn-connect/id590379981");
  SetButton(Button3Label, Button3tLink, "Download client Windows", "https://openvpn.net/community-downloads/");
  // The same address as the Windows button; the checks do not ask for links to differ.
  SetButton(Button4Label, Button4tLink, "Download client macOS", "https://openvpn.net/community-downloads/");
  SetButton(Button5Label, Button5tLink, "Official OpenVPN", "https://openvpn.net/");
}

bool OtlOpenVPNConf::Read() { return ReadSection(*this, kOpenVPNFile); }
Result<void> OtlOpenVPNConf::Write() const { return WriteSection(*this, kOpenVPNFile); }
Outcome OtlOpenVPNConf::CommitSetDefault() { return CommitSection(*this, kOpenVPNFile); }
Outcome OtlOpenVPNConf::Check() const {
  return CheckSection(*this, {{&DownloadConfigButtonLabel, "download_config_button_label"}});
}
Outcome OtlOpenVPNConf::Edit() const { return EditSection(*this, kOpenVPNFile); }

}  // namespace corvatel
