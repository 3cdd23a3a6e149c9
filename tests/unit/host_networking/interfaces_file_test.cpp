/*
 * Checks how interfaces files become records and how records become files again.
 * ReadInterfacesConfig gathers the main file and the files it sources into one config, EditRefusal
 * tells whether a change to that config can be written, and WriteInterfacesConfig or
 * RenderInterfacesFile produces the text. The rule behind most tests is that unchanged interfaces
 * keep their lines as they stand, while changed ones are written anew from their record. Where a
 * record cannot hold what its stanzas say, the change has to be refused.
 */
#include "corvatel/host_networking/interfaces_file.h"

#include <gtest/gtest.h>

#include "unit/host_networking/host_network_folder.h"

namespace corvatel {
namespace {

using testing::HostNetworkFolder;

// The text mixes tabs with four spaces and bridge_ports with bond-slaves, and has comments before
// stanzas, inside one and at the end, all of which must survive a round trip. The source line is a
// parameter because the folder's path is known only at run time.
std::string RichMainFile(const std::string& source_line) {
  return "# This file describes the network interfaces available on your system\n"
         "# and how to activate them. For more information, see interfaces(5).\n"
         "\n" +
         source_line +
         "\n"
         "\n"
         "# The loopback network interface\n"
         "auto lo\n"
         "iface lo inet loopback\n"
         "\n"
         "# The primary network interface\n"
         "# (uplink to the provider)\n"
         "auto eth0\n"
         "iface eth0 inet static\n"
         "\taddress 192.0.2.10/24\n"
         "\tgateway 192.0.2.1\n"
         "\t# the provider's resolvers\n"
         "\tdns-nameservers 192.0.2.53 192.0.2.54\n"
         "\tup ip route add 10.10.0.0/16 via 192.0.2.1 dev eth0 metric 50\n"
         "\tpost-down logger eth0 down\n"
         "iface eth0 inet6 static\n"
         "\taddress 2001:db8::10/64\n"
         "\n"
         "# Office VLAN\n"
         "auto eth0.100\n"
         "iface eth0.100 inet static\n"
         "    address 10.100.0.1/24\n"
         "    vlan-raw-device eth0\n"
         "\n"
         "# LAN bridge\n"
         "auto br0\n"
         "iface br0 inet manual\n"
         "\tbridge_ports eth1 eth2\n"
         "\tbridge_stp off\n"
         "\n"
         "# Bonded uplinks\n"
         "auto bond0\n"
         "iface bond0 inet manual\n"
         "\tbond-slaves eth3 eth4\n"
         "\tbond-mode 802.3ad\n"
         "\tbond-miimon 100\n"
         "\tpre-up echo starting bond0\n"
         "\thwaddress ether 02:00:00:00:00:01\n"
         "\n"
         "# end of the main file\n";
}

constexpr const char* kSourcedFile =
    "# Storage network, kept in its own file\n"
    "auto eth5\n"
    "iface eth5 inet static\n"
    "\taddress 172.16.0.5/24\n"
    "\tup ip route add 172.17.0.0/16 via 172.16.0.1\n";

class InterfacesFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.Write("interfaces", RichMainFile(host_.SourceLine()));
    host_.Write("interfaces.d/eth5", kSourcedFile);
  }

  InterfacesConfig Read() {
    auto config = ReadInterfacesConfig();
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good result. The empty config returned then lets the test go on to report more.
    EXPECT_TRUE(config) << config.error().message;
    return config ? *config : InterfacesConfig{};
  }

  // The reference points into config, so the caller must keep that config alive while using it.
  // For a missing name the static empty record keeps the reference valid after the return, and the
  // test is marked as failed.
  static const NetIface& Named(const InterfacesConfig& config, const std::string& name) {
    for (const NetIface& iface : config.interfaces) {
      if (iface.Name == name) return iface;
    }
    static const NetIface none;
    ADD_FAILURE() << "no interface " << name;
    return none;
  }

  HostNetworkFolder host_;
};

