// The strongSwan settings of every IKEv2 connection: the "config setup" and
// "conn %default" sections of /etc/ipsec.conf (ipsec_files.h renders them).
//
// Owns DataDir + "ikev2/IKEv2AdvancedSettings.conf" (mode 0644, no secret)
// and the live record `IKEv2AdvancedSettings`, shared by request handlers,
// the network apply task and the loader: readers take a copy, an edit
// validates a candidate and replaces the live record whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "base/settings_file.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

std::filesystem::path Ikev2AdvancedSettingsFile();

// Starts zeroed; a fresh host gets the defaults from Read.
struct Ikev2AdvancedSettings {
  int64_t CharondebugDmn = 0;
  int64_t CharondebugMgr = 0;
  int64_t CharondebugIke = 0;
  int64_t CharondebugChd = 0;
  int64_t CharondebugJob = 0;
  int64_t CharondebugCfg = 0;
  int64_t CharondebugKnl = 0;
  int64_t CharondebugNet = 0;
  int64_t CharondebugAsn = 0;
  int64_t CharondebugEnc = 0;
  int64_t CharondebugLib = 0;
  int64_t CharondebugEsp = 0;
  int64_t CharondebugTls = 0;
  int64_t CharondebugTnc = 0;
  int64_t CharondebugImc = 0;
  int64_t CharondebugImv = 0;
  int64_t CharondebugPts = 0;
  std::string Uniqueids;
  std::string Strictcrlpolicy;
  std::string Authby;
  std::string Closeaction;
  std::string Compress;
  std::string Dpdaction;
  int64_t Dpddelay = 0;
  int64_t Dpdtimeout = 0;
  int64_t Inactivity = 0;
  std::string Esp;
  std::string Forceencaps;
  std::string Fragmentation;
  std::string Ike;
  int64_t Ikelifetime = 0;
  std::string Installpolicy;
  int64_t Keyingtries = 0;
  int64_t Lifetime = 0;
  int64_t Margintime = 0;
  std::string Mobike;
  std::string Modeconfig;
  std::string Reauth;
  std::string Rekey;
  int64_t Rekeyfuzz = 0;
  std::string Type;
  // What is known of the file, never stored. While File.unreadable names
  // it, nothing is written over the file and strongSwan keeps the
  // configuration it runs from.
  SettingsFileState File;

  static const RecordFields<Ikev2AdvancedSettings>& Fields();

  void SetDefault();
  // Every field against its allowed values, in field order: done, or the
  // first failure refused with its field. `esp` and `ike` must be proposal
  // lists of algorithms strongSwan knows, on one line: each becomes a line
  // of ipsec.conf.
  Outcome Check() const;
  // Refused, naming the file, while the file there cannot be read.
  Result<void> Write() const;
};

class LiveIkev2AdvancedSettings : public LiveRecord<Ikev2AdvancedSettings> {
 public:
  // The defaults are written when the file is missing (and the IKEv2
  // service committed with them); then the file is decoded over the live
  // record. A file whose values fail Check is logged and not applied: every
  // value becomes a line of strongSwan's configuration. False when the file
  // is still missing or cannot be read as the settings (not JSON, not their
  // shape, a folder, a link to nothing): the live values are then kept and
  // File.unreadable says why.
  bool Read();
  // Check of the candidate; on success it is written, read back as the live
  // record and IKEv2Conf.Commit runs: done. Otherwise refused, and nothing
  // changes; a conflict naming the file while this file or the service's
  // cannot be read; not saved when the file could not be written (nothing
  // changes), or failed when the commit failed.
  Outcome Edit(Ikev2AdvancedSettings candidate);
  // Defaults, written, then IKEv2Conf.Commit: done, the same conflict as
  // Edit, or failed with the first step that failed (the defaults are live
  // either way).
  Outcome CommitSetDefault();

 private:
  // The conflict naming this file, else the service's, while either
  // cannot be read; done otherwise.
  Outcome UnlessReadable() const;
  Outcome SetDefaultAndCommit();
};

extern LiveIkev2AdvancedSettings IKEv2AdvancedSettings;

}  // namespace corvatel
