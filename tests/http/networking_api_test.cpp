// The host networking endpoints of the real binary on a sandboxed host whose
// interfaces ifupdown really brings down and up: a veth pair stands in for
// the host's links (this kernel has no dummy or VLAN links).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/record_file.h"
#include "http/api_caller.h"
#include "http/running_panel.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

// The file that ifupdown reads, the panel edits and these tests replace or remove.
constexpr const char* kInterfaces = "/etc/network/interfaces";

// The refusal test compares the file with this text byte for byte, so comments, tabs and blank
// lines count.
constexpr const char* kStartFile =
    "# The loopback network interface\n"
    "auto lo\n"
    "iface lo inet loopback\n"
    "\n"
    "# LAN side of the test pair\n"
    "auto veth0\n"
    "iface veth0 inet static\n"
    "\taddress 10.9.0.1/24\n";

// A missing file and an empty one both give "", so a test that must tell them apart asks the
// filesystem.
std::string ReadText(const std::string& path) {
  auto text = ReadWholeFile(path);
  return text ? *text : "";
}

// Tests look at three places: the interfaces file for what is stored, the ip command for what is
// live, and the log of the apply script for when an apply has ended.
class NetworkingApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A rollback timer the test can wait out.
    PrepareHost({"NetworkRollbackTimeout=20"});
    std::filesystem::create_directories("/etc/network");
    // The temporary stream closes at the end of the statement, so the ifup below reads a complete
    // file.
    std::ofstream(kInterfaces) << kStartFile;
    // ifupdown owns veth0's address from the start, so that taking veth0
    // down removes it.
    Shell("ip link add veth0 type veth peer name veth1 && ip link set veth1 up && ifup veth0 2>/dev/null");
    AddGroup("netadmins", {"networking:read", "networking:write", "system_config:read"});
    AddUser({.username = "netadmin", .groups = {"netadmins"}});
    token_ = AddToken("netadmin");
    // The panel starts after veth0 is up and the account exists.
    StartPanel(panel_, token_);
  }

  // The log of the last apply script the panel started, once the script has
  // ended.
  std::string FinishedApplyLog() {
    const std::string marker = "networking: apply script started (pid ";
    // Up to 1200 rounds of 50 ms, at least 60 s. The panel's log is searched again in each round,
    // because the start line may appear after the first look.
    for (int i = 0; i < 1200; ++i) {
      std::string path;
      for (const auto& message : PanelLogMessages()) {
        // Later matches overwrite earlier ones, so the newest script wins. The path is what
        // follows the last "log: ", whose five characters are skipped. Call this only once the new
        // start is logged, or the finished log of an older script is returned.
        if (message.find(marker) != std::string::npos) path = message.substr(message.rfind("log: ") + 5);
      }
      std::string log = path.empty() ? "" : ReadText(path);
      if (log.find("--- Network apply finished") != std::string::npos) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The function returns a string, so it records the failure and returns "" instead of using an
    // ASSERT.
    ADD_FAILURE() << "no apply script finished";
    return "";
  }

  int CountLog(const std::string& text) {
    int count = 0;
    // Counts messages that contain the text; a message that holds it twice still counts once.
    for (const auto& message : PanelLogMessages()) count += message.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  // With -o ip prints one line per address, and the fourth column is the address with its prefix
  // length. The result ends in a newline, and comparing the whole text also shows that no old
  // address was left behind.
  static std::string Veth0Addresses() { return Shell("ip -4 -o addr show dev veth0 | awk '{print $4}'"); }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

// Two rounds: the first apply is confirmed and becomes the file to fall back to, the second is
// left alone until its timer restores that file.
TEST_F(NetworkingApiTest, ChangesApplyAndConfirmThenAnUnconfirmedApplyRollsBack) {
  // The VLAN is not marked auto, so ifup --all passes over it, which matters on a kernel without
  // VLAN links. It is stored as veth0.100, from the raw device and the id, and not under the name
  // sent.
  ApiAnswer vlan = Post("/networking/iface", token_,
                        {{"name", "office"}, {"type", "vlan"}, {"method", "static"}, {"address", "10.100.0.1/24"},
                         {"vlan_raw_device", "veth0"}, {"vlan_id", 100}, {"auto", false}});
  ASSERT_EQ(vlan.status, 200) << vlan.raw;
  EXPECT_EQ(vlan.data(), "created");
  ApiAnswer edited = Put("/networking/iface/veth0", token_,
                         {{"method", "static"}, {"address", "10.9.1.1/24"}, {"auto", true}, {"comment", "# LAN side"}});
  ASSERT_EQ(edited.status, 200) << edited.raw;
  ApiAnswer route = Post("/networking/route", token_,
                         {{"destination", "10.50.0.0/16"}, {"device", "veth0"}});
  ASSERT_EQ(route.status, 200) << route.raw;
  // The interface edits above wait for an apply, but a route is set live by the request itself and
  // also written to the file, as the next checks show.
  EXPECT_NE(Shell("ip route show 10.50.0.0/16"), "") << "a route acts at once";

  const std::string changed = ReadText(kInterfaces);
  EXPECT_NE(changed.find("iface veth0.100 inet static\n\taddress 10.100.0.1/24\n\tvlan-raw-device veth0\n"),
            std::string::npos)
      << changed;
  // The route is kept as an "up" line of its interface, so ifup adds it whenever veth0 comes up.
  EXPECT_NE(changed.find("\tup ip route add 10.50.0.0/16 dev veth0\n"), std::string::npos) << changed;
  ApiAnswer row = Get("/networking/iface/veth0.100", token_);
  ASSERT_EQ(row.status, 200);
  EXPECT_EQ(row.data()["type"], "vlan");
  EXPECT_EQ(row.data()["vlan_id"], 100);
  EXPECT_EQ(row.data()["managed"], true);

  ApiAnswer applied = Post("/networking/apply", token_, Json::object());
  ASSERT_EQ(applied.status, 200) << applied.raw;
  EXPECT_TRUE(applied.data()["output"].get<std::string>().starts_with("apply script started (pid "));
  EXPECT_EQ(applied.data()["timeout"], 20);
  // The confirmation may arrive while the script is still running, so the state of the links is
  // read only after the script's log has ended.
  ApiAnswer confirmed = Post("/networking/confirm", token_, Json::object());
  ASSERT_EQ(confirmed.status, 200) << confirmed.raw;
  EXPECT_EQ(confirmed.data(), "confirmed");
  std::string log = FinishedApplyLog();
  EXPECT_NE(log.find("Step 1: ifdown --all --force"), std::string::npos) << log;
  EXPECT_EQ(Veth0Addresses(), "10.9.1.1/24\n") << log;
  // The script took the interfaces down first, so the route found now was put back through its
  // "up" line.
  EXPECT_NE(Shell("ip route show 10.50.0.0/16"), "") << "ifup added the persisted route";
  ApiAnswer status = Get("/networking/rollback_status", token_);
  EXPECT_EQ(status.data(), Json::parse(R"({"active":false,"timeout":20,"confirmed":true})"));
  // The rollback further down must restore exactly this text.
  const std::string confirmed_file = ReadText(kInterfaces);

  // Applied again without a confirmation: the timer puts the confirmed file
  // back and applies it.
  ASSERT_EQ(Put("/networking/iface/veth0", token_, {{"method", "static"}, {"address", "10.9.2.1/24"}, {"auto", true}})
                .status,
            200);
  ASSERT_EQ(Post("/networking/apply", token_, Json::object()).status, 200);
  // Called for its wait; the log itself is not needed here.
  FinishedApplyLog();
  EXPECT_EQ(Veth0Addresses(), "10.9.2.1/24\n");
  // The new address is live but unconfirmed, so the timer must still be running. This has to be
  // read within the 20 s.
  EXPECT_EQ(Get("/networking/rollback_status", token_).data()["active"], true);

  // No request leads to this: the timer runs out, the backup is put back, and the panel applies it
  // by itself.
  ASSERT_TRUE(panel_->WaitForLog("networking: apply after restore succeeded"));
  EXPECT_EQ(CountLog("WARN: networking: rollback timer expired \u2014 restoring backup"), 1);
  EXPECT_EQ(ReadText(kInterfaces), confirmed_file);
  // The restore runs a script with a log of its own, so the wait is repeated before veth0 is read.
  log = FinishedApplyLog();
  EXPECT_EQ(Veth0Addresses(), "10.9.1.1/24\n") << log;
  ApiAnswer late = Post("/networking/confirm", token_, Json::object());
  // After the rollback nothing is pending, so a late confirmation cannot bring the dropped change
  // back.
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.message(), "No pending config to confirm");
}

// The cases run against one panel, and the interfaces file is compared once after the loop, so a
// write by any of them is noticed.
TEST_F(NetworkingApiTest, RefusalsNameTheirFieldAndChangeNothing) {
  struct Case {
    const char* label;
    const char* method;
    const char* path;
    Json body;
    const char* message;
    // A null value stands for an answer without field hints.
    Json fields;
  };
  // The newline case would add an "up" line of its own to the stanza if the DNS text were written
  // unchecked. The hook case fails because this account holds only a few permissions, not all of
  // them.
  const Case cases[] = {
      {"name", "POST", "/networking/iface", {{"name", "1eth"}, {"method", "dhcp"}}, "Invalid interface name",
       {{"name", "Invalid interface name"}}},
      {"hook", "POST", "/networking/iface", {{"name", "veth1"}, {"method", "manual"}, {"up", {"touch /tmp/x"}}},
       "Hook commands may only be set by users with all permissions",
       {{"up", "Hook commands may only be set by users with all permissions"}}},
      {"newline", "PUT", "/networking/iface/veth0",
       {{"method", "static"}, {"address", "10.9.0.1/24"}, {"dns", "1.1.1.1\n\tup reboot"}},
       "Invalid DNS server address", {{"dns", "Invalid DNS server address"}}},
      {"default route", "POST", "/networking/route", {{"destination", "default"}, {"gateway", "10.9.0.2"}},
       "Cannot add default route this way|destination", {{"destination", "Cannot add default route this way|destination"}}},
      {"physical", "DELETE", "/networking/iface/lo", Json(), "Cannot delete physical interface: lo", Json()},
      // A deletion's refusal carries no hint, though its words name a field.
      {"unconfigured", "DELETE", "/networking/iface/dummy7", Json(), "Interface not found in config: dummy7", Json()},
      {"route without destination", "DELETE", "/networking/route", Json(), "Destination is required", Json()},
  };
  for (const Case& c : cases) {
    // A null body is sent as empty text, since dumping it would send the word null.
    ApiAnswer answer = CallApi(c.method, c.path, token_, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(answer.status, 400) << c.label << ": " << answer.raw;
    EXPECT_EQ(answer.message(), c.message) << c.label;
    // The hints are compared as a whole, so an extra field fails as well as a missing one.
    EXPECT_EQ(answer.fields(), c.fields) << c.label;
  }
  EXPECT_EQ(ReadText(kInterfaces), kStartFile);
  // No apply was started in this test, so there is nothing that a revert could cancel.
  ApiAnswer revert = Post("/networking/revert", token_, Json::object());
  EXPECT_EQ(revert.status, 400);
  EXPECT_EQ(revert.message(), "no pending apply to cancel");
}

// A host file whose uplink stanza separates its words by tabs, as
// interfaces(5) allows.
constexpr const char* kTabbedUplink =
    "auto lo\n"
    "iface lo inet loopback\n"
    "\n"
    "auto\twan0\n"
    "iface\twan0\tinet\tstatic\n"
    "\taddress 198.51.100.2/24\n"
    "\tgateway 198.51.100.1\n";

// ifupdown's own reading of wan0 is taken before and after the edit, which shows that the stanza
// kept its meaning as well as its bytes.
TEST_F(NetworkingApiTest, AnEditOfLoopbackKeepsATabSeparatedUplinkStanzaByteForByte) {
  // The file is replaced while the panel is already running, so the edit must work from the file
  // as it is now.
  std::ofstream(kInterfaces) << kTabbedUplink;
  const std::string ifupdown_before = Shell("ifquery -i /etc/network/interfaces wan0 2>&1");
  // Without this check, two identical error messages from ifquery would pass the comparison at the
  // end.
  ASSERT_NE(ifupdown_before.find("address: 198.51.100.2\n"), std::string::npos) << ifupdown_before;

  // Only lo is edited, yet the panel writes the file that also holds wan0, and that is where the
  // tabs could get lost.
  ApiAnswer edited = Put("/networking/iface/lo", token_, {{"method", "loopback"}, {"auto", true}, {"mtu", 65535}});
  ASSERT_EQ(edited.status, 200) << edited.raw;
  EXPECT_EQ(edited.data(), "updated");

  const std::string written = ReadText(kInterfaces);
  EXPECT_NE(written.find("auto\twan0\niface\twan0\tinet\tstatic\n\taddress 198.51.100.2/24\n"
                         "\tgateway 198.51.100.1\n"),
            std::string::npos)
      << written;
  // The new option goes into the stanza of lo, indented by a tab.
  EXPECT_NE(written.find("iface lo inet loopback\n\tmtu 65535\n"), std::string::npos) << written;
  EXPECT_EQ(Shell("ifquery -i /etc/network/interfaces wan0 2>&1"), ifupdown_before) << "ifupdown reads wan0 alike";

  ApiAnswer listed = Get("/networking", token_);
  ASSERT_EQ(listed.status, 200);
  const Json rows = listed.data()["interfaces"];
  // Stays null if no row is named wan0, and the is_object() check then stops the test before its
  // fields are read.
  Json wan0;
  for (const Json& row : rows) {
    if (row["name"] == "wan0") wan0 = row;
  }
  ASSERT_TRUE(wan0.is_object()) << listed.raw;
  // The list must read the tab-separated stanza too, not merely preserve it.
  EXPECT_EQ(wan0["address"], "198.51.100.2/24");
  EXPECT_EQ(wan0["gateway"], "198.51.100.1");
  EXPECT_EQ(wan0["managed"], true);
}

// Without the file nothing can be saved, so requests that need it must fail without creating it
// and without leaving live changes behind.
TEST_F(NetworkingApiTest, AHostWithoutAnInterfacesFileIsRefusedClearlyAndNothingIsCreated) {
  std::filesystem::remove(kInterfaces);
  // This route exists only in the kernel, and the last case deletes it through the API.
  Shell("ip route add 10.60.0.0/16 dev veth0");
  // The system's own reason follows this text, so the loop compares only the beginning of a
  // message.
  const std::string unreadable = "cannot read /etc/network/interfaces: ";
  struct Case {
    const char* label;
    const char* method;
    const char* path;
    Json body;
    int status;
    std::string message;  // the beginning of the answer's message
  };
  // Edits answer 400 here, while an apply, which must first copy the file as a backup, answers
  // 500. Deleting a route succeeds because there is a live route to remove.
  const Case cases[] = {
      {"route add", "POST", "/networking/route", {{"destination", "10.50.0.0/16"}, {"device", "veth0"}}, 400,
       "Route not added: cannot parse interfaces: " + unreadable},
      {"apply", "POST", "/networking/apply", Json::object(), 500,
       "Cannot create backup: /etc/network/interfaces does not exist"},
      {"edit", "PUT", "/networking/iface/veth0", {{"method", "dhcp"}}, 400,
       "Cannot read interfaces file: " + unreadable},
      {"delete", "DELETE", "/networking/iface/veth0.5", Json(), 400, "Cannot read interfaces file: " + unreadable},
      {"route delete", "DELETE", "/networking/route?destination=10.60.0.0/16&device=veth0", Json(), 200, ""},
  };
  for (const Case& c : cases) {
    ApiAnswer answer = CallApi(c.method, c.path, token_, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(answer.status, c.status) << c.label << ": " << answer.raw;
    // A success carries no error text to compare.
    if (c.status != 200) {
      EXPECT_TRUE(answer.message().starts_with(c.message)) << c.label << ": " << answer.raw;
    }
  }
  // The request sets the route live before it saves, so a failed save has to remove it again.
  EXPECT_EQ(Shell("ip route show 10.50.0.0/16"), "") << "a route that cannot be saved is taken out again";
  EXPECT_EQ(Shell("ip route show 10.60.0.0/16"), "") << "a live route is deleted with nothing to drop from a file";
  EXPECT_FALSE(std::filesystem::exists(kInterfaces));
  // The refused apply must not have started a rollback timer.
  EXPECT_EQ(Get("/networking/rollback_status", token_).data()["active"], false);
}

}  // namespace
}  // namespace corvatel::testing
