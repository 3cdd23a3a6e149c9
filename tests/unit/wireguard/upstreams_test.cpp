/*
 * Drives upstream tunnels from validation and the on-disk store through connecting, editing,
 * deleting and status, then the import of a configuration and the routing table number made from a
 * name. A test calls the store or a connect function and compares the answer, the files, the log
 * text and the commands caught by a recording runner. The store and the network list outlive a
 * test, so the fixture rereads the store on both sides of each one. An edit that enables an
 * upstream connects it in the background, so its commands can be checked only after
 * WaitForWgUpstreamConnects.
 */
#include "corvatel/wireguard/upstreams.h"

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "corvatel/networks/networks.h"
#include "support/recording_runner.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"
#include "support/said.h"

namespace corvatel {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRun;
using testing::RecordingRunner;
using testing::ScopedHostRunner;
using testing::ScopedSettings;
using testing::TempDir;

// The expected JSON and the imported configuration further down repeat these keys as literal text,
// so a key changed here must be changed there too. The three values differ from one another, which
// makes a mix-up between the key fields show in the comparisons.
constexpr char kPrivateKey[] = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
constexpr char kPublicKey[] = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
constexpr char kPresharedKey[] = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";

// The file's content, or "" when it cannot be read.
std::string TextOf(const std::filesystem::path& file) {
  // A file that does not exist looks the same as an empty one, so a check that some text is not in
  // the log would also pass with no log at all. The tests that make such a check on the log also
  // require a line that must be there.
  auto text = ReadWholeFile(file);
  return text ? *text : "";
}

// Passes Validate as it stands, so a test can break or change one value and know what caused the
// result. Enabled is left alone, so adding this record runs no command, and InterfaceName is left
// for the store or the test to fill. Tests that call wgUpstreamConnect directly bypass the store
// and must set the link themselves.
WgUpstream Provider(const std::string& name = "provider") {
  WgUpstream u;
  u.Name = name;
  u.Endpoint = "198.51.100.7:51820";
  u.PublicKey = kPublicKey;
  u.PrivateKey = kPrivateKey;
  u.Address = "10.64.0.2/32";
  u.PersistentKeepalive = 25;
  return u;
}

// Each test gets its own data directory, an empty store read from it and a
// runner that records the commands instead of running them.
class UpstreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both directories are redirected before Read, because the store loads from a folder below the
    // data directory. Read the other way round, it would take whatever the previous setting
    // pointed to.
    settings_.SetDataDir(dir_.path());
    settings_.SetLogDir(dir_.path());
    SWgUpstreams.Read();
  }
  void TearDown() override {
    // The wait comes first because a connect still running would use the runner and the directory,
    // which are destroyed right after this. Removing the files and reading again then leaves the
    // shared store empty for the next test.
    WaitForWgUpstreamConnects();
    std::filesystem::remove_all(wgUpstreamDir());
    SWgUpstreams.Read();
  }

  // Bypasses the store and its checks, which is how a test plants a malformed record. The store
  // does not notice until Read is called. The stream is a temporary, so the text is flushed and
  // the file closed by the end of the statement.
  void WriteUpstreamFile(const std::string& file, const std::string& text) {
    std::filesystem::create_directories(wgUpstreamDir());
    std::ofstream(wgUpstreamDir() / file, std::ios::trunc) << text;
  }
  std::string FileText(const std::string& file) {
    return TextOf(wgUpstreamDir() / file);
  }
  // The marker for an unknown upstream differs from "", so a failed lookup cannot be taken for an
  // upstream that has no link.
  std::string LinkOf(const std::string& name) {
    auto u = SWgUpstreams.Get(name);
    return u ? u->InterfaceName : "(absent)";
  }
  std::string Log() { return TextOf(dir_ / "corvatel.log"); }
  // Command() puts the program name first, so an index here is one higher than in run.args inside
  // an answer callback. The private key file, for example, is commands[4][4] here and
  // run.args.at(3) there.
  std::vector<std::vector<std::string>> Commands() {
    std::vector<std::vector<std::string>> commands;
    for (const RecordedRun& run : runner_.Runs()) commands.push_back(run.Command());
    return commands;
  }

  // The order of these members matters, since they are destroyed from last to first: the host
  // runner is put back before runner_ goes away, and the settings are restored before the
  // directory they point to is removed.
  TempDir dir_;
  ScopedSettings settings_;
  // The list names the programs the runner has available. A test that needs a host without one of
  // them installs a second runner with a shorter list.
  RecordingRunner runner_{{"ip", "wg"}};
  ScopedHostRunner scoped_{runner_};
};

