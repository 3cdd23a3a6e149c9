/*
 * Checks the stored WireGuard settings and on/off switch, then the helpers for keys and endpoints.
 * An edit passes through its value checks, the file, the live record and finally the links, and
 * the tests stop it at different stages to see that the later ones stay untouched. WGSettings and
 * WGConf are live objects shared by the whole process, so a test reads them from its own directory
 * before editing them. Commands go to a recording runner that also plays the part of wg.
 */
#include "corvatel/host/wireguard_keys.h"
#include "corvatel/wireguard/wireguard_settings.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "corvatel/networks/networks.h"
#include "support/recording_runner.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordedRun;
using testing::RecordingRunner;
using testing::ScopedHostRunner;
using testing::ScopedSettings;
using testing::TempDir;

// The tests treat these two as a pair because the recorded wg answers with them; no key is really
// derived.
constexpr char kSettingsPrivateKey[] = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
constexpr char kSettingsPublicKey[] = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

class WireGuardSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing is read here, so each test decides whether a file exists before its first Read.
    settings_.SetDataDir(dir_.path());
    settings_.SetLogDir(dir_.path());
  }

  void WriteSettingsFile(const std::string& text) {
    // The folder is created by the first write of the records, so a test that plants a file before
    // any Read has to make it itself.
    std::filesystem::create_directories(dir_ / "wireguard");
    std::ofstream(WireGuardSettingsFile(), std::ios::trunc) << text;
  }
  std::string Text(const std::filesystem::path& file) { return ReadWholeFile(file).value(); }

  // The edits rebuild the WireGuard links: never those of this machine.
  std::vector<std::vector<std::string>> LinkCommands() const {
    std::vector<std::vector<std::string>> commands;
    for (const RecordedRun& run : runner_.Runs()) commands.push_back(run.Command());
    return commands;
  }

  TempDir dir_;
  ScopedSettings settings_;
  // Declared before the object that installs it, so it is destroyed after the host runner has been
  // put back.
  RecordingRunner runner_{{"wg", "ip"}};
  ScopedHostRunner scoped_{runner_};
};

TEST_F(WireGuardSettingsTest, FreshHostGetsBothFilesWithDefaults) {
  WireGuardConf conf;
  WireGuardSettings settings;
  ASSERT_TRUE(conf.Read());
  ASSERT_TRUE(settings.Read());

  // Reading with no file in place writes the defaults to disk and takes them into the record. The
  // text is compact JSON with a fixed order of keys.
  EXPECT_EQ(Text(WireGuardConfFile()), R"({"enabled":true})");
  EXPECT_EQ(Text(WireGuardSettingsFile()), R"({"mtu":1420,"keep_alive":25,"allowed_ips":""})");
  EXPECT_TRUE(conf.Enabled);
  EXPECT_EQ(settings.MTU, 1420);
  EXPECT_EQ(settings.KeepAlive, 25);
  struct stat st {};
  ASSERT_EQ(::stat(WireGuardSettingsFile().c_str(), &st), 0);
  // These files hold no key material and may be read by everyone, unlike the files of the
  // upstreams.
  EXPECT_EQ(st.st_mode & 0777, 0644);
}

// A key missing from an existing file keeps the live record's value, which
// at start-up is zero, not the default.
TEST_F(WireGuardSettingsTest, KeysAbsentFromTheFileStayZeroAtStartUp) {
  WriteSettingsFile(R"({"mtu":1380})");
  // The defaults belong to a file that does not exist at all. Here the file exists, so the
  // keep-alive stays at the 0 of a new record and does not become 25.
  WireGuardSettings settings;
  ASSERT_TRUE(settings.Read());
  EXPECT_EQ(settings.MTU, 1380);
  EXPECT_EQ(settings.KeepAlive, 0);
  EXPECT_EQ(settings.AllowedIPs, "");
}

