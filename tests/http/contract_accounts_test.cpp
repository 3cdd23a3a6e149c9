// The reference entries of the system, account, backup and integrity routes
// held against the running API: every operation called with a documented
// request, its answer checked against the documented status and schema.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/api_caller.h"
#include "http/contract.h"
#include "http/ftp_server.h"

namespace corvatel::testing {
namespace {

// Three scenarios drive the live API through api_, giving each call an operation name, a path, the
// expected status and, where needed, a JSON body. PrepareScenario seeds one group and two users
// first, so the tests start from known accounts. Within a test the order of calls carries the
// state: a record is created, created again to provoke a refusal, read, changed, deleted and
// deleted once more. Tests that start background work or a reload wait for it before the next
// step. A closing check per test names the reference sections whose operations it must have
// covered.
class AccountsContractTest : public ContractTest {
 protected:
  // The group comes first because both users name it. clerk owns the token made in the accounts
  // test, while newbie is the only user who must change the password, and so the only one whose
  // token fits the successful change_password call.
  void PrepareScenario() override {
    AddGroup("auditors", {"network:read"}, "Read networks");
    AddUser({.username = "clerk", .groups = {"auditors"}});
    AddUser({.username = "newbie", .groups = {"auditors"}, .force_password_change = true});
    newbie_ = AddToken("newbie");
  }