// Each case starts from a valid record and changes it, so the message shows which rule was hit.
// The position of a rule matters as well: with several broken values only the first one found is
// reported.
TEST_F(UpstreamsTest, ValidateAnswersTheFirstFailingCheck) {
  struct Case {
    const char* message;
    std::function<void(WgUpstream&)> change;
  };
  // Several values sit one step past a limit: 256 characters where 255 are allowed, a private key
  // grown from 44 to 45 characters, two tunnel addresses where one is expected. Others hold a
  // separator, a line break or a leading dash that would change the meaning of a path, a log line
  // or a command argument.
  const Case cases[] = {
      {"Name is required", [](WgUpstream& u) { u.Name = ""; }},
      {"Name contains invalid characters", [](WgUpstream& u) { u.Name = "vpn.provider"; }},
      {"Name contains invalid characters", [](WgUpstream& u) { u.Name = "a b"; }},
      {"Name contains invalid characters", [](WgUpstream& u) { u.Name = "a/b"; }},
      {"Name contains invalid characters", [](WgUpstream& u) { u.Name = "a\\b"; }},
      {"Name contains invalid characters", [](WgUpstream& u) { u.Name = "a:b"; }},
      {"Name contains invalid characters", [](WgUpstream& u) { u.Name = "a\nb"; }},
      {"Endpoint is required",
       [](WgUpstream& u) {
         // Two values are broken at once here. The answer names the endpoint, which shows that it
         // is checked before the public key.
         u.Endpoint = "";
         u.PublicKey = "";
       }},
      {"Public key is required", [](WgUpstream& u) { u.PublicKey = ""; }},
      {"Private key is required", [](WgUpstream& u) { u.PrivateKey = ""; }},
      {"Tunnel address is required", [](WgUpstream& u) { u.Address = ""; }},
      {"Endpoint must be a host or address and a port (host:port)",
       [](WgUpstream& u) { u.Endpoint = "198.51.100.7"; }},
      {"Public key is not a valid WireGuard key",
       [](WgUpstream& u) { u.PublicKey = "--dev=eth0"; }},
      {"Private key is not a valid WireGuard key", [](WgUpstream& u) { u.PrivateKey += "A"; }},
      {"Pre-shared key is not a valid WireGuard key",
       [](WgUpstream& u) { u.PresharedKey = "secret"; }},
      {"Tunnel address must be an IP address or prefix",
       [](WgUpstream& u) { u.Address = "10.64.0.2/32, fd00::2/128"; }},
      {"Invalid allowed IPs", [](WgUpstream& u) { u.AllowedIPs = "0.0.0.0/0 ::/0"; }},
      {"Invalid DNS servers", [](WgUpstream& u) { u.DNS = "10.64.0.1;reboot"; }},
      {"Description must be one line of at most 255 characters",
       [](WgUpstream& u) { u.Description = "line\r\nINFO: forged"; }},
      {"Description must be one line of at most 255 characters",
       [](WgUpstream& u) { u.Description = std::string(256, 'd'); }},
      {"Persistent keep-alive must be from 0 to 65535 seconds", [](WgUpstream& u) { u.PersistentKeepalive = -1; }},
  };
  // Each refusal is about the value that broke the rule, named by its key.
  const std::map<std::string, std::string> fields = {
      {"Name", "name"},           {"Endpoint", "endpoint"},       {"Public key", "public_key"},
      {"Private key", "private_key"}, {"Pre-shared key", "preshared_key"}, {"Tunnel address", "address"},
      {"Invalid allowed IPs", "allowed_ips"}, {"Invalid DNS servers", "dns"}, {"Description", "description"},
      {"Persistent keep-alive", "persistent_keepalive"},
  };
  for (const Case& c : cases) {
    WgUpstream u = Provider();
    c.change(u);
    const Outcome refused = u.Validate();
    EXPECT_EQ(Said(refused), c.message) << c.message;
    std::string field;
    // The expected field is found by the start of the message, so "Name is required" and "Name
    // contains invalid characters" both lead to "name". The starts must not overlap, since a later
    // match overwrites an earlier one. A message that matches none leaves field empty and the
    // comparison fails.
    for (const auto& [start, key] : fields) {
      if (std::string_view(c.message).starts_with(start)) field = key;
    }
    EXPECT_EQ(refused.field(), field) << c.message;
  }

  // The optional values pass when well formed. An IPv6 endpoint has its address in brackets, which
  // keeps the port apart from the colons of the address, and lists are separated by commas; the
  // blank-separated list above was refused.
  WgUpstream u = Provider();
  u.Endpoint = "[2001:db8::1]:51820";
  u.PresharedKey = kPresharedKey;
  u.AllowedIPs = "0.0.0.0/0, ::/0";
  u.DNS = "10.64.0.1, fd00::1";
  EXPECT_EQ(Said(u.Validate()), "success");
}

