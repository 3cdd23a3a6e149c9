// The store's look-ups over every client answer from an index kept beside
// the map: it must follow every way the store changes, or a name, address
// or mark would stay taken after its client left (or free while in use).
#include "corvatel/networks/client_index.h"

#include <gtest/gtest.h>

#include "unit/networks/networks_fixture.h"

namespace corvatel {
namespace {

class ClientIndexTest : public testing::NetworksTest {
 protected:
  void SetUp() override {
    NetworksTest::SetUp();
    Network office = MakeNetwork("office", "10.8.0.0/24");
    office.IPv6 = true;
    office.AddressIPv6 = Cidr::FromText("fd00:8::1/64");
    SNetworks.SetNetwork(office);
    SNetworks.SetNetwork(MakeNetwork("lab", "10.9.0.0/24"));
  }

  static Client Marked(const std::string& name, const std::string& network,
                       const std::string& ipv4, const std::string& mark,
                       const std::string& ipv6 = "") {
    Client client = MakeClient(name, network, ipv4);
    client.Mangle = TrafficMark::FromText(mark);
    client.IPv6 = HostAddress::FromText(ipv6);
    return client;
  }

  // The text of the mark the next client gets, if any is free.
  static std::optional<std::string> FreeMark() {
    std::optional<TrafficMark> mark = SNetworks.FreeMark();
    if (!mark) return std::nullopt;
    return mark->Text();
  }
};

TEST_F(ClientIndexTest, AReplacedClientFreesWhatItHeldBefore) {
  ASSERT_TRUE(SNetworks.SetClient(Marked("alice", "office", "10.8.0.2", "1", "fd00:8::2")));
  ASSERT_TRUE(SNetworks.SetClient(Marked("alice", "office", "10.8.0.9", "1", "fd00:8::9")));

  EXPECT_FALSE(SNetworks.IPv4Taken("10.8.0.2"));
  EXPECT_TRUE(SNetworks.IPv4Taken("10.8.0.9"));
  EXPECT_FALSE(SNetworks.IPv6Taken("fd00:8::2"));
  EXPECT_TRUE(SNetworks.IPv6Taken("fd00:8::9"));
  EXPECT_TRUE(SNetworks.IPv4Taken("10.8.0.1")) << "a gateway";
  EXPECT_TRUE(SNetworks.IPv6Taken("fd00:8::1")) << "the network's own address";
  EXPECT_EQ(SNetworks.GetClient("alice")->IPv4.Text(), "10.8.0.9");

  ASSERT_TRUE(SNetworks.DeleteClient("office", "alice"));
  EXPECT_FALSE(SNetworks.ClientNameTaken("alice"));
  EXPECT_FALSE(SNetworks.UsernameTaken("u_alice"));
  EXPECT_FALSE(SNetworks.IPv4Taken("10.8.0.9"));
  EXPECT_FALSE(SNetworks.GetClient("alice"));
}

TEST_F(ClientIndexTest, MarksAreHandedOutLowestFirstAndFreedWithTheirLastHolder) {
  struct Step {
    const char* what;
    const char* name;
    const char* mark;  // nullptr: the client is deleted
    const char* free;  // the free mark afterwards
  };
  const Step steps[] = {
      {"the first", "a", "1", "2"},
      {"a gap stays open", "c", "3", "2"},
      {"the gap filled", "b", "2", "4"},
      {"a leading zero is another text", "z", "04", "4"},
      {"a second holder of one mark", "d", "1", "4"},
      {"one of two holders gone", "a", nullptr, "4"},
      {"the last holder gone", "d", nullptr, "1"},
  };
  for (const Step& step : steps) {
    if (step.mark) {
      ASSERT_TRUE(SNetworks.SetClient(Marked(step.name, "lab", "", step.mark)));
    } else {
      ASSERT_TRUE(SNetworks.DeleteClient("lab", step.name));
    }
    EXPECT_EQ(FreeMark(), step.free) << step.what;
  }
  EXPECT_TRUE(SNetworks.MarkTaken(TrafficMark::FromText("04")));
  EXPECT_FALSE(SNetworks.MarkTaken(TrafficMark::FromText("1")));
}

TEST_F(ClientIndexTest, NetworkChangesCarryTheirClientsInAndOut) {
  ASSERT_TRUE(SNetworks.SetClient(Marked("alice", "office", "10.8.0.2", "1", "fd00:8::2")));
  ASSERT_TRUE(SNetworks.SetClient(Marked("bob", "lab", "10.9.0.2", "2", "fd00:9::2")));
  EXPECT_FALSE(SNetworks.IPv6Taken("fd00:9::2")) << "lab has IPv6 off";

  // IPv6 switched off: the IPv6 addresses of its clients are free again.
  Network office = *SNetworks.GetNetwork("office");
  office.IPv6 = false;
  SNetworks.SetNetwork(office);
  EXPECT_FALSE(SNetworks.IPv6Taken("fd00:8::2"));
  EXPECT_TRUE(SNetworks.ClientNameTaken("alice"));

  // A change made in place in one network is seen as well; the other
  // networks' entries stay.
  SNetworks.ChangeNetwork("lab", [](Network* lab) {
    ASSERT_NE(lab, nullptr);
    lab->Clients.erase("bob");
  });
  SNetworks.ChangeNetwork("none", [](Network* none) { EXPECT_EQ(none, nullptr); });
  EXPECT_FALSE(SNetworks.ClientNameTaken("bob"));
  EXPECT_TRUE(SNetworks.ClientNameTaken("alice"));
  EXPECT_EQ(FreeMark(), "2");

  SNetworks.DeleteNetwork("office");
  EXPECT_FALSE(SNetworks.ClientNameTaken("alice"));
  EXPECT_FALSE(SNetworks.IPv4Taken("10.8.0.1"));
  EXPECT_EQ(FreeMark(), "1");
}

TEST_F(ClientIndexTest, FirstFreeNamesSkipWhatIsTaken) {
  for (const char* name : {"client_1", "client_2", "client_4"}) {
    Client client = MakeClient(name, "lab");
    client.Username = std::string("user_") + name[7];
    ASSERT_TRUE(SNetworks.SetClient(client));
  }
  EXPECT_EQ(SNetworks.FirstFreeClientName("client_"), "client_3");
  EXPECT_EQ(SNetworks.FirstFreeUsername("user_"), "user_3");
}

}  // namespace
}  // namespace corvatel