  // Waits (up to 20 s) until no integrity run is going on.
  void WaitForIntegrityIdle() {
    // 200 rounds with a 100 ms sleep give the 20 s, plus the time of the calls themselves. An
    // answer without "running" counts as idle. Running out of rounds reports nothing here; the
    // caller simply goes on. These polls are also the only calls of integrityStatus, so they count
    // towards its coverage.
    for (int i = 0; i < 200 && api_->Call("integrityStatus", "/integrity/status", 200).data().value("running", false);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Held back until the end of the accounts test, where it replaces the caller's usual token.
  std::string newbie_;
};

TEST_F(AccountsContractTest, SystemAndIntegrityAnswerAsDocumented) {
  ContractCaller& api = *api_;
  api.Call("systemStatus", "/system/status", 200);
  api.Call("systemInfo", "/system/info", 200);
  api.Call("systemConfig", "/system/config", 200);
  api.Call("systemConfigEdit", "/system/config", 200, Json{{"panel_title", "Edge"}});
  // A line break inside the domain has to be refused, while the valid edit above it is accepted.
  api.Call("systemConfigEdit", "/system/config", 400, Json{{"vpn_domain", "a\nb"}});
  api.Call("systemConfigDefault", "/system/config/default", 200);
  api.Call("systemEnvironment", "/system/environment", 200);
  api.Call("systemReload", "/system/reload", 200);
  // The reload is answered before the service is necessarily ready again, so later calls wait for
  // an OK status.
  WaitForStatusOK(token_);

  // The reload runs an audit of its own.
  WaitForIntegrityIdle();
  // These two calls must stay next to each other. The first starts a run from an idle state, and
  // the second expects 409 because that run is still going on. Without the wait above, the
  // reload's own audit could turn the first answer into 409 as well.
  api.Call("integrityAudit", "/integrity/audit", 200, Json::object());
  api.Call("integrityAudit", "/integrity/audit", 409, Json::object());
  WaitForIntegrityIdle();
  api.Call("integrityLog", "/integrity/log?from=0", 200);
  // Read after the run has ended, so the stream can finish with its closing event instead of
  // staying open. The raw body is printed if that event is absent.
  const ApiAnswer stream = api.Call("integrityLogStream", "/integrity/log/stream", 200);
  EXPECT_NE(stream.raw.find("event: done"), std::string::npos) << stream.raw;
  // The fix is a run too: it needs the idle state reached above, and the wait after it keeps the
  // test from ending in the middle of it.
  api.Call("integrityFix", "/integrity/fix", 200, Json::object());
  WaitForIntegrityIdle();
  api.ExpectEveryOperationCalled({"System", "Integrity Check"}, {});
}

TEST_F(AccountsContractTest, AccountsAnswerAsDocumented) {
  ContractCaller& api = *api_;
  api.Call("listApiTokens", "/api_tokens", 200);
  // Empty ip and expires_at strings are accepted. The next call repeats the user and token name
  // without them and is refused.
  api.Call("createApiToken", "/api_tokens", 200, Json{{"username", "clerk"}, {"name", "backup"}, {"ip", ""},
                                                      {"expires_at", ""}});
  api.Call("createApiToken", "/api_tokens", 400, Json{{"username", "clerk"}, {"name", "backup"}});
  api.Call("listApiTokensByUser", "/api_tokens/clerk", 200);
  api.Call("deleteApiToken", "/api_tokens/clerk/backup", 200);
  // Deleting a token that is already gone answers 400, not 404.
  api.Call("deleteApiToken", "/api_tokens/clerk/backup", 400);

  api.Call("listPermissionGroups", "/permission_groups", 200);
  api.Call("getPermissionRegistry", "/permission_registry", 200);
  api.Call("createPermissionGroup", "/permission_groups", 200,
           Json{{"name", "keepers"}, {"description", "Keepers"}, {"permissions", {"network:read"}}});
  api.Call("createPermissionGroup", "/permission_groups", 400, Json{{"name", "keepers"}, {"permissions", Json::array()}});
  api.Call("getPermissionGroup", "/permission_groups/keepers", 200);
  api.Call("getPermissionGroup", "/permission_groups/nobody", 404);
  // Replaces the one permission given at creation with two, so the update changes both fields of
  // the group.
  api.Call("updatePermissionGroup", "/permission_groups/keepers", 200,
           Json{{"description", "Keepers of networks"}, {"permissions", {"network:read", "client:read"}}});
  // An unknown group gives 400 on update but 404 on reading; the two statuses are not
  // interchangeable here.
  api.Call("updatePermissionGroup", "/permission_groups/nobody", 400, Json{{"description", "x"}});
  // The admin group is not made by this test, and its deletion is expected to be refused.
  api.Call("deletePermissionGroup", "/permission_groups/admin", 400);
  api.Call("deletePermissionGroup", "/permission_groups/keepers", 200);

  api.Call("listSystemUsers", "/system_users", 200);
  api.Call("createSystemUser", "/system_users", 200,
           Json{{"username", "helper"}, {"password", "secret-one"}, {"email", "helper@example.com"},
                {"groups", {"auditors"}}});
  api.Call("createSystemUser", "/system_users", 400, Json{{"username", "helper"}, {"password", "secret-one"}});
  api.Call("getSystemUser", "/system_users/helper", 200);
  api.Call("getSystemUser", "/system_users/nobody", 404);
  // An update may carry an empty password alongside other changes, and is still accepted.
  api.Call("updateSystemUser", "/system_users/helper", 200,
           Json{{"password", ""}, {"email", "h@example.com"}, {"groups", {"auditors"}}});
  api.Call("updateSystemUser", "/system_users/nobody", 404, Json{{"email", "h@example.com"}});
  api.Call("deleteSystemUser", "/system_users/helper", 200);
  // A missing user gives 400 on deletion, whereas reading or updating one gives 404.
  api.Call("deleteSystemUser", "/system_users/helper", 400);
  api.Call("systemUsersSetTheme", "/system_users/theme", 200, Json{{"theme", "dark"}});

  api.Call("getProfile", "/profile", 200);
  api.Call("updateProfile", "/profile", 200, Json{{"password", ""}, {"email", "chief@example.com"}});
  api.Call("updateProfile", "/profile", 400, Json{{"email", ""}});
  api.Call("getProfilePermissions", "/profile/permissions", 200);
  api.Call("createProfileToken", "/profile/tokens", 200, Json{{"name", "script"}});
  api.Call("createProfileToken", "/profile/tokens", 400, Json{{"name", "bad name"}});
  api.Call("listProfileTokens", "/profile/tokens", 200);
  api.Call("deleteProfileToken", "/profile/tokens/script", 200);
  api.Call("deleteProfileToken", "/profile/tokens/script", 400);
  // The same body is sent twice with different tokens. The usual user has no forced change pending
  // and gets 400; newbie does and gets 200. The swap stays in force for the rest of the test, so
  // this pair comes last.
  api.Call("forceChangePassword", "/change_password", 400, Json{{"password", "n3w-secret"}});
  api.UseToken(newbie_);
  api.Call("forceChangePassword", "/change_password", 200, Json{{"password", "n3w-secret"}});
  api.ExpectEveryOperationCalled({"API Tokens", "Permission Groups", "System Users", "Profile"}, {});
}

TEST_F(AccountsContractTest, BackupsAnswerAsDocumented) {
  ContractCaller& api = *api_;
  api.Call("backupsConfig", "/backups/config", 200);
  api.Call("backupsConfigEdit", "/backups/config", 200, Json{{"number_backups", 5}, {"every_day", false}});
  // 24 is one past the last hour of a day, 23, and so tests the upper bound.
  api.Call("backupsConfigEdit", "/backups/config", 400, Json{{"every_day_hour", 24}});
  const ApiAnswer made = api.Call("backupsCreate", "/backups", 200, Json{{"statistics", false}});
  api.Call("backupsList", "/backups", 200);
  std::string name;
  // Json::value throws on anything but an object, so the type is checked first; a failed creation
  // then leaves the name empty instead of aborting the test with an exception.
  if (made.data().is_object()) name = made.data().value("backup_name", "");
  // A plain call fetches the archive, because its raw bytes are needed for the upload below. The
  // contract call after it checks the same route.
  const ApiAnswer archive = CallApi("GET", "/backups/" + name, token_);
  api.Call("backupsDownload", "/backups/" + name, 200);
  api.Call("backupsDownload", "/backups/missing.zip", 404);
  // The body is built by hand: each part opens with two dashes and the boundary, the last line
  // adds two more dashes, and lines end in CRLF. The boundary must match the one in the content
  // type passed to CallRaw. std::string keeps zero bytes, so the zip content survives the joining.
  const std::string multipart = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up.zip\"\r\n"
                                "Content-Type: application/zip\r\n\r\n" +
                                archive.raw + "\r\n--b0undary--\r\n";
  api.CallRaw("backupsUpload", "/backups/upload", 200, multipart, "multipart/form-data; boundary=b0undary");
  api.Call("backupsRestore", "/backups/restore", 400, Json{{"backup_name", "missing.zip"}});
  // Needs the backup made above, so it must precede the deletion. The service is given time to
  // come back before the next call.
  api.Call("backupsRestore", "/backups/restore", 200, Json{{"backup_name", name}});
  WaitForStatusOK(token_);
  // No FTP target has been configured yet, hence 400. The same call succeeds further down once the
  // local server is set.
  api.Call("backupsTestFtp", "/backups/test_ftp", 400);
  api.Call("backupsDelete", "/backups/" + name, 200);
  api.Call("backupsDelete", "/backups/" + name, 400);

  // The server lives until the end of the test. Its port must equal ftp_server_port below, and the
  // assertion stops the test early if it did not start.
  const FtpServer ftp(2121);
  ASSERT_TRUE(ftp.started());
  api.Call("backupsConfigEdit", "/backups/config", 200,
           Json{{"backup_to_ftp", true}, {"ftp_server", "127.0.0.1"}, {"ftp_server_port", 2121},
                {"ftp_user", "anonymous"}, {"ftp_password", "any"}, {"ftp_path", "upload"}});
  api.Call("backupsTestFtp", "/backups/test_ftp", 200);
  api.ExpectEveryOperationCalled({"Backups"}, {});
}

}  // namespace
}  // namespace corvatel::testing