TEST_F(UpstreamsTest, AddStoresOnTheFirstFreeLinkInAnIndentedSecretFile) {
  WgUpstream u = Provider();
  // The link asked for by the caller is not honoured: the record comes in with wgup7 and is stored
  // with wgup0, because the store alone hands out links.
  u.InterfaceName = "wgup7";
  ASSERT_EQ(Said(WgUpstreamAdd(u)), "success");

  EXPECT_EQ(LinkOf("provider"), "wgup0");
  // The whole text is compared, which fixes the order of the keys, the indentation by two blanks
  // and the absence of a final line feed. A field added to the record has to be added here at the
  // same position.
  EXPECT_EQ(FileText("provider.json"),
            "{\n"
            "  \"name\": \"provider\",\n"
            "  \"description\": \"\",\n"
            "  \"enabled\": false,\n"
            "  \"endpoint\": \"198.51.100.7:51820\",\n"
            "  \"public_key\": \"HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\",\n"
            "  \"preshared_key\": \"\",\n"
            "  \"private_key\": \"yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\",\n"
            "  \"address\": \"10.64.0.2/32\",\n"
            "  \"dns\": \"\",\n"
            "  \"mtu\": 0,\n"
            "  \"allowed_ips\": \"0.0.0.0/0\",\n"
            "  \"persistent_keepalive\": 25,\n"
            "  \"interface_name\": \"wgup0\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat((wgUpstreamDir() / "provider.json").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. Only the owner may read the file,
  // because it holds the private key as plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // A disabled upstream is stored without being connected.
  EXPECT_TRUE(runner_.Runs().empty());

  EXPECT_EQ(Said(WgUpstreamAdd(Provider())), "Upstream with this name already exists");
}

// With wgup0 and wgup2 claimed by files, the answer is the gap at 1 and not the highest number
// plus one.
TEST_F(UpstreamsTest, AddTakesTheLowestLinkNoUpstreamUses) {
  WgUpstream first = Provider("first");
  first.InterfaceName = "wgup0";
  WgUpstream third = Provider("third");
  third.InterfaceName = "wgup2";
  WriteUpstreamFile("first.json", EncodeRecordIndented(first));
  WriteUpstreamFile("third.json", EncodeRecordIndented(third));
  SWgUpstreams.Read();

  // Asking for the next name does not reserve it: the add that follows still receives wgup1.
  EXPECT_EQ(SWgUpstreams.nextIfaceName(), "wgup1");
  ASSERT_EQ(Said(WgUpstreamAdd(Provider("second"))), "success");
  EXPECT_EQ(LinkOf("second"), "wgup1");
}

TEST_F(UpstreamsTest, AddIsRefusedOnceAllHundredLinksAreTaken) {
  // The links run from wgup0 to wgup99, so the loop uses up every number. After that nextIfaceName
  // answers with an empty string, which the add turns into a refusal before anything is stored.
  for (int i = 0; i < kMaxWgUpstreams; ++i) {
    ASSERT_EQ(Said(WgUpstreamAdd(Provider("u" + std::to_string(i)))), "success");
  }
  EXPECT_EQ(SWgUpstreams.nextIfaceName(), "");
  EXPECT_EQ(Said(WgUpstreamAdd(Provider("one-too-many"))),
            "No free upstream link: wgup0 to wgup99 are all in use");
  EXPECT_FALSE(SWgUpstreams.Get("one-too-many"));
}

// Files may name no link, a malformed one or one another file claims; the
// store still ends with one distinct link per upstream and leaves the files
// as they were.
TEST_F(UpstreamsTest, ReadGivesEveryUpstreamALinkOfItsOwn) {
  // Produces the exact text that is written below, so the same call can later prove that Read left
  // the file alone.
  auto with_link = [](const std::string& name, const std::string& link) {
    WgUpstream u = Provider(name);
    u.InterfaceName = link;
    return EncodeRecordIndented(u);
  };
  WriteUpstreamFile("a.json", with_link("a", ""));
  WriteUpstreamFile("b.json", with_link("b", "wgup0"));
  WriteUpstreamFile("c.json", with_link("c", "wgup0"));
  WriteUpstreamFile("d.json", with_link("d", "eth0"));
  WriteUpstreamFile("e.json", with_link("e", "wgup1"));
  SWgUpstreams.Read();

  // Valid claims are settled before any free link is handed out: b keeps wgup0 and e keeps wgup1.
  // Then a, c and d take the lowest free numbers in name order, which gives 2, 3 and 4. A single
  // pass would have given wgup0 to a and pushed b off its link. Of the two files claiming wgup0,
  // the first in order keeps it.
  EXPECT_EQ(LinkOf("b"), "wgup0");
  EXPECT_EQ(LinkOf("e"), "wgup1");
  EXPECT_EQ(LinkOf("a"), "wgup2");
  EXPECT_EQ(LinkOf("c"), "wgup3");
  EXPECT_EQ(LinkOf("d"), "wgup4");
  EXPECT_EQ(FileText("a.json"), with_link("a", ""));
  EXPECT_EQ(FileText("d.json"), with_link("d", "eth0"));
}

TEST_F(UpstreamsTest, ReadSkipsUnusableFilesAndDropsUnsafeValues) {
  // Four files that must not load, each for its own reason: a name with slashes in it, JSON that
  // breaks off, a text where the MTU has to be a number, and a complete record under an extension
  // other than .json.
  WriteUpstreamFile("evil.json", EncodeRecordIndented(Provider("../../etc/evil")));
  WriteUpstreamFile("broken.json", "{\"name\": \"broken\",");
  WriteUpstreamFile("typed.json", R"({"name": "typed", "mtu": "big"})");
  WriteUpstreamFile("notes.txt", EncodeRecordIndented(Provider("notes")));
  // This record is usable apart from its endpoint, so it is loaded with that one value emptied and
  // the rest kept.
  WgUpstream tampered = Provider("tampered");
  tampered.Endpoint = "198.51.100.7:51820\nPostUp = sh";
  tampered.AllowedIPs = "0.0.0.0/0";
  tampered.Enabled = true;
  WriteUpstreamFile("tampered.json", EncodeRecordIndented(tampered));
  SWgUpstreams.Read();

  std::vector<std::string> names;
  for (const WgUpstream& u : SWgUpstreams.All()) names.push_back(u.Name);
  EXPECT_THAT(names, ElementsAre("tampered"));
  auto loaded = SWgUpstreams.Get("tampered");
  EXPECT_EQ(loaded->Endpoint, "");
  EXPECT_EQ(loaded->AllowedIPs, "0.0.0.0/0");
  EXPECT_THAT(Log(), HasSubstr("WG Upstream tampered: endpoint in tampered.json is not valid"));
  // The log names the key and the file but does not repeat the refused value, whose line break
  // would otherwise start a line of its own.
  EXPECT_THAT(Log(), Not(HasSubstr("PostUp")));
  // What cannot be applied safely is not connected at all.
  EXPECT_EQ(Said(WgUpstreamCommit()), "upstream tampered: Endpoint is required");
  EXPECT_TRUE(runner_.Runs().empty());
  EXPECT_THAT(Log(), HasSubstr("WG Upstream Connect tampered: Endpoint is required"));
}

TEST_F(UpstreamsTest, ConnectBuildsTheLinkWithTheKeyInAShortLivedPrivateFile) {
  std::string key_file;
  // The callback runs while the command is supposedly running, the only time at which the key file
  // can be inspected. Its path is kept for the comparison with the recorded command and for the
  // check that the file is gone afterwards.
  runner_.SetAnswer([&](const RecordedRun& run) {
    if (run.program == "wg") {
      key_file = run.args.at(3);
      struct stat st {};
      EXPECT_EQ(::stat(key_file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600);
      EXPECT_EQ(TextOf(key_file), kPrivateKey);
    }
    return RecordingRunner::Succeeded("");
  });
  WgUpstream u = Provider();
  u.InterfaceName = "wgup3";
  // Zero means no keep-alive: the expected wg command below ends after the allowed IPs.
  u.PersistentKeepalive = 0;
  u.AllowedIPs = "0.0.0.0/0, ::/0";
  EXPECT_EQ(Said(wgUpstreamConnect(u)), "success");

  auto commands = Commands();
  // An ASSERT is needed because the next lines index into the list, and a shorter one would be
  // read past its end.
  ASSERT_EQ(commands.size(), 6u);
  // A link left from an earlier connect is deleted first, since adding a name that already exists
  // fails. The MTU of 0 in the record becomes 1340. The blank in the allowed IPs is dropped,
  // because wg takes the list as one argument, and the link is brought up only after its key and
  // peer are set.
  EXPECT_THAT(commands[0], ElementsAre("ip", "link", "del", "dev", "wgup3"));
  EXPECT_THAT(commands[1], ElementsAre("ip", "link", "add", "dev", "wgup3", "type", "wireguard"));
  EXPECT_THAT(commands[2], ElementsAre("ip", "link", "set", "dev", "wgup3", "mtu", "1340"));
  EXPECT_THAT(commands[3], ElementsAre("ip", "address", "add", "10.64.0.2/32", "dev", "wgup3"));
  EXPECT_THAT(commands[4], ElementsAre("wg", "set", "wgup3", "private-key", key_file, "peer",
                                       kPublicKey, "endpoint", "198.51.100.7:51820",
                                       "allowed-ips", "0.0.0.0/0,::/0"));
  EXPECT_THAT(commands[5], ElementsAre("ip", "link", "set", "up", "dev", "wgup3"));
  EXPECT_FALSE(std::filesystem::exists(key_file));
  EXPECT_THAT(Log(), HasSubstr("INFO: WG Upstream Connected: provider dev=wgup3 "
                               "endpoint=198.51.100.7:51820"));
  EXPECT_THAT(Log(), Not(HasSubstr(kPrivateKey)));
}

TEST_F(UpstreamsTest, ConnectAddsPresharedKeyAndKeepAliveOnlyWhenSet) {
  std::string psk_text;
  runner_.SetAnswer([&](const RecordedRun& run) {
    // The pre-shared key travels in a file as well, read here while the command is running.
    // Argument 11 is the value that follows "preshared-key", which is item 12 of the full command.
    if (run.program == "wg") psk_text = TextOf(run.args.at(11));
    return RecordingRunner::Succeeded("");
  });
  WgUpstream u = Provider();
  u.InterfaceName = "wgup0";
  u.MTU = 1280;
  u.PresharedKey = kPresharedKey;
  u.PersistentKeepalive = 15;
  u.AllowedIPs = "0.0.0.0/0";
  EXPECT_EQ(Said(wgUpstreamConnect(u)), "success");

  auto commands = Commands();
  ASSERT_EQ(commands.size(), 6u);
  EXPECT_THAT(commands[2], ElementsAre("ip", "link", "set", "dev", "wgup0", "mtu", "1280"));
  // The command without the optional parts has 11 items. The pre-shared key and the keep-alive
  // each add a name and a value, which makes 15.
  ASSERT_EQ(commands[4].size(), 15u);
  EXPECT_EQ(commands[4][11], "preshared-key");
  EXPECT_EQ(commands[4][13], "persistent-keepalive");
  EXPECT_EQ(commands[4][14], "15");
  EXPECT_EQ(psk_text, kPresharedKey);
  // No argument may equal either key, because the command line of a process can be seen by other
  // users of the host.
  for (const auto& command : commands) {
    EXPECT_THAT(command, Not(Contains(kPresharedKey)));
    EXPECT_THAT(command, Not(Contains(kPrivateKey)));
  }
}

TEST_F(UpstreamsTest, AFailingWgSetLeavesTheLinkDown) {
  runner_.SetAnswer([](const RecordedRun& run) {
    // Only wg fails, so the four ip commands before it go through as usual.
    if (run.program == "wg") return RecordingRunner::Failed(1, "Key is not the correct length\n");
    return RecordingRunner::Succeeded("");
  });
  WgUpstream u = Provider();
  u.InterfaceName = "wgup0";
  // The final line feed of the tool's output is trimmed in the answer; the one in the log check
  // below ends the log line itself.
  EXPECT_EQ(Said(wgUpstreamConnect(u)), "wg set wgup0 failed: exit status 1 Key is not the correct length");

  auto commands = Commands();
  // Five commands instead of six: the one that would bring the link up is not reached. The link
  // has been created by then and stays down.
  ASSERT_EQ(commands.size(), 5u);
  EXPECT_EQ(commands.back().front(), "wg");
  EXPECT_THAT(Log(), HasSubstr("ERROR: WG Upstream provider wg set failed: exit status 1 "
                               "Key is not the correct length\n"));
}

TEST_F(UpstreamsTest, ConnectNeverTouchesALinkTheStoreDidNotHandOut) {
  WgUpstream u = Provider();
  // The name does not have the wgup form. Both functions must stop before their first command,
  // which would be a deletion of that very link.
  u.InterfaceName = "eth0";
  EXPECT_EQ(Said(wgUpstreamConnect(u)), "invalid link name");
  wgUpstreamDisconnect(u);
  EXPECT_TRUE(runner_.Runs().empty());
}

TEST_F(UpstreamsTest, ConnectWithoutTheToolsOnlyLogs) {
  RecordingRunner bare({"ip"});
  // Replaces the fixture's runner until the end of the test. It has to be declared after bare so
  // that it lets go of it first.
  ScopedHostRunner scoped(bare);
  WgUpstream u = Provider();
  u.InterfaceName = "wgup0";
  EXPECT_EQ(Said(wgUpstreamConnect(u)), "missing ip/wg");
  // Although ip is available, not even the deletion of an old link is run: both tools are looked
  // for before the first command.
  EXPECT_TRUE(bare.Runs().empty());
  EXPECT_THAT(Log(), HasSubstr("ERROR: WG Upstream Connect provider: missing ip/wg"));
}

TEST_F(UpstreamsTest, EditKeepsTheNameAndLinkAndADisabledUpstreamStaysDown) {
  // The spare upstream takes wgup0, so the edited one sits on wgup1 and a link reset to the first
  // number would be noticed. The name and the link in the body are both ignored.
  ASSERT_EQ(Said(WgUpstreamAdd(Provider("spare"))), "success");
  ASSERT_EQ(Said(WgUpstreamAdd(Provider("provider"))), "success");
  WgUpstream body = Provider("renamed");
  body.InterfaceName = "wgup9";
  body.Endpoint = "vpn.example.net:51820";
  ASSERT_EQ(Said(WgUpstreamEdit("provider", body)), "success");

  auto stored = SWgUpstreams.Get("provider");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->InterfaceName, "wgup1");
  EXPECT_EQ(stored->Endpoint, "vpn.example.net:51820");
  EXPECT_FALSE(SWgUpstreams.Get("renamed"));
  EXPECT_THAT(FileText("provider.json"), HasSubstr("vpn.example.net:51820"));
  // Adding the two disabled upstreams ran nothing, so this is the edit alone: it takes the old
  // link down and, as the upstream is disabled, builds no new one.
  EXPECT_THAT(Commands(), ElementsAre(ElementsAre("ip", "link", "del", "dev", "wgup1")));

  runner_.Clear();
  body.Enabled = true;
  ASSERT_EQ(Said(WgUpstreamEdit("provider", body)), "success");
  // The edit returns before the connect has finished, so the recorded commands are complete only
  // after this wait.
  WaitForWgUpstreamConnects();
  EXPECT_THAT(Commands(), Contains(ElementsAre("ip", "link", "set", "up", "dev", "wgup1")));

  body.Address = "";
  EXPECT_EQ(Said(WgUpstreamEdit("provider", body)), "Tunnel address is required");
  // The body is still invalid at this point, and the answer is about the name: the lookup comes
  // before the validation.
  EXPECT_EQ(Said(WgUpstreamEdit("absent", body)), "Upstream not found");
}

TEST_F(UpstreamsTest, DeleteIsRefusedWhileANetworkNamesTheUpstream) {
  ASSERT_EQ(Said(WgUpstreamAdd(Provider())), "success");
  Network office;
  office.Name = NetworkName::FromText("office");
  office.Upstream = "provider";
  SNetworks.SetNetwork(office);
  // The same variable is reused for a second network, which names an upstream that is not in the
  // store.
  office.Name = NetworkName::FromText("lab");
  office.Upstream = "gone";
  SNetworks.SetNetwork(office);

  EXPECT_EQ(Said(WgUpstreamDelete("provider")), "Cannot delete: used by network office");
  // The use by a network is checked before the existence of the upstream, so even an unknown name
  // is refused with the network as the reason.
  EXPECT_EQ(Said(WgUpstreamDelete("gone")), "Cannot delete: used by network lab");
  EXPECT_TRUE(SWgUpstreams.Get("provider"));
  // The networks have to go before the delete can succeed. The fixture does not clear the network
  // list, so leaving them would also affect later tests.
  SNetworks.DeleteNetwork("office");
  SNetworks.DeleteNetwork("lab");

  EXPECT_EQ(Said(WgUpstreamDelete("provider")), "success");
  EXPECT_FALSE(SWgUpstreams.Get("provider"));
  EXPECT_FALSE(std::filesystem::exists(wgUpstreamDir() / "provider.json"));
  // The link is removed although this upstream was not enabled.
  EXPECT_THAT(Commands(), ElementsAre(ElementsAre("ip", "link", "del", "dev", "wgup0")));
  EXPECT_EQ(Said(WgUpstreamDelete("provider")), "Upstream not found");
}

// The loopback link stands in for an upstream link that exists.
TEST_F(UpstreamsTest, StatusComesFromThePeerLineOfTheDump) {
  struct Case {
    const char* dump;
    const char* status;
    int64_t handshake, rx, tx;
  };
  // The first line of a dump describes the link and the second its peer, whose last four columns
  // are handshake time, bytes received, bytes sent and keep-alive. A handshake of 0 means that
  // none took place, even when 92 bytes were sent. The text x in a number column counts as 0, and
  // without a peer line the upstream is disconnected.
  const Case cases[] = {
      {"priv\tpub\t51820\toff\npeer\t(none)\t198.51.100.7:51820\t0.0.0.0/0\t1700000000\t1024\t"
       "2048\t25\n",
       "connected", 1700000000, 1024, 2048},
      {"priv\tpub\t51820\toff\npeer\t(none)\t198.51.100.7:51820\t0.0.0.0/0\t0\t0\t92\t25\n",
       "no_handshake", 0, 0, 92},
      {"priv\tpub\t51820\toff\npeer\t(none)\t(none)\t0.0.0.0/0\t0\tx\t92\t25\n", "no_handshake",
       0, 0, 92},
      {"priv\tpub\t51820\toff\n", "disconnected", 0, 0, 0},
  };
  for (const Case& c : cases) {
    runner_.SetAnswer([&](const RecordedRun&) { return RecordingRunner::Succeeded(c.dump); });
    WgUpstream u = Provider();
    u.InterfaceName = "lo";
    WgUpstreamStatus status = WgUpstreamGetStatus(u);
    EXPECT_EQ(status.Status, c.status) << c.dump;
    EXPECT_EQ(status.LatestHandshake, c.handshake);
    EXPECT_EQ(status.TransferRx, c.rx);
    EXPECT_EQ(status.TransferTx, c.tx);
  }
  EXPECT_THAT(runner_.Runs().back().Command(), ElementsAre("wg", "show", "lo", "dump"));

  runner_.Clear();
  WgUpstream absent = Provider();
  // No link of this name is expected on the host. The answer then comes without asking wg, as the
  // empty list of commands shows.
  absent.InterfaceName = "wgup42";
  EXPECT_EQ(WgUpstreamGetStatus(absent).Status, "disconnected");
  EXPECT_TRUE(runner_.Runs().empty());
}

TEST_F(UpstreamsTest, StatusJsonCarriesTheRecordAtTheTopLevel) {
  WgUpstream u = Provider();
  u.InterfaceName = "wgup42";
  Json json = JsonCodec<WgUpstreamStatus>::Encode(WgUpstreamGetStatus(u));
  // The keys are compared in order: the 13 of the record first, then the 4 of the status, all at
  // one level and not nested under a key of their own.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("name", "description", "enabled", "endpoint", "public_key",
                                "preshared_key", "private_key", "address", "dns", "mtu",
                                "allowed_ips", "persistent_keepalive", "interface_name",
                                "status", "latest_handshake", "transfer_rx", "transfer_tx"));
  EXPECT_EQ(json["status"], "disconnected");
}

