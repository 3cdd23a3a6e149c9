// The traffic-control diagnostics of the real binary, driven with an API
// token: the classes that shaping put on the host's devices for a client
// with limits, read back for every device, for the client's network and for
// the client; the 404s of names that are not there; and the null answer of a
// host with no shaped device.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_codec.h"
#include "http/api_caller.h"
#include "http/vpn_host.h"
#include "http/running_panel.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Reads shaping back through the API after setting it through the API. SetUp prepares the host,
// the account and the uplink and starts the panel last, so the panel finds them in place from its
// start. A test then adds a network and clients with token_ and compares what Data() returns,
// flattened by DevicesOf and ClassesOf into strings that a failed match prints readably.
class DiagnosticsTcApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    if (HasDefaultRoute()) AddPublicUplink("203.0.113.20");
    AddGroup("operators", {"diagnostics:read", "client:read", "client:write", "network:read",
                           "network:write", "system_config:read"});
    AddUser({.username = "operator", .groups = {"operators"}});
    token_ = AddToken("operator");
    StartPanel(panel_, token_);
  }

  // SetUp asks this to decide on the uplink. The override of a derived fixture takes effect
  // because the call comes from SetUp and not from a constructor.
  virtual bool HasDefaultRoute() const { return true; }

  void TearDown() override {
    // The panel object goes first, so the host state is not cleared while the test still holds a
    // panel working on it.
    panel_.reset();
    ClearVpnHostState();
  }

  // EXPECT and not ASSERT, since ASSERT needs a void function: a wrong status is recorded and the
  // test goes on with whatever data the answer has.
  Json Data(const std::string& target) const {
    ApiAnswer answer = Get(target, token_);
    EXPECT_EQ(answer.status, 200) << target << " " << answer.raw;
    return answer.data();
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

// Keeps the order of the answer, so a comparison with its result also checks the order of the
// devices.
std::vector<std::string> DevicesOf(const Json& interfaces) {
  std::vector<std::string> devices;
  for (const Json& info : interfaces) devices.push_back(info["dev"]);
  return devices;
}

// "handle parent rate ceil" of each class of one device.
std::vector<std::string> ClassesOf(const Json& info) {
  std::vector<std::string> classes;
  for (const Json& c : info["classes"]) {
    classes.push_back(c["handle"].get<std::string>() + " " + c["parent"].get<std::string>() + " " +
                      std::to_string(c["rate"].get<int64_t>()) + " " +
                      std::to_string(c["ceil"].get<int64_t>()));
  }
  return classes;
}

TEST_F(DiagnosticsTcApiTest, ClassesOfAClientWithLimitsAreReadBackForDevicesNetworkAndClient) {
  ApiAnswer network = Post("/network", token_,
                           {{"name", "office"}, {"address", "10.8.0.0/24"}, {"wireguard", {{"enabled", true}}}});
  ASSERT_EQ(network.status, 200) << network.raw;
  // The first client is added once the status is OK again after the new network.
  WaitForStatusOK(token_);
  ApiAnswer alice = Post("/client", token_,
                         {{"name", "alice"}, {"network_name", "office"}, {"b_upload", "10"}, {"b_download", "20"}});
  ASSERT_EQ(alice.status, 200) << alice.raw;
  const std::string mark = alice.data()["mangle"];
  // The class handles expected below are built on this mark, so another value ends the test here.
  ASSERT_EQ(mark, "1");
  ASSERT_EQ(Post("/client", token_, {{"name", "bob"}, {"network_name", "office"}}).status, 200);

  const Json all = Data("/diagnostics/tc");
  ASSERT_EQ(DevicesOf(all), (std::vector<std::string>{"cvh0", "wg51820"}));
  // 10 gives 10,000,000 / 8 = 1250000 and 20 gives 2500000, as both rate and ceil. The minor
  // number is the mark plus an offset in hex: upload has 1 for IPv4 and 4001 for IPv6, download
  // 8001 and c001.
  EXPECT_THAT(ClassesOf(all[0]), UnorderedElementsAre("1:1 root 1250000 1250000", "1:4001 root 1250000 1250000"));
  EXPECT_THAT(ClassesOf(all[1]), UnorderedElementsAre("1:8001 root 2500000 2500000", "1:c001 root 2500000 2500000"));
  // No other network exists, so the answer for office equals the one for all devices.
  EXPECT_EQ(Data("/diagnostics/tc/network/office"), all);

  const Json stats = Data("/diagnostics/tc/client/alice");
  std::vector<std::string> rows;
  for (const Json& s : stats) {
    rows.push_back(s["direction"].get<std::string>() + " " + s["protocol"].get<std::string>() + " " +
                   s["dev"].get<std::string>() + " " + s["handle"].get<std::string>() + " " +
                   std::to_string(s["rate"].get<int64_t>()));
  }
  // The order matters here: upload before download, and IPv4 before IPv6 within each.
  EXPECT_THAT(rows, ElementsAre("upload ipv4 cvh0 1:1 1250000", "upload ipv6 cvh0 1:4001 1250000",
                                "download ipv4 wg51820 1:8001 2500000", "download ipv6 wg51820 1:c001 2500000"));
  // A client without limits has no classes: an empty list, not null.
  EXPECT_EQ(Data("/diagnostics/tc/client/bob"), Json::array());

  struct Case {
    const char* target;
    const char* message;
  };
  // A dotted name and an encoded ".." (%2E%2E) get the same 404 as a plain unknown name.
  const Case cases[] = {
      {"/diagnostics/tc/network/nosuch", "Network not found"},
      {"/diagnostics/tc/network/off.ice", "Network not found"},
      {"/diagnostics/tc/client/nosuch", "Client not found"},
      {"/diagnostics/tc/client/%2E%2E", "Client not found"},
  };
  for (const Case& c : cases) {
    ApiAnswer answer = Get(c.target, token_);
    EXPECT_EQ(answer.status, 404) << c.target << " " << answer.raw;
    EXPECT_EQ(answer.message(), c.message) << c.target;
  }
}

// Runs the same SetUp without the uplink.
class DiagnosticsTcWithoutDefaultRouteApiTest : public DiagnosticsTcApiTest {
 protected:
  bool HasDefaultRoute() const override { return false; }
};

TEST_F(DiagnosticsTcWithoutDefaultRouteApiTest, NoShapedDeviceIsAnsweredAsNull) {
  ApiAnswer answer = Get("/diagnostics/tc", token_);
  ASSERT_EQ(answer.status, 200) << answer.raw;
  // The key must be present and its value null, so an answer that lacks data altogether does not
  // pass.
  EXPECT_TRUE(answer.body.contains("data")) << answer.raw;
  EXPECT_TRUE(answer.data().is_null()) << answer.raw;
}

}  // namespace
}  // namespace corvatel::testing
