#include "corvatel/system/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvatel {
namespace {

TEST(PanelStatusRecord, CountersComeFromTheNetworkStore) {
  Corvatel status;
  status.GetStatus();
  EXPECT_EQ(status.Get().CountNetworks, 0);
  status.SetNetworkCounter([] { return NetworkCounts{3, 41}; });
  status.GetAccountsCount();
  EXPECT_EQ(status.Get().CountAccounts, 41);
  EXPECT_EQ(status.Get().CountNetworks, 0) << "GetAccountsCount refreshes only the clients";
  status.GetStatus();
  auto record = status.Get();
  EXPECT_EQ(record.CountNetworks, 3);
  EXPECT_EQ(record.CountWireGuard, 3);
  EXPECT_EQ(record.Version, "2.1.2");
  EXPECT_EQ(record.Status, "Loading...");
}

// The status texts stay the steps' names; how far the load has got travels
// beside them and is gone again at "OK", so the answers of a settled panel
// keep their five fields.
TEST(PanelStatusRecord, ProgressAccompaniesALoadOnly) {
  Corvatel status;
  auto encoded = [&status] { return DumpJson(JsonCodec<CorvatelRecord>::Encode(status.Get())); };
  EXPECT_EQ(encoded(), R"j({"version":"2.1.2","status":"Loading...","count_accounts":0,"count_wireguard":0,"count_networks":0})j");

  status.SetLoadCount(5, 10);
  EXPECT_FALSE(status.Get().Progress) << "a count outside a load step is dropped";

  status.SetLoadStep("WireGuard commit", 22, 33);
  EXPECT_EQ(status.Status(), "Loading (WireGuard commit)");
  EXPECT_EQ(encoded(), R"j({"version":"2.1.2","status":"Loading (WireGuard commit)","count_accounts":0,"count_wireguard":0,"count_networks":0,"progress":{"step":22,"steps":33}})j");
  status.SetLoadCount(4096, 16383);
  EXPECT_THAT(encoded(), ::testing::HasSubstr(R"j("progress":{"step":22,"steps":33,"done":4096,"total":16383})j"));
  // Texts other steps set on their way (a client at a time) keep the count.
  status.SetLoading("Traffic control Adding a speed limit...alice");
  ASSERT_TRUE(status.Get().Progress);
  EXPECT_EQ(status.Get().Progress->Step, 22);

  status.SetLoadStep("Traffic control", 33, 33);
  EXPECT_EQ(status.Get().Progress->Done, 0) << "a new step starts without a count";

  for (bool exchanged : {false, true}) {
    status.SetLoadStep("Peering commit", 24, 27);
    if (exchanged) {
      ASSERT_TRUE(status.TrySetStatusFrom("Loading (Peering commit)", kStatusOK));
    } else {
      status.SetStatus(kStatusOK);
    }
    EXPECT_EQ(encoded(), R"j({"version":"2.1.2","status":"OK","count_accounts":0,"count_wireguard":0,"count_networks":0})j");
  }
}

}  // namespace
}  // namespace corvatel
