// The OpenVPN device of real_device_openvpn_test over TCP: the server of a
// TCP network starts, and the device connects with the profile as it is,
// across the uplink of a host whose INPUT policy is DROP: the server's
// port and the DNS server are the panel's own services, accepted still.
#include <gtest/gtest.h>

#include "http/real_device.h"

namespace corvatel::testing {
namespace {

using RealDeviceOpenvpnTcpTest = RealDeviceTest;

TEST_F(RealDeviceOpenvpnTcpTest, DeviceConnectsOverTcpWithItsProfileWhileInputDrops) {
  DropInput();
  OpenvpnScenario("tcp");
}

}  // namespace
}  // namespace corvatel::testing
