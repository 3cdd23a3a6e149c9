// The OpenVPN device of real_device_openvpn_test over TCP: the server of a
// TCP network starts, and the device connects with the profile as it is.
#include <gtest/gtest.h>

#include "http/real_device.h"

namespace corvatel::testing {
namespace {

using RealDeviceOpenvpnTcpTest = RealDeviceTest;

TEST_F(RealDeviceOpenvpnTcpTest, DeviceConnectsOverTcpWithItsProfile) { OpenvpnScenario("tcp"); }

}  // namespace
}  // namespace corvatel::testing