TEST(ParseWgConfTest, FillsAFormFromAnImportedConfiguration) {
  // The text mixes both kinds of line ending, a comment, a key in lower case without blanks around
  // its equals sign, and ListenPort, for which an upstream has no field.
  const char* text =
      "# Exported by the provider\r\n"
      "[Interface]\r\n"
      "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\r\n"
      "Address = 10.64.0.2/32\n"
      "DNS = 10.64.0.1, fd00::1\n"
      "ListenPort = 51820\n"
      "MTU = auto\n"
      "\n"
      "[Peer]\n"
      "publickey=HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\n"
      "PresharedKey = FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=\n"
      "Endpoint = vpn.example.net:51820\n";
  WgUpstream u = ParseWgConf(text);
  EXPECT_EQ(u.PrivateKey, kPrivateKey);
  EXPECT_EQ(u.Address, "10.64.0.2/32");
  EXPECT_EQ(u.DNS, "10.64.0.1, fd00::1");
  // The word auto is not a number, so the MTU is 0, which leaves the choice to the connect step.
  EXPECT_EQ(u.MTU, 0);
  EXPECT_EQ(u.PublicKey, kPublicKey);
  EXPECT_EQ(u.PresharedKey, kPresharedKey);
  EXPECT_EQ(u.Endpoint, "vpn.example.net:51820");
  // The text gives neither allowed IPs nor a keep-alive, so these two are the defaults of the
  // form.
  EXPECT_EQ(u.AllowedIPs, "0.0.0.0/0");
  EXPECT_EQ(u.PersistentKeepalive, 25);
  // A configuration carries no name, so the caller has to supply one before the record can pass
  // Validate.
  EXPECT_EQ(u.Name, "");
  EXPECT_EQ(u.InterfaceName, "");
  EXPECT_FALSE(u.Enabled);
}

