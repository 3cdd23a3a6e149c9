/*
 * Checks, stores and puts into effect a record of strongSwan options, kept both in a file and as a
 * live copy. An edit passes Check, is written to the file, goes live and is then handed to
 * IKEv2Conf.Commit; a load takes the file's values, or falls back to earlier ones or the defaults
 * when they do not pass. update_mu_ keeps file and live record in step and is released before each
 * commit. A file that could not be read blocks edits and resets, so that its contents are not
 * replaced.
 */
#include "corvatel/ikev2/ikev2_advanced.h"

#include <functional>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "base/record_guard.h"
#include "base/record_reading.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/ikev2/ikev2_conf.h"
#include "corvatel/networks/vpn_options.h"

namespace corvatel {

LiveIkev2AdvancedSettings IKEv2AdvancedSettings;

namespace {

using S = Ikev2AdvancedSettings;

constexpr const char* kSettings = "advanced settings";

// The largest signed 32-bit number. It also bounds Keyingtries and Rekeyfuzz, which are not
// seconds.
constexpr int64_t kMaxSeconds = 2147483647;

// A rule for a field that takes one of a few words. The initializer_list does not own its words:
// their array lives until the end of the expression that wrote it, or as long as the named list it
// was copied from, so a rule must not be stored beyond that.
struct WordRule {
  std::string S::*field;
  std::initializer_list<std::string_view> allowed;
  const char* message;
};

// A rule with inclusive bounds: for a debug level -1 and 4 pass, 5 does not. Just kDebugRules
// fills in key, the field name reported with a refusal; for the remaining fields the table in
// Check carries the names.
struct RangeRule {
  int64_t S::*field;
  int64_t low;
  int64_t high;
  const char* message;
  const char* key = "";
};

// The debug levels come first in field order; the other rules follow in
// field order too, interleaved by CheckInOrder.
const RangeRule kDebugRules[] = {
    {&S::CharondebugDmn, -1, 4, "Incorrect value Charondebug dmn (should be -1 to 4)", "charondebug_dmn"},
    {&S::CharondebugMgr, -1, 4, "Incorrect value Charondebug mgr (should be -1 to 4)", "charondebug_mgr"},
    {&S::CharondebugIke, -1, 4, "Incorrect value Charondebug ike (should be -1 to 4)", "charondebug_ike"},
    {&S::CharondebugChd, -1, 4, "Incorrect value Charondebug chd (should be -1 to 4)", "charondebug_chd"},
    {&S::CharondebugJob, -1, 4, "Incorrect value Charondebug job (should be -1 to 4)", "charondebug_job"},
    {&S::CharondebugCfg, -1, 4, "Incorrect value Charondebug cfg (should be -1 to 4)", "charondebug_cfg"},
    {&S::CharondebugKnl, -1, 4, "Incorrect value Charondebug knl (should be -1 to 4)", "charondebug_knl"},
    {&S::CharondebugNet, -1, 4, "Incorrect value Charondebug net (should be -1 to 4)", "charondebug_net"},
    {&S::CharondebugAsn, -1, 4, "Incorrect value Charondebug asn (should be -1 to 4)", "charondebug_asn"},
    {&S::CharondebugEnc, -1, 4, "Incorrect value Charondebug enc (should be -1 to 4)", "charondebug_enc"},
    {&S::CharondebugLib, -1, 4, "Incorrect value Charondebug lib (should be -1 to 4)", "charondebug_lib"},
    {&S::CharondebugEsp, -1, 4, "Incorrect value Charondebug esp (should be -1 to 4)", "charondebug_esp"},
    {&S::CharondebugTls, -1, 4, "Incorrect value Charondebug tls (should be -1 to 4)", "charondebug_tls"},
    {&S::CharondebugTnc, -1, 4, "Incorrect value Charondebug tnc (should be -1 to 4)", "charondebug_tnc"},
    {&S::CharondebugImc, -1, 4, "Incorrect value Charondebug imc (should be -1 to 4)", "charondebug_imc"},
    {&S::CharondebugImv, -1, 4, "Incorrect value Charondebug imv (should be -1 to 4)", "charondebug_imv"},
    {&S::CharondebugPts, -1, 4, "Incorrect value Charondebug pts (should be -1 to 4)", "charondebug_pts"},
};

// Empty means accepted, otherwise the text for the user. The comparison is exact, so Yes or a
// trailing blank is refused where yes is allowed.
std::string CheckWord(const S& s, const WordRule& rule) {
  for (std::string_view allowed : rule.allowed) {
    if (s.*rule.field == allowed) return "";
  }
  return rule.message;
}

std::string CheckRange(const S& s, const RangeRule& rule) {
  int64_t value = s.*rule.field;
  return value >= rule.low && value <= rule.high ? "" : rule.message;
}

// Lets a rule be written in place with its own word list. Check passes the result straight to
// CheckWord, while that list still exists.
WordRule Word(std::string S::*field, std::initializer_list<std::string_view> allowed,
              const char* message) {
  return {field, allowed, message};
}

}  // namespace

// Joined as text, so DataDir has to end with a slash.
std::filesystem::path Ikev2AdvancedSettingsFile() {
  return Config.DataDir + "ikev2/IKEv2AdvancedSettings.conf";
}

// Ties the names in the file to the members. The same names stand as keys in kDebugRules and
// Check, so a refusal points at its field; a new setting needs its line here, a default and a
// check.
const RecordFields<S>& S::Fields() {
  static const RecordFields<S> fields = {
      Field("charondebug_dmn", &S::CharondebugDmn),
      Field("charondebug_mgr", &S::CharondebugMgr),
      Field("charondebug_ike", &S::CharondebugIke),
      Field("charondebug_chd", &S::CharondebugChd),
      Field("charondebug_job", &S::CharondebugJob),
      Field("charondebug_cfg", &S::CharondebugCfg),
      Field("charondebug_knl", &S::CharondebugKnl),
      Field("charondebug_net", &S::CharondebugNet),
      Field("charondebug_asn", &S::CharondebugAsn),
      Field("charondebug_enc", &S::CharondebugEnc),
      Field("charondebug_lib", &S::CharondebugLib),
      Field("charondebug_esp", &S::CharondebugEsp),
      Field("charondebug_tls", &S::CharondebugTls),
      Field("charondebug_tnc", &S::CharondebugTnc),
      Field("charondebug_imc", &S::CharondebugImc),
      Field("charondebug_imv", &S::CharondebugImv),
      Field("charondebug_pts", &S::CharondebugPts),
      Field("uniqueids", &S::Uniqueids),
      Field("strictcrlpolicy", &S::Strictcrlpolicy),
      Field("authby", &S::Authby),
      Field("closeaction", &S::Closeaction),
      Field("compress", &S::Compress),
      Field("dpdaction", &S::Dpdaction),
      Field("dpddelay", &S::Dpddelay),
      Field("dpdtimeout", &S::Dpdtimeout),
      Field("inactivity", &S::Inactivity),
      Field("esp", &S::Esp),
      Field("forceencaps", &S::Forceencaps),
      Field("fragmentation", &S::Fragmentation),
      Field("ike", &S::Ike),
      Field("ikelifetime", &S::Ikelifetime),
      Field("installpolicy", &S::Installpolicy),
      Field("keyingtries", &S::Keyingtries),
      Field("lifetime", &S::Lifetime),
      Field("margintime", &S::Margintime),
      Field("mobike", &S::Mobike),
      Field("modeconfig", &S::Modeconfig),
      Field("reauth", &S::Reauth),
      Field("rekey", &S::Rekey),
      Field("rekeyfuzz", &S::Rekeyfuzz),
      Field("type", &S::Type),
  };
  return fields;
}

// The result must pass Check, since Read relies on it when neither the file nor the live record
// does. The debug levels are not listed below: they take the values of a new record, and so does
// File.
void S::SetDefault() {
  *this = S{};
  Uniqueids = "no";
  Strictcrlpolicy = "no";
  Authby = "pubkey";
  Closeaction = "none";
  Compress = "no";
  Dpdaction = "clear";
  Dpddelay = 300;
  Dpdtimeout = 150;
  Inactivity = 86400;
  // The closing exclamation mark holds strongSwan to this list; without it the daemon adds its
  // default proposals. The same goes for Ike below.
  Esp = "aes256-sha256,chacha20poly1305-sha512,aes256-sha1,aes256gcm16-ecp384,3des-sha1!";
  Forceencaps = "yes";
  Fragmentation = "yes";
  Ike = "aes256-sha1-modp1024,aes128-sha1-modp1024,chacha20poly1305-sha512-curve25519-prfsha512,"
        "aes256gcm16-sha384-prfsha384-ecp384,3des-sha1-modp1024!";
  Ikelifetime = 86400;
  Installpolicy = "yes";
  Keyingtries = 5;
  // Lifetime, Margintime and Rekeyfuzz belong together: with rekeying on, strongSwan begins 600
  // seconds before the end, plus up to 100 percent of that at random, so between 2400 and 3000
  // seconds into the 3600.
  Lifetime = 3600;
  Margintime = 600;
  Mobike = "yes";
  Modeconfig = "pull";
  Reauth = "yes";
  Rekey = "no";
  Rekeyfuzz = 100;
  Type = "tunnel";
}

// Stops at the first rule that fails, so the user gets one message and the name of its field. The
// debug levels are tried first, then the table in its written order.
Outcome S::Check() const {
  for (const RangeRule& rule : kDebugRules) {
    if (std::string message = CheckRange(*this, rule); !message.empty()) return Outcome::Refused(message, rule.key);
  }
  // Named lists, because several rules share them; the lambdas refer to them, and both outlive the
  // loop that runs the checks.
  const auto yes_no = {std::string_view("yes"), std::string_view("no")};
  const auto actions = {std::string_view("none"), std::string_view("clear"), std::string_view("hold"),
                        std::string_view("restart")};
  // One entry per remaining field, in field order.
  const std::pair<const char*, std::function<std::string()>> checks[] = {
      {"uniqueids", [&] { return CheckWord(*this, Word(&S::Uniqueids, {"yes", "no", "never", "replace", "keep"},
                                         "Incorrect value Uniqueids (should be yes|no|never|replace|keep)")); }},
      {"strictcrlpolicy", [&] { return CheckWord(*this, Word(&S::Strictcrlpolicy, {"yes", "no", "ifuri"},
                                         "Incorrect value Strictcrlpolicy (should be yes|no|ifuri)")); }},
      {"authby", [&] {
        return CheckWord(*this, Word(&S::Authby,
                                     {"pubkey", "rsasig", "ecdsasig", "psk", "secret", "xauthrsasig", "xauthpsk", "never"},
                                     "Incorrect value Authby (should be "
                                     "pubkey|rsasig|ecdsasig|psk|secret|xauthrsasig|xauthpsk|never)"));
      }},
      {"closeaction", [&] { return CheckWord(*this, {&S::Closeaction, actions, "Incorrect value Closeaction (should be none|clear|hold|restart)"}); }},
      {"compress", [&] { return CheckWord(*this, {&S::Compress, yes_no, "Incorrect value Compress (should be yes|no)"}); }},
      {"dpdaction", [&] { return CheckWord(*this, {&S::Dpdaction, actions, "Incorrect value Dpdaction (should be none|clear|hold|restart)"}); }},
      {"dpddelay", [&] { return IKEv2DpddelayProblem(Dpddelay); }},
      {"dpdtimeout", [&] { return IKEv2DpdtimeoutProblem(Dpdtimeout); }},
      {"inactivity", [&] { return CheckRange(*this, {&S::Inactivity, 1, kMaxSeconds, "Incorrect value Inactivity (should be 1 to 2147483647)"}); }},
      {"esp", [&] { return IKEv2EspProblem(Esp); }},
      {"forceencaps", [&] { return CheckWord(*this, {&S::Forceencaps, yes_no, "Incorrect value Forceencaps (should be yes|no)"}); }},
      {"fragmentation", [&] {
        return CheckWord(*this, Word(&S::Fragmentation, {"yes", "accept", "force", "no"},
                                     "Incorrect value Fragmentation (should be yes|accept|force|no)"));
      }},
      {"ike", [&] { return IKEv2IkeProblem(Ike); }},
      {"ikelifetime", [&] { return IKEv2IkelifetimeProblem(Ikelifetime); }},
      {"installpolicy", [&] { return CheckWord(*this, {&S::Installpolicy, yes_no, "Incorrect value Installpolicy (should be yes|no)"}); }},
      {"keyingtries", [&] { return CheckRange(*this, {&S::Keyingtries, 1, kMaxSeconds, "Incorrect value Keyingtries (should be 1 to 2147483647)"}); }},
      {"lifetime", [&] { return IKEv2LifetimeProblem(Lifetime); }},
      {"margintime", [&] { return CheckRange(*this, {&S::Margintime, 1, kMaxSeconds, "Incorrect value Margintime (should be 1 to 2147483647)"}); }},
      {"mobike", [&] { return CheckWord(*this, {&S::Mobike, yes_no, "Incorrect value Mobike (should be yes|no)"}); }},
      {"modeconfig", [&] {
        return CheckWord(*this, Word(&S::Modeconfig, {"push", "pull"}, "Incorrect value Modeconfig (should be  push|pull)"));
      }},
      {"reauth", [&] { return CheckWord(*this, {&S::Reauth, yes_no, "Incorrect value Reauth (should be yes|no)"}); }},
      {"rekey", [&] { return CheckWord(*this, {&S::Rekey, yes_no, "Incorrect value Rekey (should be yes|no)"}); }},
      {"rekeyfuzz", [&] { return CheckRange(*this, {&S::Rekeyfuzz, 0, kMaxSeconds, "Incorrect value Rekeyfuzz (should be 0 to 2147483647)"}); }},
      {"type", [&] {
        return CheckWord(*this, Word(&S::Type, {"tunnel", "transport", "transport_proxy", "passthrough", "drop"},
                                     "Incorrect value Type (should be  tunnel|transport|transport_proxy|passthrough|drop)"));
      }},
  };
  // The checks run here and not where the table is built, so those after the first failure are not
  // evaluated.
  for (const auto& [key, check] : checks) {
    if (std::string message = check(); !message.empty()) return Outcome::Refused(message, key);
  }
  return Outcome::Done();
}

// Takes no lock itself; both callers hold update_mu_ around this and the Set that follows.
Result<void> S::Write() const {
  return WriteRecordFileOverReadable(Ikev2AdvancedSettingsFile(), *this, kModePublic);
}

// Tells whether the file was read, not whether its values went live: a file that fails Check can
// still give true while earlier values or the defaults are in force.
bool LiveIkev2AdvancedSettings::Read() {
  // A unique_lock and not a lock_guard, because the callback below has to let go of it:
  // SetDefaultAndCommit locks update_mu_ itself.
  std::unique_lock update(update_mu_);
  S record = Get();
  const SettingsFileRead read = ReadSettingsFile(Ikev2AdvancedSettingsFile(), record, record.File, [&] {
    // Always done: a file it could not write is found missing below and
    // the defaults it made live stay.
    update.unlock();
    (void)SetDefaultAndCommit();
    update.lock();
    // Fetched again because the defaults have replaced the live record, and another thread may
    // have changed it while the lock was free.
    record = Get();
  });
  if (read.Unreadable()) {
    // Read as zeros or defaults, the settings would be rendered into
    // ipsec.conf at the next commit and written at the next edit.
    LogERROR(*record.File.unreadable + ": the IKEv2 advanced settings are not changed, and strongSwan keeps its files");
    // Made live for its File mark, which UnlessReadable looks at to refuse later edits and resets.
    Set(record);
    return false;
  }
  const bool opened = read.Read();
  // Keeps to values that pass Check: those live so far, or else the defaults. They are not
  // written, so the rejected file stays on disk unchanged.
  if (Outcome checked = record.Check(); !checked.IsDone()) {
    LogERROR("IKEv2 advanced settings in " + Ikev2AdvancedSettingsFile().string() + " not applied: " +
             checked.message());
    // At start the live record is still zeroed, which is no configuration
    // strongSwan could run from either.
    S kept = Get();
    if (!kept.Check().IsDone()) kept.SetDefault();
    // File tells of the read just made and not of the kept values, and SetDefault may have reset
    // it, so it is carried over.
    kept.File = record.File;
    Set(kept);
    return opened;
  }
  Set(record);
  return opened;
}

Outcome LiveIkev2AdvancedSettings::UnlessReadable() const {
  if (auto own = Get().File.unreadable) return KeptUnreadable(*own);
  return UnlessIkev2FilesReadable();
}

// A refusal or a failed write leaves the live record as it was. A failed commit undoes nothing:
// the file and the live record already hold the new values, and the answer says not applied.
Outcome LiveIkev2AdvancedSettings::Edit(S candidate) {
  if (Outcome kept = UnlessReadable(); !kept.IsDone()) return kept;
  if (Outcome checked = candidate.Check(); !checked.IsDone()) return checked;
  {
    std::lock_guard update(update_mu_);
    if (auto written = candidate.Write(); !written) return Ikev2NotSaved(kSettings, written.error());
    S stored = candidate;
    // Just written: a read that fails leaves the candidate, the same values.
    (void)ReadRecordFile(Ikev2AdvancedSettingsFile(), stored);
    Set(stored);
  }
  if (auto committed = IKEv2Conf.Commit(); !committed) return Ikev2NotApplied(kSettings, committed.error());
  return Outcome::Done();
}

// The reset with the check for unreadable files in front, which Read's callback does without.
Outcome LiveIkev2AdvancedSettings::CommitSetDefault() {
  if (Outcome kept = UnlessReadable(); !kept.IsDone()) return kept;
  return SetDefaultAndCommit();
}

Outcome LiveIkev2AdvancedSettings::SetDefaultAndCommit() {
  // The defaults go live also when their file cannot be written: the load
  // runs this for a missing file and needs a configuration strongSwan runs
  // from.
  Result<void> written;
  {
    std::lock_guard update(update_mu_);
    S record;
    record.SetDefault();
    written = record.Write();
    Set(record);
  }
  // Collects both results, so the commit runs even after a failed write and one answer reports
  // either failure.
  HostSteps steps;
  steps.Note(written);
  steps.Note(IKEv2Conf.Commit());
  if (!steps.ok()) return Ikev2NotApplied(kSettings, steps.Answer().error());
  return Outcome::Done();
}

}  // namespace corvatel
