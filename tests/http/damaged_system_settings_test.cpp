// The system settings and the backup settings, each a file of its own that
// a start reads as zeros unless told otherwise, with the real binary in the
// sandbox. A file that is there but cannot be read (cut in half, "{}", a
// value of the wrong type, zero bytes, a link to nothing, a folder in its
// place) after a start:
// - is kept byte for byte, and the log and the audit name it;
// - an edit that would write over it is answered 409 naming it;
// - the login lock-out is still in force (the stronger of the last values
//   and the defaults: 5 failures), and the daily archive still runs.
// The admin group grants every permission whatever an edit asks or a file
// holds. The recovery moves an unreadable admin group or admin user aside,
// writes them afresh and says so; a step it cannot take makes it say why
// and exit non-zero.
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "http/api_caller.h"
#include "http/damaged_records.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPassword[] = "right-password";

class DamagedSystemSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    AddGroup("admins", {"*"});
    AddUser({.username = "alice", .groups = {"admins"}});
    token_ = AddToken("alice");
    AddUser({.username = "carol", .groups = {"viewer"}, .password_hash = GetBcryptHash(kPassword)});
    StartPanel(panel_, token_);
  }

  void TearDown() override { panel_.reset(); }

  std::string Restart() { return RestartAndAudit(panel_, token_); }

  // The status of a console login of carol with `password`: 303 logged in,
  // 200 the form again (refused or locked out, told by `body`).
  HttpAnswer LogInCarol(const std::string& password) {
    return Fetch(kApiConsole, HttpRequest("POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                          std::string("username=carol&password=") + password + "&submit=submit"));
  }

  void DamageBothAndCheckWhatIsKept(const Damage& damage);

  std::string token_;
  std::optional<RunningPanel> panel_;
};

void DamagedSystemSettingsTest::DamageBothAndCheckWhatIsKept(const Damage& damage) {
  // Settings weaker than the defaults (ten failures) and a backup schedule
  // with an FTP copy: what a zeroed record would lose.
  ApiAnswer settings = Put("/system/config", token_, {{"max_login_attempts", 10}, {"login_lockout_time", 30}});
  ASSERT_EQ(settings.status, 200) << settings.raw;
  ApiAnswer backups = Put("/backups/config", token_,
                          {{"number_backups", 7}, {"every_day", true}, {"every_day_hour", 3}, {"backup_to_ftp", true},
                           {"ftp_server", "192.0.2.50"}, {"ftp_user", "store"}, {"ftp_password", "ftp-secret"}});
  ASSERT_EQ(backups.status, 200) << backups.raw;

  const struct {
    const char* file;
    std::function<ApiAnswer()> change;
  } stores[] = {
      {"system/system.conf", [this] { return Put("/system/config", token_, {{"max_login_attempts", 0}}); }},
      {"backups/config", [this] { return Put("/backups/config", token_, {{"number_backups", 1}}); }},
  };
  std::vector<std::string> damaged;
  for (const auto& store : stores) {
    damage(Data(store.file));
    damaged.push_back(EntryKindAndContent(Data(store.file)));
  }

  const std::string audit = Restart();
  for (size_t i = 0; i < std::size(stores); ++i) {
    SCOPED_TRACE(stores[i].file);
    EXPECT_EQ(EntryKindAndContent(Data(stores[i].file)), damaged[i]) << "after the start";
    EXPECT_THAT(audit, HasSubstr(Data(stores[i].file))) << "the audit names the file";
    bool logged = false;
    for (const std::string& line : PanelLogMessages()) {
      logged = logged || (line.starts_with("ERROR: " + Data(stores[i].file)) && line.find("kept") != std::string::npos);
    }
    EXPECT_TRUE(logged) << "an ERROR line names the file";
    ApiAnswer refused = stores[i].change();
    EXPECT_EQ(refused.status, 409) << refused.raw;
    EXPECT_THAT(refused.message(), HasSubstr(Data(stores[i].file)));
    EXPECT_EQ(EntryKindAndContent(Data(stores[i].file)), damaged[i]) << "after the change";
  }
  EXPECT_EQ(Put("/system/config/default", token_, Json::object()).status, 409);
  EXPECT_EQ(EntryKindAndContent(Data("system/system.conf")), damaged[0]) << "after the reset";

  // The schedule a first start has stands in: an archive every day.
  const Json held = Get("/backups/config", token_).data();
  EXPECT_EQ(held["every_day"], true) << held.dump();

  for (int i = 0; i < 5; ++i) {
    HttpAnswer refused = LogInCarol("guess" + std::to_string(i));
    ASSERT_THAT(refused.body, HasSubstr("Invalid username or password")) << i;
  }
  HttpAnswer locked = LogInCarol(kPassword);
  EXPECT_THAT(locked.body, HasSubstr("Too many failed attempts. Try again later."));
  EXPECT_FALSE(locked.Has("Set-Cookie")) << "the lock-out holds after five failures";
}

TEST_F(DamagedSystemSettingsTest, Truncated) { DamageBothAndCheckWhatIsKept(CutInHalf); }
TEST_F(DamagedSystemSettingsTest, EmptyObject) { DamageBothAndCheckWhatIsKept(EmptyObject); }
TEST_F(DamagedSystemSettingsTest, WrongType) { DamageBothAndCheckWhatIsKept(WrongType); }
TEST_F(DamagedSystemSettingsTest, ZeroBytes) { DamageBothAndCheckWhatIsKept(ZeroBytes); }
TEST_F(DamagedSystemSettingsTest, DanglingLink) { DamageBothAndCheckWhatIsKept(DanglingLink); }
TEST_F(DamagedSystemSettingsTest, Folder) { DamageBothAndCheckWhatIsKept(FileIsFolder); }

// --- The admin group ---

// No edit narrows it: every administrator would be refused everything, and
// nobody could put it back. Its description may change.
TEST_F(DamagedSystemSettingsTest, AnEditOfTheAdminGroupsPermissionsIsRefused) {
  const std::string before = *ReadWholeFile(Data("groups/admin"));
  for (const Json& permissions : {Json{"network:read"}, Json::array(), Json{"*", "network:read"}}) {
    ApiAnswer refused = Put("/permission_groups/admin", token_, {{"permissions", permissions}});
    EXPECT_EQ(refused.status, 400) << permissions.dump() << ": " << refused.raw;
    EXPECT_THAT(refused.raw, HasSubstr("permissions")) << permissions.dump();
    EXPECT_EQ(*ReadWholeFile(Data("groups/admin")), before);
  }
  ApiAnswer described = Put("/permission_groups/admin", token_, {{"description", "Everything"}, {"permissions", {"*"}}});
  EXPECT_EQ(described.status, 200) << described.raw;
  EXPECT_EQ(Get("/permission_groups/admin", token_).data()["description"], "Everything");
}

// A file that grants less (restored, or edited by hand) is read as "*" and
// named by the audit; it is not rewritten.
TEST_F(DamagedSystemSettingsTest, AStoredAdminGroupWithoutEverythingIsReadAsEverything) {
  AddUser({.username = "dora", .groups = {"admin"}});
  const std::string doras = AddToken("dora", "doras");
  const std::string narrowed = R"({"name":"admin","description":"x","permissions":["network:read"]})";
  std::ofstream(Data("groups/admin"), std::ios::trunc) << narrowed;
  const std::string audit = Restart();
  EXPECT_EQ(Get("/system/config", doras).status, 200);
  EXPECT_EQ(Get("/permission_groups", doras).status, 200);
  EXPECT_THAT(audit, HasSubstr(Data("groups/admin")));
  EXPECT_EQ(*ReadWholeFile(Data("groups/admin")), narrowed);
}

// A damaged admin group file is held as granting everything: its
// administrators keep their rights, its file is kept and named, and an
// edit of it is a conflict.
TEST_F(DamagedSystemSettingsTest, AnUnreadableAdminGroupIsReadAsEverything) {
  AddUser({.username = "dora", .groups = {"admin"}});
  const std::string doras = AddToken("dora", "doras");
  CutInHalf(Data("groups/admin"));
  const std::string damaged = *ReadWholeFile(Data("groups/admin"));
  const std::string audit = Restart();
  EXPECT_EQ(Get("/system/config", doras).status, 200);
  EXPECT_EQ(Get("/permission_groups", doras).status, 200);
  EXPECT_THAT(audit, HasSubstr(Data("groups/admin")));
  ApiAnswer edit = Put("/permission_groups/admin", token_, {{"description", "Everything"}, {"permissions", {"*"}}});
  EXPECT_EQ(edit.status, 409) << edit.raw;
  EXPECT_THAT(edit.message(), HasSubstr(Data("groups/admin")));
  EXPECT_EQ(*ReadWholeFile(Data("groups/admin")), damaged);
}

// --- The recovery, run as a real process with the panel stopped ---

constexpr char kRecoveryPassword[] = "Recovery-8271";

// The output of `corvatel -recover` and its exit status, on the last line.
std::string RunRecovery() {
  return Shell(std::string("CORVATEL_ADMIN_PASSWORD=") + kRecoveryPassword + " " + CORVATEL_BINARY +
               " -recover 2>&1; echo \"exit $?\"");
}

// The admin group and the admin user damaged alike: each is moved aside
// with its bytes, written afresh, and the admin logs in and is granted
// everything.
TEST_F(DamagedSystemSettingsTest, TheRecoveryMovesUnreadableAdminFilesAsideAndTheAdminLogsIn) {
  const std::vector<std::pair<const char*, Damage>> damages = {
      {"cut in half", CutInHalf},
      {"wrong type", WrongType},
      {"folder", FileIsFolder},
      {"link to nothing", DanglingLink},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    panel_.reset();
    for (const char* file : {"groups/admin", "users/admin"}) {
      fs::remove_all(Data(file));
      fs::remove_all(Data(file) + ".unreadable");
    }
    AddGroup("admin", {"*"});
    AddUser({.username = "admin", .groups = {"admin"}});
    const std::string admins = AddToken("admin", "admins");
    std::vector<std::string> kept;
    for (const char* file : {"groups/admin", "users/admin"}) {
      damage(Data(file));
      kept.push_back(EntryKindAndContent(Data(file)));
    }

    const std::string run = RunRecovery();
    EXPECT_THAT(run, HasSubstr("exit 0"));
    EXPECT_THAT(run, Not(HasSubstr("[ERROR]")));
    EXPECT_THAT(run, HasSubstr("moved aside to " + Data("groups/admin.unreadable")));
    EXPECT_THAT(run, HasSubstr("moved aside to " + Data("users/admin.unreadable")));
    EXPECT_THAT(run, HasSubstr("[OK] Admin group reset to full access (*)"));
    EXPECT_THAT(run, HasSubstr("[OK] Admin user created"));
    EXPECT_THAT(run, HasSubstr("Recovery complete"));
    EXPECT_EQ(EntryKindAndContent(Data("groups/admin.unreadable")), kept[0]);
    EXPECT_EQ(EntryKindAndContent(Data("users/admin.unreadable")), kept[1]);

    StartPanel(panel_, token_);
    EXPECT_THAT(LogIn("admin", kRecoveryPassword), HasSubstr("="));
    // The password change asked for first, then the admin's work.
    ApiAnswer changed = Put("/change_password", admins, {{"password", "Another-8271"}});
    EXPECT_EQ(changed.status, 200) << changed.raw;
    EXPECT_EQ(Get("/system_users", admins).status, 200);
    EXPECT_EQ(Get("/permission_groups/admin", admins).data()["permissions"], Json{"*"});
  }
}

// A step that fails is named with its reason, and the run ends non-zero
// without claiming what it did not do.
TEST_F(DamagedSystemSettingsTest, TheRecoveryThatCannotMendTheAdminGroupSaysWhyAndExitsNonZero) {
  panel_.reset();
  CutInHalf(Data("groups/admin"));
  const std::string damaged = *ReadWholeFile(Data("groups/admin"));
  const std::string groups = Data("groups");
  ASSERT_EQ(Shell("mount --bind " + groups + " " + groups + " && mount -o remount,ro,bind " + groups +
                  " && echo mounted"),
            "mounted\n");
  const std::string run = RunRecovery();
  Shell("umount " + groups);

  EXPECT_THAT(run, HasSubstr("exit 1"));
  EXPECT_THAT(run, HasSubstr("[ERROR] " + Data("groups/admin")));
  EXPECT_THAT(run, HasSubstr("could not be moved aside: Read-only file system"));
  EXPECT_THAT(run, Not(HasSubstr("[OK] Admin group reset")));
  EXPECT_THAT(run, Not(HasSubstr("Recovery complete")));
  EXPECT_THAT(run, HasSubstr("Recovery failed"));
  EXPECT_EQ(*ReadWholeFile(Data("groups/admin")), damaged);
}

}  // namespace
}  // namespace corvatel::testing