TEST_F(WireGuardSettingsTest, AllowedIPsFromTheFileThatAreNoAddressListAreNotApplied) {
  WireGuardSettings settings;
  settings.AllowedIPs = "10.0.0.0/8";
  // The doubled backslash reaches the file as a JSON escape, so the parsed value contains a real
  // line feed. Just that value is refused: the MTU of 1400 from the same file is applied, Read
  // still succeeds, and the allowed IPs keep their earlier value.
  WriteSettingsFile("{\"mtu\":1400,\"allowed_ips\":\"0.0.0.0/0\\n[Peer]\"}");
  ASSERT_TRUE(settings.Read());
  EXPECT_EQ(settings.MTU, 1400);
  EXPECT_EQ(settings.AllowedIPs, "10.0.0.0/8");
  EXPECT_THAT(Text(dir_ / "corvatel.log"), HasSubstr("allowed_ips"));
}

TEST_F(WireGuardSettingsTest, EditStoresValuesInRangeAndRefusesTheOthers) {
  ASSERT_TRUE(WGSettings.Read());
  WireGuardSettings candidate = WGSettings.Get();
  // Zero is allowed for both numbers although 1 to 575 is refused for the MTU.
  candidate.MTU = 0;
  candidate.KeepAlive = 0;
  candidate.AllowedIPs = "10.0.0.0/8, fd00::/64";
  EXPECT_TRUE(WGSettings.Edit(candidate).IsDone());
  EXPECT_EQ(Text(WireGuardSettingsFile()),
            R"({"mtu":0,"keep_alive":0,"allowed_ips":"10.0.0.0/8, fd00::/64"})");

  struct Case {
    int64_t mtu;
    int64_t keep_alive;
    std::string allowed_ips;
    std::string message;
  };
  const std::string mtu = "MTU must be 0 or from 576 to 65535";
  const std::string keep_alive = "Keep-alive must be from 0 to 3600 seconds";
  // The numbers lie directly outside the accepted ranges: 575 and 65536 for the MTU, -1 and 3601
  // for the keep-alive. Each case breaks one value, so its message cannot come from another rule.
  for (const Case& c : std::vector<Case>{{-1, 25, "", mtu},
                                         {575, 25, "", mtu},
                                         {65536, 25, "", mtu},
                                         {1420, -1, "", keep_alive},
                                         {1420, 3601, "", keep_alive},
                                         {1280, 25, "0.0.0.0/0\nPostUp = sh", "Invalid allowed IPs"}}) {
    candidate.MTU = c.mtu;
    candidate.KeepAlive = c.keep_alive;
    candidate.AllowedIPs = c.allowed_ips;
    EXPECT_EQ(WGSettings.Edit(candidate).message(), c.message) << c.mtu << " " << c.keep_alive;
  }
  // After six refusals the live record still holds the edit accepted at the start.
  EXPECT_EQ(WGSettings.Get().MTU, 0);
  EXPECT_EQ(WGSettings.Get().AllowedIPs, "10.0.0.0/8, fd00::/64");
  // The limits themselves are accepted: 576 is the lowest MTU other than 0, and 3600 the longest
  // keep-alive.
  candidate.MTU = 576;
  candidate.KeepAlive = 3600;
  candidate.AllowedIPs.clear();
  EXPECT_TRUE(WGSettings.Edit(candidate).IsDone());

  WGSettings.Default();
  EXPECT_EQ(WGSettings.Get().MTU, 1420);
  EXPECT_EQ(Text(WireGuardSettingsFile()), R"({"mtu":1420,"keep_alive":25,"allowed_ips":""})");
}

