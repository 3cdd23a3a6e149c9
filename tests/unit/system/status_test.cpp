#include "corvatel/system/status.h"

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

}  // namespace
}  // namespace corvatel
