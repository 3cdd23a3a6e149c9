// The situation the network and client tests start from: their own data and
// log folders, an empty network store, and a host whose only programs are
// the fakes a test installs.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/record_file.h"
#include "config/config.h"
#include "corvatel/host/host.h"
#include "corvatel/networks/networks.h"
#include "support/recording_runner.h"
#include "support/test_folders.h"

namespace corvatel::testing {

// Keys of the right form; the fake `wg` derives a public key by putting "P"
// in front of the private key's last 43 characters.
inline const std::string kPrivateKey = std::string(43, 'A') + "=";
inline const std::string kPublicKey = "P" + std::string(42, 'A') + "=";

inline std::string FakePublicKey(const std::string& privateKey) {
  return privateKey.empty() ? "" : "P" + privateKey.substr(1);
}

class NetworksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config.LogLevel = "INFO";
    Config.WebPort = "8098";
    SetHostRunner(&host_);
    SNetworks.Read();
  }

  void TearDown() override {
    std::filesystem::remove_all(dir_.path() / "data");
    SNetworks.Read();
    SetHostRunner(nullptr);
  }

  // `wg genkey` answers kPrivateKey; `wg pubkey` derives with FakePublicKey.
  void InstallWg() {
    host_.Install("wg", [](const std::vector<std::string>& args, const std::string& in) {
      if (args == std::vector<std::string>{"genkey"}) return kPrivateKey + "\n";
      std::string key = in.substr(0, in.find('\n'));
      return FakePublicKey(key) + "\n";
    });
  }

  // A network on `address` with the default gateways.
  static Network MakeNetwork(const std::string& name, const std::string& address) {
    Network nw;
    nw.Name = NetworkName::FromText(name);
    nw.Address = Cidr::FromText(address);
    nw.AddressWireGuard = HostAddress::FromText(SubnetFirstUsableIP(nw.Address));
    nw.AddressOpenVPN = HostAddress::FromText(SubnetLastUsableIP(nw.Address));
    nw.AddressIKEv2 = HostAddress::FromText(SubnetSecondLastUsableIP(nw.Address));
    nw.BDownload = nw.BUpload = Bandwidth::FromText("0");
    return nw;
  }

  // A protocol section switched on or off, every other value empty.
  template <class Section>
  static Section Switched(bool on) {
    Section section;
    section.Enabled = on;
    return section;
  }

  static Client MakeClient(const std::string& name, const std::string& network,
                           const std::string& ipv4 = "") {
    Client client;
    client.Name = ClientName::FromText(name);
    client.Username = "u_" + name;
    client.NetworkName = NetworkName::FromText(network);
    client.IPv4 = HostAddress::FromText(ipv4);
    client.Status = ClientStatus::Enabled();
    return client;
  }

  static void Store(const Network& nw) { SNetworks.SetNetwork(nw); }
  static void Store(const Client& client) { ASSERT_TRUE(SNetworks.SetClient(client)); }

  std::filesystem::path Data(const std::string& relative) const {
    return std::filesystem::path(Config.DataDir) / relative;
  }

  static void WriteText(const std::filesystem::path& path, const std::string& text) {
    ASSERT_TRUE(WriteFileAtomically(path, text, 0600).ok()) << path;
  }

  static std::string Slurp(const std::filesystem::path& path) {
    auto content = ReadWholeFile(path);
    return content ? *content : "";
  }

  static mode_t ModeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string LogText() const {
    return Slurp(std::filesystem::path(Config.LogDir) / "corvatel.log");
  }

  RecordingRunner host_{{}};

 private:
  TestFolders dir_;
};

}  // namespace corvatel::testing