// A settings file that cannot be written (here: a folder in its place)
// leaves the live values and the links as they were.
TEST_F(WireGuardSettingsTest, AnUnwritableFileChangesNothing) {
  // The live records are read while ordinary files are in place, so they hold an MTU of 1420 and
  // the switch turned on. Only then is each file replaced by a folder, which makes the next write
  // fail.
  ASSERT_TRUE(WGSettings.Read());
  ASSERT_TRUE(WGConf.Read());
  std::filesystem::remove(WireGuardSettingsFile());
  std::filesystem::create_directories(WireGuardSettingsFile());
  std::filesystem::remove(WireGuardConfFile());
  std::filesystem::create_directories(WireGuardConfFile());
  runner_.Clear();

  WireGuardSettings candidate = WGSettings.Get();
  candidate.MTU = 1280;
  // A failed write is answered as a conflict. It happens before the live record is changed and
  // before any link is rebuilt, so the checks below find the old values and no commands.
  EXPECT_EQ(WGSettings.Edit(candidate).kind(), Outcome::Kind::kConflict);
  EXPECT_EQ(WGSettings.RestoreDefaults().kind(), Outcome::Kind::kConflict);
  EXPECT_EQ(WGSettings.Get().MTU, 1420);
  EXPECT_EQ(WGConf.Edit(WireGuardConf{.Enabled = false}).kind(), Outcome::Kind::kConflict);
  EXPECT_TRUE(WGConf.Get().Enabled);
  EXPECT_TRUE(runner_.Runs().empty());
}

// Both edits bring the links in line at once: the accepted settings edit
// reloads them, the refused one does not, and the switch turned off removes
// every link but the upstream ones.
TEST_F(WireGuardSettingsTest, EditsRebuildTheLinks) {
  runner_.SetAnswer([](const RecordedRun& run) {
    // The fake wg reports one network link and one upstream link; the second must not turn up in
    // any deletion.
    return RecordingRunner::Succeeded(run.program == "wg" ? "wg51820 wgup0\n" : "");
  });
  SNetworks.Read();  // no networks: nothing is built after the cleanup
  const std::vector<std::vector<std::string>> cleanup = {{"wg", "show", "interfaces"},
                                                         {"ip", "link", "del", "dev", "wg51820"}};
  ASSERT_TRUE(WGSettings.Read());
  WireGuardSettings candidate = WGSettings.Get();
  // The values are unchanged, yet an accepted edit still rebuilds the links.
  EXPECT_TRUE(WGSettings.Edit(candidate).IsDone());
  EXPECT_EQ(LinkCommands(), cleanup);

  runner_.Clear();
  candidate.AllowedIPs = "not a list";
  EXPECT_EQ(WGSettings.Edit(candidate).message(), "Invalid allowed IPs");
  EXPECT_TRUE(runner_.Runs().empty());

  ASSERT_TRUE(WGConf.Read());
  // Turning the switch off runs the same cleanup as the settings edit did.
  EXPECT_TRUE(WGConf.Edit(WireGuardConf{.Enabled = false}).IsDone());
  EXPECT_FALSE(WGConf.Get().Enabled);
  EXPECT_EQ(Text(WireGuardConfFile()), R"({"enabled":false})");
  EXPECT_EQ(LinkCommands(), cleanup);
}

TEST(WGValidKeyFormatTest, AcceptsOnlyThe44CharacterBase64FormOf32Bytes) {
  struct Case {
    const char* name;
    std::string key;
    bool valid;
  };
  const std::string k = kSettingsPrivateKey;
  // 32 bytes are 256 bits, which take 43 characters of 6 bits and one = to fill the last group of
  // four. With two = signs only 42 characters are left, or 252 bits, which hold 31 whole bytes.
  // Each case breaks the valid key in one way, and the replaced characters keep the length at 44.
  const Case cases[] = {
      {"a key wg prints", k, true},
      {"43 characters", k.substr(1), false},
      {"45 characters", "A" + k, false},
      {"no final =", k.substr(0, 43) + "A", false},
      {"== decodes to 31 bytes", k.substr(0, 42) + "==", false},
      {"URL-safe alphabet", k.substr(0, 10) + "-" + k.substr(11), false},
      {"a blank inside", k.substr(0, 10) + " " + k.substr(11), false},
      {"a line feed inside", k.substr(0, 10) + "\n" + k.substr(11), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WGValidKeyFormat(c.key), c.valid) << c.name;
  }
}