TEST_F(InterfacesFileTest, ReadsEveryKindWithItsCommentsAndItsFile) {
  InterfacesConfig config = Read();
  std::vector<std::string> names;
  for (const NetIface& iface : config.interfaces) names.push_back(iface.Name + "/" + iface.Type);
  EXPECT_EQ(names, (std::vector<std::string>{"eth5/eth", "lo/loopback", "eth0/eth", "eth0.100/vlan", "br0/bridge",
                                             "bond0/bond"}))
      << "the sourced file's lines stand where its source line does";

  EXPECT_EQ(Named(config, "lo").Comment, "# The loopback network interface");
  // The two lines above the auto line and the one inside the stanza are joined into one comment,
  // in file order.
  EXPECT_EQ(Named(config, "eth0").Comment,
            "# The primary network interface\n# (uplink to the provider)\n# the provider's resolvers");
  EXPECT_EQ(Named(config, "eth0.100").Comment, "# Office VLAN");
  EXPECT_EQ(Named(config, "bond0").Comment, "# Bonded uplinks");
  EXPECT_EQ(config.files[0].lines.back().raw, "# end of the main file") << "a comment at the end is the file's own";

  const NetIface& eth0 = Named(config, "eth0");
  // The inet and inet6 stanzas of eth0 end up in one record, the second in the fields whose names
  // end in 6.
  EXPECT_EQ(eth0.Method6, "static");
  EXPECT_EQ(eth0.Address6, "2001:db8::10/64");
  ASSERT_EQ(eth0.Routes.size(), 1u);
  EXPECT_EQ(eth0.Routes[0].Metric, 50);
  EXPECT_EQ(eth0.PostDown, std::vector<std::string>{"logger eth0 down"});
  EXPECT_EQ(Named(config, "eth0.100").VlanID, 100);
  EXPECT_EQ(Named(config, "br0").BridgePorts, "eth1 eth2");
  EXPECT_EQ(Named(config, "bond0").Extra.at("hwaddress"), "ether 02:00:00:00:00:01");
  EXPECT_EQ(Named(config, "eth5").SourceFile, (host_ / "interfaces.d/eth5").string());
  EXPECT_EQ(Named(config, "eth0").SourceFile, "");
}

TEST_F(InterfacesFileTest, RoundTripKeepsSourcedInterfacesInTheirFileAndEveryComment) {
  InterfacesConfig first = Read();
  ASSERT_TRUE(WriteInterfacesConfig(first));

  const std::string written = host_.Read("interfaces");
  EXPECT_EQ(host_.Read("interfaces.d/eth5"), kSourcedFile) << "an unchanged sourced file is left as it was";
  const std::string original = RichMainFile(host_.SourceLine());
  const std::string debian_header_end = "interfaces(5).\n\n";
  // The expected text is the two original header lines, the managed line, and then the original
  // from the end of its header on. Adding the marker's length to its position skips the marker
  // itself.
  EXPECT_EQ(written,
            "# This file describes the network interfaces available on your system\n"
            "# and how to activate them. For more information, see interfaces(5).\n"
            "# Managed by CORVATEL \u2014 manual changes may be overwritten.\n\n" +
                original.substr(original.find(debian_header_end) + debian_header_end.size()))
      << "every line after the header comes back as it stood";

  InterfacesConfig second = Read();
  ASSERT_EQ(second.interfaces.size(), first.interfaces.size());
  for (size_t i = 0; i < first.interfaces.size(); ++i) {
    EXPECT_EQ(EncodeRecord(second.interfaces[i]), EncodeRecord(first.interfaces[i]));
    EXPECT_EQ(second.interfaces[i].SourceFile, first.interfaces[i].SourceFile);
  }

  // A file this writer produced comes back byte for byte.
  ASSERT_TRUE(WriteInterfacesConfig(second));
  // A second managed line must not pile up in the header when the file is saved again.
  EXPECT_EQ(host_.Read("interfaces"), written);
}

TEST_F(InterfacesFileTest, ChangingASourcedInterfaceRewritesOnlyItsOwnFile) {
  InterfacesConfig config = Read();
  // The first write already puts the managed line into the main file. Taking main_before after it
  // means the later comparison shows just the effect of changing eth5.
  ASSERT_TRUE(WriteInterfacesConfig(config));
  const std::string main_before = host_.Read("interfaces");

  for (NetIface& iface : config.interfaces) {
    if (iface.Name == "eth5") iface.Address = "172.16.0.6/24";
  }
  ASSERT_TRUE(WriteInterfacesConfig(config));

  EXPECT_EQ(host_.Read("interfaces"), main_before);
  EXPECT_EQ(host_.Read("interfaces.d/eth5"),
            "# Storage network, kept in its own file\n"
            "auto eth5\n"
            "iface eth5 inet static\n"
            "\taddress 172.16.0.6/24\n"
            "\tup ip route add 172.17.0.0/16 via 172.16.0.1\n");
}

