// The situation the network and client operation tests start from: the
// panel is ready ("OK"), the WireGuard service is on, the host has one
// public address (203.0.113.7 on eth0, which networks can name as their
// upstream), and its `wg` and `ip` are fakes whose calls the fake host
// records. Every other host program is missing, so the firewall and shaping
// steps only log.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "corvatel/operations/network_operations.h"
#include "corvatel/system/status.h"
#include "corvatel/wireguard/wireguard_settings.h"
#include "unit/networks/networks_fixture.h"

namespace corvatel::testing {

inline constexpr char kUpstreamIP[] = "203.0.113.7";

class VpnOperationsTest : public NetworksTest {
 protected:
  void SetUp() override {
    NetworksTest::SetUp();
    saved_status_ = PanelStatus.Status();
    PanelStatus.SetStatus(kStatusOK);
    InstallRecordedWg();
    InstallRecordedIp();
    InstallRecordedNetfilter();
    SwitchWireGuard(true);
  }

  void TearDown() override {
    WaitForNetworkTasks();
    SwitchWireGuard(false);
    PanelStatus.SetStatus(saved_status_);
    NetworksTest::TearDown();
  }

  void SwitchWireGuard(bool on) {
    WriteText(Data("wireguard/wireguard.conf"), on ? R"({"enabled":true})" : R"({"enabled":false})");
    WGConf.Read();
  }

  // Every call of the fake `wg` and `ip`, program first.
  std::vector<std::vector<std::string>> Calls() {
    std::vector<std::vector<std::string>> calls;
    for (const RecordedRun& run : host_.Runs()) calls.push_back(run.Command());
    return calls;
  }

  // Whether some call of `wg` or `ip` began with these words.
  bool Called(const std::vector<std::string>& prefix) {
    for (const auto& call : Calls()) {
      if (call.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), call.begin())) {
        return true;
      }
    }
    return false;
  }

  void ClearCalls() { host_.Clear(); }

  // A network that passes every check of an add: no protocol on, upstream
  // the host's public address.
  static Network Addable(const std::string& name, const std::string& address) {
    Network nw = MakeNetwork(name, address);
    nw.Upstream = kUpstreamIP;
    return nw;
  }

  static NetworkWireGuard WireGuardOn(const std::string& port = "") {
    NetworkWireGuard wg;
    wg.Enabled = true;
    wg.ListenPort = Port::FromText(port);
    return wg;
  }

 private:
  // `wg genkey` answers kPrivateKey, `wg pubkey` derives with FakePublicKey,
  // the rest answers nothing.
  void InstallRecordedWg() {
    host_.Install("wg", [](const std::vector<std::string>& args, const std::string& in) {
      if (args == std::vector<std::string>{"genkey"}) return kPrivateKey + "\n";
      if (args == std::vector<std::string>{"pubkey"}) {
        return FakePublicKey(in.substr(0, in.find('\n'))) + "\n";
      }
      return std::string();
    });
  }

  // The netfilter and shaping tools, taking every change and listing
  // nothing: the operations' host steps all succeed.
  void InstallRecordedNetfilter() {
    for (const char* tool : {"iptables", "ip6tables", "iptables-restore", "ip6tables-restore", "ipset", "tc"}) {
      host_.Install(tool, [](const std::vector<std::string>&, const std::string&) { return std::string(); });
    }
  }

  void InstallRecordedIp() {
    host_.Install("ip", [](const std::vector<std::string>& args, const std::string&) {
      if (args == std::vector<std::string>{"-j", "addr", "show"}) {
        return std::string(
            R"([{"ifname":"eth0","flags":["UP"],"mtu":1500,"operstate":"UP","link_type":"ether",)"
            R"("address":"52:54:00:12:34:56","addr_info":[{"family":"inet","local":"203.0.113.7",)"
            R"("prefixlen":24,"label":"eth0"}]}])");
      }
      if (args == std::vector<std::string>{"-j", "route", "show"}) {
        return std::string(R"([{"dst":"default","gateway":"203.0.113.1","dev":"eth0"}])");
      }
      return std::string();
    });
  }

  std::string saved_status_;
};

}  // namespace corvatel::testing