TEST(IsWGEndpointTest, TakesHostAndPortAsWgDoes) {
  struct Case {
    const char* endpoint;
    bool valid;
  };
  // The port must be plain digits from 1 to 65535, so +1 is refused as well. Brackets go with IPv6
  // addresses and with nothing else: without them the last group could be taken for the port. A
  // name that looks like an IPv4 address must be a valid one, and a name may not begin with a
  // dash, which wg could read as an option.
  const Case cases[] = {
      {"198.51.100.7:51820", true},
      {"vpn.example.net:51820", true},
      {"gateway:443", true},
      {"[2001:db8::1]:51820", true},
      {"198.51.100.7", false},
      {"198.51.100.7:0", false},
      {"198.51.100.7:65536", false},
      {"198.51.100.7:+1", false},
      {"2001:db8::1:51820", false},
      {"[198.51.100.7]:51820", false},
      {"999.1.1.1:51820", false},
      {"-vpn.example.net:51820", false},
      {"vpn example:51820", false},
      {"vpn.example.net:51820\n", false},
      {":51820", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsWGEndpoint(c.endpoint), c.valid) << c.endpoint;
  }
}

class WireGuardKeyHelpersTest : public ::testing::Test {
 protected:
  RecordingRunner runner_{{"wg"}};
  ScopedHostRunner scoped_{runner_};
};

TEST_F(WireGuardKeyHelpersTest, GenKeysDerivesThePublicKeyWithThePrivateKeyOnStdin) {
  // The answer depends on the arguments: genkey prints the private key, and any other call prints
  // the public one.
  runner_.SetAnswer([](const RecordedRun& run) {
    if (run.args == std::vector<std::string>{"genkey"}) {
      return RecordingRunner::Succeeded(std::string(kSettingsPrivateKey) + "\n");
    }
    return RecordingRunner::Succeeded(std::string(kSettingsPublicKey) + "\n");
  });
  WGKeyPair keys = WGGenKeys();
  // The line feed printed by wg is removed from both keys.
  EXPECT_EQ(keys.private_key, kSettingsPrivateKey);
  EXPECT_EQ(keys.public_key, kSettingsPublicKey);

  auto runs = runner_.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_THAT(runs[0].Command(), ElementsAre("wg", "genkey"));
  EXPECT_THAT(runs[1].Command(), ElementsAre("wg", "pubkey"));
  // The private key goes to the second command on standard input, followed by a line feed. Its
  // argument list holds just the word pubkey, so the key does not show among the running
  // processes.
  EXPECT_EQ(runs[1].stdin_data, std::string(kSettingsPrivateKey) + "\n");
}

TEST_F(WireGuardKeyHelpersTest, AKeyWgRefusesDerivesNothing) {
  runner_.SetAnswer([](const RecordedRun&) {
    return RecordingRunner::Failed(1, "Key is not the correct length or format\n");
  });
  // A refusal by wg gives an empty key and not an error of its own, so callers have to test for
  // empty.
  EXPECT_EQ(WGDerivePublicKey("not-a-key"), "");
  EXPECT_FALSE(WGValidKeys("not-a-key", kSettingsPublicKey));
  EXPECT_TRUE(WGValidKeys("not-a-key", ""));
}

TEST(WireGuardKeyHelpersWithoutWgTest, AnswerEmptyOrFalse) {
  // With no program available the helpers must answer without trying to run one, and a pair that
  // cannot be checked counts as not valid.
  RecordingRunner runner({});
  ScopedHostRunner scoped(runner);
  WGKeyPair keys = WGGenKeys();
  EXPECT_EQ(keys.private_key, "");
  EXPECT_EQ(keys.public_key, "");
  EXPECT_FALSE(WGValidKeys(kSettingsPrivateKey, kSettingsPublicKey));
  EXPECT_EQ(WGDerivePublicKey(kSettingsPrivateKey), "");
  EXPECT_TRUE(runner.Runs().empty());
}

}  // namespace
}  // namespace corvatel