TEST_F(InterfacesFileTest, MissingMainFileIsAnError) {
  std::filesystem::remove(host_ / "interfaces");
  auto config = ReadInterfacesConfig();
  ASSERT_FALSE(config);
  // The text after the last colon is the system's reason and may vary, so only the part up to it
  // is compared.
  EXPECT_TRUE(config.error().message.starts_with("cannot read " + (host_ / "interfaces").string() + ": "));
}

// One stanza read as ifupdown reads it, and written anew from its record.
struct StanzaCase {
  const char* name;
  const char* stanza;
  const char* written;  // what the writer gives the interface when it changed
};

class StanzaRoundTrip : public ::testing::TestWithParam<StanzaCase> {};

TEST_P(StanzaRoundTrip, WritesTheBlock) {
  HostNetworkFolder host;
  host.Write("interfaces", GetParam().stanza);
  auto config = ReadInterfacesConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(EditRefusal(*config), "");
  // The writer uses as_read to find unchanged interfaces and give back their lines as they stood.
  // Left in place, it would return the input and the formatting would go untested. The refusal
  // check comes first, while the config is still as it was read.
  config->as_read.clear();  // every interface counts as changed
  const std::string text = RenderInterfacesFile(*config, "");
  const std::string header_end = "overwritten.\n\n";
  EXPECT_EQ(text.substr(text.find(header_end) + header_end.size()), GetParam().written);
}

