// The OpenVPN service's record (OpenVPN.conf, with the keys) and its
// settings (OpenVpnSettings.conf) found damaged at a start, with the real
// binary, easy-rsa and openvpn in the sandbox. Whatever the damage:
// - the running server is kept: the same process, the same server files,
//   and the PKI as it was (the record's keys are read from it);
// - the file is kept byte for byte, named in the log and in the audit;
// - every change that would write it, or restart the servers from values
//   that could not be read, answers 409 naming the file and leaves the file
//   and the server as they were.
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "http/api_caller.h"
#include "http/openvpn_fast_keys.h"
#include "http/damaged_records.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing::damaged_openvpn {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kNetwork[] = "ov";
constexpr char kClient[] = "c1";

std::string Data(const std::string& relative) { return std::string(kPanelDataDir) + relative; }

// What the host holds for the service: the server's process (by its pid
// file and the process it names), the files the server reads, and the PKI.
std::string ServedState() {
  return Shell("cat /var/run/openvpn-corvatel-ov.pid; pgrep -a openvpn | sort") +
         Shell("cd /etc/openvpn/corvatel && find . -path ./logs -prune -o -path ./status -prune -o -type f -print"
               " | sort | xargs md5sum") +
         Shell("cd " + Data("openvpn/pki") + " && find . -type f | sort | xargs md5sum");
}

bool LoggedAsError(const std::string& text) {
  for (const std::string& message : PanelLogMessages()) {
    if (message.starts_with("ERROR: ") && message.find(text) != std::string::npos) return true;
  }
  return false;
}

// A request the damage must refuse.
struct Change {
  const char* name;
  std::function<ApiAnswer(const std::string& token)> call;
};

// What changes the servers or writes either file: each commits the
// service, so each needs both files.
std::vector<Change> Commits() {
  return {
      {"settings edit", [](const std::string& t) { return Put("/openvpn/settings", t, {{"verb", 5}}); }},
      {"settings default", [](const std::string& t) { return Put("/openvpn/settings/default", t, Json::object()); }},
      {"service switch", [](const std::string& t) { return Put("/openvpn", t, {{"enabled", true}}); }},
      {"server certificate removal", [](const std::string& t) { return Delete("/openvpn/delete_server", t); }},
      {"CA removal", [](const std::string& t) { return Delete("/openvpn/delete_ca", t); }},
      {"network edit",
       [](const std::string& t) { return Put("/network/ov", t, {{"openvpn", {{"enabled", true}, {"mtu", 1400}}}}); }},
  };
}

// A file of the service, and what besides the commits it refuses.
struct ServiceFile {
  const char* name;
  std::string file;
  std::vector<Change> refused;
};

std::vector<ServiceFile> ServiceFiles() {
  return {
      {"settings",
       Data("openvpn/OpenVpnSettings.conf"),
       {{"profile", [](const std::string& t) { return Get("/openvpn/client_profile/c1", t); }}}},
      {"service record",
       Data("openvpn/OpenVPN.conf"),
       {{"DH parameters", [](const std::string& t) { return Put("/openvpn/generate_dh", t, Json::object()); }},
        {"TLS key", [](const std::string& t) { return Put("/openvpn/generate_ta", t, Json::object()); }}}},
  };
}

class DamagedOpenVpnSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFastOpenVpnKeys();
    token_ = StartOpenVpnPanel(panel_);
    ASSERT_NO_FATAL_FAILURE(AddServingNetworkWithClient(token_, kNetwork, kClient));
    ASSERT_TRUE(Shell("ip link show ovpn1194 2>/dev/null") != "") << *ReadWholeFile(kPanelLog);
  }

  void TearDown() override {
    panel_.reset();
    ClearVpnHostState();
  }

  // The panel stopped and started again; the audit that ends the load.
  std::string Restart() {
    panel_.reset();
    StartPanel(panel_, token_);
    return LastAuditEntries(token_);
  }

  // Each file of the service damaged in turn (the other one whole), each
  // followed by a start.
  void DamageEachFileAndCheckWhatIsKept(const Damage& damage);

  std::string token_;
  std::optional<RunningPanel> panel_;
};

void DamagedOpenVpnSettingsTest::DamageEachFileAndCheckWhatIsKept(const Damage& damage) {
  const std::string served = ServedState();
  ASSERT_THAT(served, HasSubstr("--config /etc/openvpn/corvatel/ov.conf"));
  for (const ServiceFile& service : ServiceFiles()) {
    SCOPED_TRACE(service.name);
    const std::string whole = *ReadWholeFile(service.file);
    damage(service.file);
    const std::string damaged = EntryState(service.file);

    const std::string audit = Restart();
    EXPECT_EQ(ServedState(), served) << "after the start";
    EXPECT_EQ(EntryState(service.file), damaged) << "after the start";
    EXPECT_THAT(audit, HasSubstr(service.file)) << "the audit names the file";
    EXPECT_TRUE(LoggedAsError(service.file)) << "the log names the file";
    const Json conf = Get("/openvpn/config", token_).data();
    EXPECT_THAT(conf["ca_cert"].get<std::string>(), StartsWith("-----BEGIN CERTIFICATE"));
    EXPECT_THAT(conf["server_cert"].get<std::string>(), HasSubstr("-----BEGIN CERTIFICATE"));

    std::vector<Change> refused = Commits();
    refused.insert(refused.end(), service.refused.begin(), service.refused.end());
    for (const Change& change : refused) {
      SCOPED_TRACE(change.name);
      const ApiAnswer answer = change.call(token_);
      EXPECT_EQ(answer.status, 409) << answer.raw;
      EXPECT_THAT(answer.message(), HasSubstr(service.file));
      EXPECT_EQ(EntryState(service.file), damaged);
    }
    EXPECT_EQ(ServedState(), served) << "after the refused changes";

    fs::remove_all(service.file);
    std::ofstream(service.file) << whole;
  }
}

TEST_F(DamagedOpenVpnSettingsTest, CutInHalf) { DamageEachFileAndCheckWhatIsKept(CutInHalf); }
TEST_F(DamagedOpenVpnSettingsTest, EmptyObject) { DamageEachFileAndCheckWhatIsKept(EmptyObject); }
TEST_F(DamagedOpenVpnSettingsTest, WrongType) { DamageEachFileAndCheckWhatIsKept(WrongType); }
TEST_F(DamagedOpenVpnSettingsTest, ZeroBytes) { DamageEachFileAndCheckWhatIsKept(ZeroBytes); }
TEST_F(DamagedOpenVpnSettingsTest, DanglingLink) { DamageEachFileAndCheckWhatIsKept(DanglingLink); }
TEST_F(DamagedOpenVpnSettingsTest, FileIsFolder) { DamageEachFileAndCheckWhatIsKept(FileIsFolder); }

}  // namespace
}  // namespace corvatel::testing::damaged_openvpn
