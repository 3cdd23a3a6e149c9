// The round trip of the interfaces file (read, change, write, read, write)
// over the host files that broke it and over the kinds of change the
// editing operations make.
#include "unit/host_networking/interfaces_round_trip.h"

#include <gtest/gtest.h>

namespace corvatel {
namespace {

using testing::InterfacesRoundTrip;
using testing::RoundTripChange;

struct HostFiles {
  const char* name;
  std::string files;  // the main file, then after each NUL a sourced file
};

const HostFiles kHostFiles[] = {
    {"TabSeparatedUplink",
     "auto lo\niface lo inet loopback\n\nauto\twan0\niface\twan0\tinet\tstatic\n\taddress 198.51.100.2/24\n"
     "\tgateway 198.51.100.1\n"},
    {"AutoAfterATabInsideAStanza", "iface lo inet loopback\n\tauto\teth1\n"},
    {"NameOfBytesThePanelRefuses", "auto lo e\xff\x93\niface lo inet loopback\niface e\xff\x93 inet dhcp\n"},
    {"SourcedFileAndRelativeComments",
     "source /fz/*\n\n# The loopback network interface\nauto lo\niface lo inet loopback\n# end\n" +
         std::string(1, '\0') + "# storage\nauto eth5\niface eth5 inet static\n\taddress 172.16.0.5/24\n"},
    {"MappingRenameAndOtherClasses",
     "mapping eth0\n\tscript /usr/local/sbin/map\n\tmap home eth0-home\niface eth0-home inet dhcp\n"
     "rename eth9=lan\nno-auto-down eth0-home\nallow-ovs br9\nauto eth0-home\n"},
    {"ContinuedLinesAndCarriageReturns",
     "auto eth0 \\\n eth1\r\niface eth0 inet manual\r\n\tup echo a \\\n   b\n\\\niface eth1 inet dhcp\n"},
    {"StanzasTheRecordsCannotHold",
     "iface eth0 inet static\n\taddress 10.0.0.1/24\n\taddress 10.0.1.1/24\niface eth1 inet6 auto\n\taccept_ra 2\n"
     "iface eth2 inet manual\n\tmtu jumbo\n"},
    {"MisplacedOptionKeepsTheWholeFile", "iface eth0 inet manual\nauto eth1\n\tmtu 1400\n"},
    // Found by the fuzz target: a persisted route added to an interface
    // with a post-down hook reads back with the up hook after it.
    {"RouteBesideAPostDownHook", "iface eth1 inet static\n\taddress 1.2.3.4\n\tpost-down logger down\n"},
    // Found by the fuzz target: the auto line that goes when its interface
    // stops being auto hands the comment above it to the next interface.
    {"CommentAboveAnAutoLineThatGoes",
     "# The loopback network interface\nauto lo\niface lbes inet network\n# and more\n"},
};

class InterfacesRoundTripTest : public ::testing::TestWithParam<HostFiles> {};

TEST_P(InterfacesRoundTripTest, EveryChangeKeepsTheRestAndWritesTheSameBytesTwice) {
  for (int change = 0; change < static_cast<int>(RoundTripChange::kCount); ++change) {
    for (size_t which = 0; which < 4; ++which) {
      EXPECT_EQ(InterfacesRoundTrip(GetParam().files).Check(static_cast<RoundTripChange>(change), which), "")
          << "change " << change << " of interface " << which;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, InterfacesRoundTripTest, ::testing::ValuesIn(kHostFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InterfacesReader, ReadsKeywordsAsIfupdownDoesWhereverTheyStand) {
  auto names = [](const InterfacesConfig& config) {
    std::vector<std::string> all;
    for (const NetIface& iface : config.interfaces) all.push_back(iface.Name + (iface.Auto ? "/auto" : ""));
    return all;
  };
  auto none = [](std::string_view, std::string_view, const std::string&) {
    return std::vector<std::pair<std::string, std::string>>{};
  };
  InterfacesConfig tabbed = ParseInterfacesText(kHostFiles[0].files, "/fz/interfaces", none);
  EXPECT_EQ(names(tabbed), (std::vector<std::string>{"lo/auto", "wan0/auto"}));
  EXPECT_EQ(tabbed.interfaces[1].Method, "static");
  EXPECT_EQ(tabbed.interfaces[1].Gateway, "198.51.100.1");

  InterfacesConfig inner = ParseInterfacesText(kHostFiles[1].files, "/fz/interfaces", none);
  EXPECT_EQ(names(inner), (std::vector<std::string>{"lo", "eth1/auto"}));
  EXPECT_TRUE(inner.interfaces[0].Extra.empty()) << "the auto line is no option of lo";
}

}  // namespace
}  // namespace corvatel
