// An OpenVPN device set up from the profile the panel hands out and the
// client's password, over UDP: it reaches the internet with the panel's
// address, is listed online, and is cut off when its client is disabled or
// deleted (the session ends at once; the reconnect is refused).
#include <gtest/gtest.h>

#include "http/real_device.h"

namespace corvatel::testing {
namespace {

using RealDeviceOpenvpnTest = RealDeviceTest;

TEST_F(RealDeviceOpenvpnTest, DeviceConnectsOverUdpWithItsProfile) { OpenvpnScenario("udp"); }

}  // namespace
}  // namespace corvatel::testing
