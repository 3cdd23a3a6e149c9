// An OpenVPN device set up from the profile and the password of the
// client's one-time-link page, over UDP: it reaches the internet with the
// panel's address, resolves names through the panel's DNS server at the
// address the server pushes, is listed online, and is cut off when its
// client is disabled or deleted (the session ends at once; the reconnect is
// refused).
#include <gtest/gtest.h>

#include "http/real_device.h"

namespace corvatel::testing {
namespace {

using RealDeviceOpenvpnTest = RealDeviceTest;

TEST_F(RealDeviceOpenvpnTest, DeviceConnectsOverUdpWithItsProfile) { OpenvpnScenario("udp"); }

}  // namespace
}  // namespace corvatel::testing