// The backslash case joins its lines by dropping the backslash and the newline: one space before
// and two after leave three between a and b. An option may stand without any indent, as mtu 9000
// does, and comes back with a tab. An interface with just an auto line or an inet6 stanza gets an
// inet manual stanza added, since a record is written with an inet stanza first.
INSTANTIATE_TEST_SUITE_P(
    Cases, StanzaRoundTrip,
    ::testing::Values(
        StanzaCase{"TabsSeparateTheWordsOfEveryKeyword",
                   "auto\twan0\niface\twan0\tinet\tstatic\n\taddress 198.51.100.2/24\n",
                   "auto wan0\niface wan0 inet static\n\taddress 198.51.100.2/24\n"},
        StanzaCase{"AnyIndentOrNoneIsAnOption", "iface eth1 inet static\n  address 10.0.0.1/24\nmtu 9000\n",
                   "iface eth1 inet static\n\taddress 10.0.0.1/24\n\tmtu 9000\n"},
        StanzaCase{"ABackslashGoesOnInTheNextLine", "iface eth1 inet manual\n\tup echo a \\\n  b\n",
                   "iface eth1 inet manual\n\tup echo a   b\n"},
        StanzaCase{"AutoOnlyGetsAManualStanza", "auto wlan0\n", "auto wlan0\n\niface wlan0 inet manual\n"},
        StanzaCase{"Inet6OnlyGetsAnInetStanzaFirst", "iface eth2 inet6 static\n\taddress 2001:db8::1\n",
                   "iface eth2 inet manual\niface eth2 inet6 static\n\taddress 2001:db8::1\n"},
        StanzaCase{"SlavesComesBackInHyphenForm", "iface bond1 inet manual\n\tslaves eth1\n",
                   "iface bond1 inet manual\n\tbond-slaves eth1\n"},
        StanzaCase{"LoopbackHooksFollowTheLoopbackLine", "iface lo inet loopback\n\tup echo lo\n",
                   "iface lo inet loopback\n\tup echo lo\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the records cannot hold what the file says, or ifupdown would not
// read it: a change that would rewrite it is refused, and the rest may still
// change.
struct KeptCase {
  const char* name;
  const char* file;
  const char* changed;  // the interface the change rewrites
  const char* refusal;  // the interface's name alone: its stanzas cannot be held
};

class KeptAsItStands : public ::testing::TestWithParam<KeptCase> {};

TEST_P(KeptAsItStands, ChangeIsRefused) {
  HostNetworkFolder host;
  host.Write("interfaces", GetParam().file);
  auto config = ReadInterfacesConfig();
  ASSERT_TRUE(config);
  // file_refusal stands for a fault of the file as a whole, such as a misplaced option. It blocks
  // saving even when no interface has changed.
  EXPECT_EQ(EditRefusal(*config).empty(), config->file_refusal.empty())
      << "an interface the records cannot hold is refused only once it changes";
  for (NetIface& iface : config->interfaces) {
    // One differing field is enough to make the interface count as changed, so that its stanzas
    // would have to be written from the record.
    if (iface.Name == GetParam().changed) iface.MTU = 1400;
  }
  std::string refusal = GetParam().refusal;
  if (refusal == GetParam().changed) {
    refusal = "Interface " + refusal + " cannot be changed here: its stanzas hold settings the panel cannot write "
              "back unchanged";
  }
  // The folder's path is not known when the case table is built, so the six characters of {file}
  // are replaced by it here.
  if (size_t at = refusal.find("{file}"); at != std::string::npos) {
    refusal.replace(at, 6, (host / "interfaces").string());
  }
  EXPECT_EQ(EditRefusal(*config), refusal);

  // Deleting drops the lines together with the record, so nothing needs to be written from a
  // record that cannot hold them. A fault of the file still blocks the change.
  std::erase_if(config->interfaces, [](const NetIface& iface) { return iface.Name == GetParam().changed; });
  EXPECT_EQ(EditRefusal(*config) == "", config->file_refusal.empty()) << "deleting it rewrites nothing it holds";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptAsItStands,
    ::testing::Values(
        KeptCase{"OptionAfterAnAutoLine", "iface eth0 inet manual\nauto eth1\n\tmtu 1400\n", "eth0",
                 "Cannot change the interfaces file, ifupdown would not read it: {file} line 3: misplaced option"},
        KeptCase{"OptionWithoutValue", "iface eth0 inet manual\n\tmtu\n", "eth0",
                 "Cannot change the interfaces file, ifupdown would not read it: {file} line 2: "
                 "option with empty value"},
        KeptCase{"MtuThatIsNoNumber", "iface eth0 inet manual\n\tmtu jumbo\n", "eth0", "eth0"},
        KeptCase{"AddressTwice", "iface eth0 inet static\n\taddress 10.0.0.1/24\n\taddress 10.0.1.1/24\n", "eth0",
                 "eth0"},
        KeptCase{"TwoInetStanzas", "iface eth0 inet static\n\taddress 10.0.0.1/24\niface eth0 inet dhcp\n", "eth0",
                 "eth0"},
        KeptCase{"Inet6Options", "iface eth0 inet dhcp\niface eth0 inet6 auto\n\taccept_ra 2\n", "eth0", "eth0"},
        KeptCase{"UpAndPostUpRunInFileOrder", "iface eth0 inet manual\n\tup a\n\tpost-up b\n\tup c\n", "eth0",
                 "eth0"},
        KeptCase{"OtherFamily", "iface eth0 ipx static\n", "eth0", "eth0"},
        KeptCase{"Inherits", "iface eth0 inet static inherits base\n", "eth0", "eth0"},
        KeptCase{"NameThePanelRefuses", "auto e\xff\x93\niface e\xff\x93 inet dhcp\n", "e\xff\x93",
                 "Interface e\xff\x93 cannot be changed here: its name is not one the panel accepts"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InterfacesFileWriter, RoutesAreHeldOnlyByAHookThatAddsExactlyThem) {
  InterfacesConfig config;
  NetIface eth0;
  eth0.Name = "eth0";
  eth0.Method = "manual";
  eth0.Up = {"ip route add 10.0.0.10 via 192.0.2.1"};
  eth0.Routes = {{"10.0.0.10", "192.0.2.1", "", 0, ""}, {"10.0.0.1", "192.0.2.1", "", 0, ""},
                 {"10.20.0.0/16", "", "eth0", 5, ""}};
  // The text has no # of its own, so the writer must add it. Without it ifupdown would take the
  // line for an option.
  eth0.Comment = "written by the API";
  config.interfaces.push_back(eth0);
  const std::string text = RenderInterfacesFile(config, "");
  EXPECT_NE(text.find("# written by the API\niface eth0 inet manual\n"
                      "\tup ip route add 10.0.0.10 via 192.0.2.1\n"
                      "\tup ip route add 10.0.0.1 via 192.0.2.1\n"
                      "\tup ip route add 10.20.0.0/16 dev eth0 metric 5\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace corvatel
