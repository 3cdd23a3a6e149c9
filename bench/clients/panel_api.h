// The real binary of clients_bench, driven over HTTP inside the test
// sandbox: a data folder written with one network of N clients, a user with
// a password and an API token, the time from the process start to the
// status OK, single client adds and deletes through the REST API, and the
// rate of authenticated reads with a token and with a session cookie
// (measured by wrk).
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/record_codec.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "bench/support/bench_support.h"
#include "bench/support/chain_rules.h"
#include "config/config.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/accounts/api_tokens.h"
#include "corvatel/networks/networks.h"
#include "corvatel/wireguard/wireguard_settings.h"
#include "http/http_client.h"

namespace corvatel::bench {

// The binary this build made, or the one CORVATEL_BENCH_BINARY names (an
// older build, to compare against in the same sandbox).
inline const char* PanelBinary() {
  const char* other = std::getenv("CORVATEL_BENCH_BINARY");
  return other != nullptr && *other != '\0' ? other : CORVATEL_BUILT_BINARY;
}

}  // namespace corvatel::bench

#define CORVATEL_BINARY ::corvatel::bench::PanelBinary()
#include "http/running_panel.h"

namespace corvatel::bench {

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A WireGuard key of the right form; the load reads keys without checking
// that they belong together.
inline std::string RandomKey() {
  unsigned char raw[32];
  RAND_bytes(raw, sizeof raw);
  unsigned char text[45];
  EVP_EncodeBlock(text, raw, sizeof raw);
  return std::string(reinterpret_cast<char*>(text), 44);
}

inline std::string ClientAddress(int second, int index) {
  return "10." + std::to_string(second) + "." + std::to_string(index / 250) + "." +
         std::to_string(2 + index % 250);
}

// The persistent keep-alive of the peers: 0 unless CORVATEL_BENCH_KEEPALIVE
// names seconds. With a keep-alive, every peer that has no endpoint yet
// makes the WireGuard daemon start a handshake at once and again every few
// seconds. In the sandbox that daemon is wireguard-go, which at 16,383
// peers spends one to two cores on it without end: every process on the
// large side then runs slower, whatever the panel does. Set it to time the
// panel beside that load.
inline int64_t BenchKeepAlive() {
  const char* seconds = std::getenv("CORVATEL_BENCH_KEEPALIVE");
  return seconds != nullptr ? std::max<int64_t>(0, std::atoll(seconds)) : 0;
}

constexpr int kApiPort = 18097;
constexpr char kApiNetwork[] = "api";
constexpr char kBenchUser[] = "benchadmin";
constexpr char kBenchPassword[] = "bench-password-1";

// The panel's data folder as a start finds it: the network "api" on
// 10.70.0.0/16 with WireGuard and `clients` clients (no bandwidth limits:
// the sandbox's tc stands in for `fw` filters line by line), the WireGuard
// settings with the keep-alive of BenchKeepAlive, an administrator with a password and an API token, whose text is returned.
// Clients are named by `name` (their index in, the name out); the default
// numbers them in order.
inline std::string WriteApiPanelData(int clients,
                                     const std::function<std::string(int)>& name = nullptr) {
  testing::PrepareHost({"WebPort=" + std::to_string(kApiPort), "LogLevel=ERROR"});
  Config.DataDir = testing::kPanelDataDir;
  WireGuardSettings wireguard;
  wireguard.SetDefault();
  wireguard.KeepAlive = BenchKeepAlive();
  (void)wireguard.Write();
  Network nw;
  nw.Name = NetworkName::FromText(kApiNetwork);
  nw.Address = Cidr::FromText("10.70.0.0/16");
  nw.AddressWireGuard = HostAddress::FromText("10.70.0.1");
  nw.AddressOpenVPN = HostAddress::FromText("10.70.255.254");
  nw.AddressIKEv2 = HostAddress::FromText("10.70.255.253");
  nw.Upstream = "203.0.113.7";
  nw.BDownload = nw.BUpload = Bandwidth::FromText("0");
  nw.WireGuard.emplace();
  nw.WireGuard->Enabled = true;
  nw.WireGuard->ListenPort = Port::FromText("51830");
  nw.WireGuard->InterfaceName = "wg51830";
  nw.WireGuard->PrivateKey = RandomKey();
  nw.WireGuard->PublicKey = RandomKey();
  for (int i = 0; i < clients; ++i) {
    Client client;
    client.Name = ClientName::FromText(name ? name(i) : "k" + std::to_string(i));
    client.Username = client.Name.Text();
    client.Password = "benchpassword";
    client.NetworkName = nw.Name;
    client.IPv4 = HostAddress::FromText(ClientAddress(70, i));
    client.Status = ClientStatus::Enabled();
    client.Mangle = TrafficMark::FromText(std::to_string(i + 1));
    client.BDownload = client.BUpload = Bandwidth::FromText("0");
    client.WireGuard = ClientWireGuard{RandomKey(), RandomKey()};
    nw.Clients[client.Name.Text()] = client;
  }
  (void)nw.Write();

  User user;
  user.Username = kBenchUser;
  user.Email = "bench@example.org";
  user.Password = GetBcryptHash(kBenchPassword);
  user.Groups = {"admin"};
  testing::WriteDataFile("users/" + user.Username, EncodeRecord(user));
  const std::string token = generateTokenString();
  ApiToken record;
  record.TokenHash = hashToken(token);
  record.Username = kBenchUser;
  record.Name = "bench";
  testing::WriteDataFile("api_tokens/" + record.TokenHash, EncodeRecord(record));
  return token;
}

inline testing::HttpAnswer Call(const std::string& method, const std::string& target,
                                const testing::HttpRequest::HeaderList& headers,
                                std::optional<std::string> body = std::nullopt) {
  return testing::Fetch(testing::HttpTarget(kApiPort),
                        testing::HttpRequest(method, target, headers, std::move(body)));
}

inline testing::HttpRequest::HeaderList Bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// Starts the panel; the seconds until its status reads "OK", or a negative
// number when it did not get there within five minutes.
inline double StartToStatusOK(std::optional<testing::RunningPanel>& panel, const std::string& token) {
  const auto start = Clock::now();
  panel.emplace();
  while (Clock::now() - start < std::chrono::minutes(5)) {
    testing::HttpAnswer status = Call("GET", "/api/v1/system/status", Bearer(token));
    if (status.status == 200 && Contains(status.body, "\"status\":\"OK\"")) {
      return Seconds(Clock::now() - start);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// The audit that follows every load walks every client; adds timed while it
// runs would time the audit too. Waits (up to five minutes) until it ended.
inline void WaitForAudit(const std::string& token) {
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::minutes(5)) {
    testing::HttpAnswer status = Call("GET", "/api/v1/integrity/status", Bearer(token));
    if (status.status == 200 && Contains(status.body, "\"running\":false")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// "token=..." of a console login with the bench user's password.
inline std::string SessionCookie() {
  testing::HttpAnswer login =
      Call("POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
           std::string("username=") + kBenchUser + "&password=" + kBenchPassword + "&submit=submit");
  std::string cookie = login.Header("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

// One client added through the API (with bandwidth limits, so with a peer,
// mark rules in both directions and classes); its seconds, or a negative
// number when the add failed.
inline double TimedApiAdd(const std::string& token, const std::string& name, const std::string& ip) {
  testing::HttpRequest::HeaderList headers = Bearer(token);
  headers.emplace_back("Content-Type", "application/json");
  const std::string body = R"({"name":")" + name + R"(","username":")" + name +
                           R"(","network_name":")" + kApiNetwork + R"(","ipv4":")" + ip +
                           R"(","b_download":"20","b_upload":"10"})";
  const auto start = Clock::now();
  testing::HttpAnswer added = Call("POST", "/api/v1/client", headers, body);
  const double seconds = Seconds(Clock::now() - start);
  if (added.status != 200) {
    std::printf("    add %s: %d %s\n", name.c_str(), added.status, added.body.c_str());
    return -1;
  }
  return seconds;
}

inline double TimedApiDelete(const std::string& token, const std::string& name) {
  const auto start = Clock::now();
  testing::HttpAnswer deleted = Call("DELETE", "/api/v1/client/" + name, Bearer(token), "");
  const double seconds = Seconds(Clock::now() - start);
  return deleted.status == 200 ? seconds : -1;
}

// Requests per second of wrk's keep-alive GETs of the status with `header`.
inline double StatusRate(const std::string& header, int seconds) {
  const std::string out =
      Output("wrk", {"-t2", "-c8", "-d" + std::to_string(seconds) + "s", "-H", header,
                     "http://127.0.0.1:" + std::to_string(kApiPort) + "/api/v1/system/status"});
  for (const std::string& line : SplitString(out, '\n')) {
    if (line.starts_with("Requests/sec:")) return std::atof(line.c_str() + 13);
  }
  return 0;
}

}  // namespace corvatel::bench