TEST(ParseWgConfTest, TheLastPeerWinsAndLinesOutsideSectionsAreIgnored) {
  WgUpstream u = ParseWgConf(
      "Endpoint = ignored.example:1\n"
      "[Peer]\nEndpoint = first.example:51820\nAllowedIPs = 10.0.0.0/8\n"
      "PersistentKeepalive = 10\nno equals sign here\n"
      "[PEER]\nEndpoint = second.example:51820\n");
  // The second peer overrides just the value it names. The allowed IPs and the keep-alive of the
  // first peer remain, and section names match in either case.
  EXPECT_EQ(u.Endpoint, "second.example:51820");
  EXPECT_EQ(u.AllowedIPs, "10.0.0.0/8");
  EXPECT_EQ(u.PersistentKeepalive, 10);
}

// 2^63 folded from code points below 31 (a base-31 representation), so that
// h is the most negative 64-bit value.
std::string NameFoldingToTheMostNegativeHash() {
  std::vector<char> digits;
  // The remainders come out lowest digit first and are reversed on return. The type is unsigned
  // because 2^63 is one more than the largest signed 64-bit value. Each digit is from 0 to 30 and
  // so a single byte, and building the string from iterators keeps any digit that is zero.
  for (uint64_t rest = uint64_t{1} << 63; rest > 0; rest /= 31) {
    digits.push_back(static_cast<char>(rest % 31));
  }
  return std::string(digits.rbegin(), digits.rend());
}

TEST(UpstreamRoutingTableTest, FoldsTheNameIntoATableFrom30000To39999) {
  // Each code point c turns h into 31 * h + c, and the table is 30000 plus the magnitude of h
  // modulo 10000. So "a" is 97 and gives 30097, while "Default" folds to 63338999329 and gives
  // 39329. With only 10000 tables, two names can share one.
  EXPECT_EQ(UpstreamRoutingTable("Default"), 39329);
  EXPECT_EQ(UpstreamRoutingTable("a"), 30097);
  EXPECT_EQ(UpstreamRoutingTable(""), 30000);
  // h wraps to a negative value: its magnitude counts.
  EXPECT_EQ(UpstreamRoutingTable("ProductionNetworkEurope"), 35833);
  // Code points, not bytes: "é" is 233.
  EXPECT_EQ(UpstreamRoutingTable("\xC3\xA9"), 30233);
  // |-2^63| = 2^63, and 2^63 mod 10000 = 5808.
  EXPECT_EQ(UpstreamRoutingTable(NameFoldingToTheMostNegativeHash()), 35808);
}

}  // namespace
}  // namespace corvatel
