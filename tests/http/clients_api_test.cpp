// The client endpoints of the real binary, driven as a script would drive
// them with an API token: a client added without an address and its
// working configuration, the refusals with their messages and field hints,
// key changes that reach the live peer, traffic and the online list; and
// the console's wg0.conf download, only for a client that has a WireGuard
// configuration.
//
// Each test starts the panel on a host whose default route leaves through a
// public-looking address, and makes the network "office" through the API.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "http/api_caller.h"
#include "http/vpn_host.h"
#include "http/running_panel.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr char kClientsPublicAddress[] = "203.0.113.10";
constexpr char kOperatorPassword[] = "operators-password";

// Command output ends in a newline, which would spoil the exact comparisons and the JSON and shell
// text built from it.
std::string TrimmedOutput(const std::string& text) { return std::string(TrimSpace(text)); }

class ClientsApiTest : public ::testing::Test {
 protected:
  // The account and its token are written before the panel starts, whereas the network is made
  // through the running panel. The password hash serves only the console log-in of the last test;
  // all the other requests use the token.
  void SetUp() override {
    PrepareHost({});
    AddPublicUplink(kClientsPublicAddress);
    AddGroup("operators", {"client:read", "client:write", "client:delete", "network:read",
                           "network:write", "system_config:read"});
    AddUser({.username = "operator", .groups = {"operators"}, .password_hash = GetBcryptHash(kOperatorPassword)});
    token_ = AddToken("operator");
    StartPanel(panel_, token_);
    ApiAnswer network = Post("/network", token_,
                             {{"name", "office"},
                              {"address", "10.8.0.0/24"},
                              {"wireguard", {{"enabled", true}}}});
    // Without the network none of the tests has anything to work on, so this is an ASSERT: a fatal
    // failure in SetUp keeps the test body from running.
    ASSERT_EQ(network.status, 200) << network.raw;
  }

  // Stops the panel first and only then clears the links and addresses, so the next test starts
  // from a host without this one's VPN state.
  void TearDown() override {
    panel_.reset();
    ClearVpnHostState();
  }

  // Returns the client as the panel answered it, including the name, username and address it
  // chose. A refused add is recorded by EXPECT and not ASSERT, since a fatal assertion cannot be
  // used in a function that returns a value.
  Json AddClient(const Json& body) {
    ApiAnswer added = Post("/client", token_, body);
    EXPECT_EQ(added.status, 200) << added.raw;
    return added.data();
  }

  // Returns an answer whose data is one string. Anything else becomes "", as get<std::string>()
  // would throw on another JSON type and end the test before its comparison could report the
  // difference.
  std::string Text(const std::string& target) {
    ApiAnswer answer = Get(target, token_);
    EXPECT_EQ(answer.status, 200) << target << " " << answer.raw;
    return answer.data().is_string() ? answer.data().get<std::string>() : "";
  }

  // Reads a file under the panel's data folder. An unreadable file and an empty one both give "",
  // so a test that needs the file to exist must compare with a text that is not empty.
  static std::string DataFile(const std::string& relative) {
    auto text = ReadWholeFile(std::string(kPanelDataDir) + relative);
    return text ? *text : "";
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

TEST_F(ClientsApiTest, AddedWithoutAnAddressGetsTheFirstFreeOneAndAWorkingConfiguration) {
  const Json client = AddClient({{"network_name", "office"}});
  EXPECT_EQ(client["name"], "client_1");
  EXPECT_EQ(client["username"], "user_1");
  EXPECT_EQ(client["ipv4"], "10.8.0.2");
  EXPECT_EQ(client["b_download"], "0");
  EXPECT_EQ(client["status"], "enable");
  EXPECT_EQ(client["protocols"], Json::parse(R"({"wireguard":true,"openvpn":false,"ikev2":false})"));
  // The client's own answer has no wireguard member, so the keys must be asked for at their own
  // endpoint, as is done below.
  EXPECT_FALSE(client.contains("wireguard"));
  // The list, the single read-out and the answer to the add must be the same object, so a field
  // present in only one of them fails here.
  EXPECT_EQ(Get("/client", token_).data(), Json::array({client}));
  EXPECT_EQ(Get("/client/client_1", token_).data(), client);

  const Json keys = Get("/client/client_1/wireguard/keys", token_).data();
  const std::string serverKey = Get("/network/office", token_).data()["wireguard"]["public_key"];
  const std::string config = Text("/client/client_1/config/text");
  // The comparison is exact, including the line that holds only a tab and the missing newline at
  // the end. The client's address carries the network's /24 here, while the live link below allows
  // it as a /32.
  EXPECT_EQ(config, "[Interface]\n"
                    "\tAddress = 10.8.0.2/24\n"
                    "\tDNS = 8.8.8.8,1.1.1.1\n"
                    "\tMTU = 1420\n"
                    "\tPrivateKey = " + keys["private_key"].get<std::string>() + "\n"
                    "\t\n"
                    "[Peer]\n"
                    "\tPersistentKeepalive = 25\n"
                    "\tEndpoint = 203.0.113.10:51820\n"
                    "\tPublicKey = " + serverKey + "\n"
                    "\tAllowedIPs = 0.0.0.0/0");
  EXPECT_EQ(Text("/client/client_1/wireguard/profile"), config);
  EXPECT_THAT(Text("/client/client_1/config/qr"), ::testing::StartsWith("iVBORw0KGgo"));

  // The live link carries the peer, and the read-outs see it.
  EXPECT_THAT(Shell("wg show wg51820 allowed-ips"),
              HasSubstr(keys["public_key"].get<std::string>() + "\t10.8.0.2/32"));
  // The dump is read from a peer that has never connected, hence the handshake time of "0".
  const Json dump = Get("/client/client_1/dump", token_).data();
  EXPECT_EQ(dump["allowed_ips"], "10.8.0.2/32");
  EXPECT_EQ(dump["latest_handshake"], "0");
  EXPECT_EQ(Text("/client/client_1/firewall/mangle"),
            "0.0.0.0/0 -> 10.8.0.2 MARK 0x8001 Pkt:0 Bytes:0\n"
            "10.8.0.2 -> 0.0.0.0/0 MARK 0x1 Pkt:0 Bytes:0\n");

  // The answer is a token of 80 lower-case hexadecimal digits. The stored list must then tie a
  // link to this client's name.
  const ApiAnswer link = Post("/client/client_1/otl", token_, Json::object());
  EXPECT_THAT(link.data().get<std::string>(), MatchesRegex("[0-9a-f]{80}"));
  EXPECT_THAT(DataFile("otl/list"), HasSubstr("\"account\":\"client_1\""));

  // Deletion is followed to each place that knew the client: the single read-out, the list, its
  // folder on disk and the peer on the live link.
  ApiAnswer deleted = Delete("/client/client_1", token_);
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(deleted.data(), "success");
  ApiAnswer gone = Get("/client/client_1", token_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.message(), "Client not found");
  EXPECT_EQ(Get("/client", token_).data(), Json::array());
  EXPECT_FALSE(std::filesystem::exists(std::string(kPanelDataDir) + "clients/client_1"));
  EXPECT_THAT(Shell("wg show wg51820 allowed-ips"), Not(HasSubstr("10.8.0.2/32")));
}

TEST_F(ClientsApiTest, RefusalsCarryTheirMessageAndFieldAndChangeNothing) {
  const Json laptop = AddClient({{"name", "laptop"}, {"network_name", "office"}});
  // The stored file is kept as text, so that after all the refusals even a rewrite that leaves the
  // API's answer unchanged would show.
  const std::string laptopFile = DataFile("clients/laptop/laptop");
  // A valid public key that belongs to some other private key. It passes the format check, so only
  // the comparison of the pair can refuse it.
  const std::string otherKey = TrimmedOutput(Shell("wg genkey | wg pubkey"));
  const std::string privateKey = TrimmedOutput(Shell("wg genkey"));

  // The body is optional so that a request without a body stays distinct from one with an empty
  // body, which POST /client must refuse as invalid.
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
    int status;
    std::string message;
    Json fields;  // null: no `fields` member
  };
  // This is 44 characters long, the right length for a key, but lacks the "=" that ends the base64
  // of 32 bytes. Only the check of the ending can refuse it.
  const std::string notEndingInPad = std::string(43, 'A') + "A";
  const std::vector<Case> cases = {
      {"GET", "/client/ghost", {}, 404, "Client not found", nullptr},
      {"GET", "/client/ghost/config/text", {}, 404, "Client not found", nullptr},
      {"GET", "/client/ghost/traffic/2024/2", {}, 404, "Client not found", nullptr},
      // The name is checked before it becomes a path.
      {"GET", "/client/..%2Fnetworks%2Foffice/config/text", {}, 404, "Client not found", nullptr},
      {"DELETE", "/client/..%2Fnetworks%2Foffice", "", 400, "Client with this name does not exist",
       {{"name", "Client with this name does not exist"}}},
      {"DELETE", "/client/ghost", "", 400, "Client with this name does not exist",
       {{"name", "Client with this name does not exist"}}},
      {"PUT", "/client/laptop/wireguard/keys",
       Json{{"private_key", notEndingInPad}, {"public_key", otherKey}}.dump(), 400,
       "Private Key format is invalid",
       {{"wg_private_key", "Private Key format is invalid (must be 44-char base64)"}}},
      {"PUT", "/client/laptop/wireguard/keys", "{}", 400, "Private Key format is invalid",
       {{"wg_private_key", "Private Key format is invalid (must be 44-char base64)"}}},
      {"PUT", "/client/laptop/wireguard/keys",
       Json{{"private_key", privateKey}, {"public_key", "short="}}.dump(), 400,
       "Public Key format is invalid",
       {{"wg_public_key", "Public Key format is invalid (must be 44-char base64)"}}},
      {"PUT", "/client/laptop/wireguard/keys",
       Json{{"private_key", privateKey}, {"public_key", otherKey}}.dump(), 400,
       "Public Key does not match Private Key",
       {{"wg_public_key", "Public Key does not match Private Key"}}},
      {"GET", "/client/laptop/traffic/x/5", {}, 400, "Wrong year setting", nullptr},
      {"GET", "/client/laptop/traffic/2024/y", {}, 400, "Wrong month setting", nullptr},
      {"POST", "/client", R"({"network_name":"office","ipv4":"10.8.0.2"})", 400,
       "IP address already in use", {{"ipv4", "IP address already in use"}}},
      {"POST", "/client", "{}", 400, "Network not valid", {{"network_name", "Network not valid"}}},
      {"POST", "/client", "", 400, "Invalid request body", nullptr},
      {"POST", "/client", "{", 400, "Invalid request body", nullptr},
      {"POST", "/client", R"({"network_name":"office","b_download":5})", 400,
       "Invalid request body", {{"b_download", "Must be text"}}},
      {"PUT", "/client/laptop", "{", 400, "Invalid request body", nullptr},
      {"PUT", "/client/laptop", R"({"ipv4":"10.8.0.9","status":false})", 400,
       "Invalid request body", {{"status", "Must be text"}}},
      {"PUT", "/client/laptop", R"({"name":"other","ipv4":"10.8.0.9"})", 400,
       "Client name cannot be changed", {{"name", "Client name cannot be changed"}}},
      // A value that would not be taken is refused, not quietly replaced.
      {"PUT", "/client/laptop", R"({"b_download":"fast"})", 400,
       "Download bandwidth must be a whole number from 0 to 10000",
       {{"b_download", "Download bandwidth must be a whole number from 0 to 10000"}}},
      {"PUT", "/client/laptop", R"({"b_upload":"10001"})", 400,
       "Upload bandwidth must be a whole number from 0 to 10000",
       {{"b_upload", "Upload bandwidth must be a whole number from 0 to 10000"}}},
      {"PUT", "/client/laptop", R"({"status":"paused"})", 400, "Status must be enable or disable",
       {{"status", "Status must be enable or disable"}}},
      // A name becomes a file name, and part of comments and log lines;
      // one too long is told the limit.
      {"POST", "/client", Json{{"network_name", "office"}, {"name", std::string(65, 'n')}}.dump(), 400,
       "Wrong name (at most 64 characters)", {{"name", "Wrong name (at most 64 characters)"}}},
      {"GET", "/client/laptop/openvpn/profile", {}, 400,
       "Client not found in any OpenVPN-enabled network",
       nullptr},
      {"PUT", "/client/laptop/openvpn/regenerate", "{}", 400,
       "CA certificate must be generated first", nullptr},
  };
  // Only EXPECTs are used in the loop, so one wrong refusal does not hide the cases after it; the
  // trace tells which request failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.value_or(""));
    ApiAnswer answer = CallApi(c.method, c.target, token_, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    EXPECT_EQ(answer.message(), c.message);
    // Compares the whole object, so a hint for an additional field fails as much as a missing one.
    EXPECT_EQ(answer.fields(), c.fields);
  }

  // The list must hold laptop alone and unchanged, so neither a refused add nor a refused edit
  // left a trace.
  EXPECT_EQ(Get("/client", token_).data(), Json::array({laptop}));
  EXPECT_EQ(DataFile("clients/laptop/laptop"), laptopFile);
  // The encoded name "..%2Fnetworks%2Foffice" decodes to "../networks/office", which from the
  // clients folder would lead to this very file. It must still be there after the DELETE.
  EXPECT_NE(DataFile("networks/office/office"), "");
}

// Nine times "name," followed by "name" gives an order of ten columns, one more than the nine that
// exist.
std::string Repeated(const std::string& text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

constexpr char kBadQuery[] = "Invalid query parameter";
constexpr char kWholeNumber[] = "Must be a whole number";
constexpr char kLengthHint[] = "Must be from 1 to 1000";
constexpr char kSearchHint[] = "Must be at most 200 characters";
constexpr char kLimitHint[] = "Must be 1 or more";
// The hint lists every column that can be ordered by, so a new or renamed column changes this text
// as well.
constexpr char kOrderHint[] =
    "Must be column names (name, username, network_name, ipv4, wireguard, openvpn, ikev2, status, bandwidth) "
    "separated by commas, each optionally followed by :asc or :desc";

// Callers that ask for nothing get the whole list as before; the console's
// table asks for one filtered, ordered page; the add page for a few free
// addresses.
TEST_F(ClientsApiTest, TheListAnswersAPageAndTheFreeAddressesTheLowestWhenAskedFor) {
  const Json anna = AddClient({{"name", "anna"}, {"network_name", "office"}, {"b_download", "10"}});
  const Json bert = AddClient({{"name", "Bert"}, {"network_name", "office"}, {"status", "disable"}});
  const Json cleo = AddClient({{"name", "cleo"}, {"network_name", "office"}, {"b_upload", "5"}});

  ApiAnswer whole = Get("/client", token_);
  ASSERT_EQ(whole.status, 200) << whole.raw;
  // "Bert" precedes "anna" because capital letters sort before small ones by byte. Asked for with
  // order=name, the same clients come as anna, Bert, cleo.
  EXPECT_EQ(whole.data(), Json::array({bert, anna, cleo}));  // byte order of the names

  // Builds the expected answer: `total` counts the clients before the search, `filtered` those
  // that match it, and `clients` holds the requested slice. Paging changes neither count, so
  // start=9 gives an empty slice but still 3 and 3.
  const auto page = [](int total, int filtered, std::vector<Json> clients) {
    return Json{{"total", total}, {"filtered", filtered}, {"clients", clients}};
  };
  struct Case {
    std::string query;
    Json page;
  };
  // For name:desc the full order is cleo, Bert, anna, so start=1 with length=1 leaves Bert. With
  // status,name:desc "disable" sorts before "enable", which puts Bert first, and the second key
  // then orders the two enabled clients as cleo, anna. A leading "!" excludes clients that contain
  // the word, and quotes keep a phrase with its space together. The last search joins anna's
  // username with Bert's address; each occurs somewhere, but in no single client, so nothing
  // matches.
  const std::vector<Case> cases = {
      {"length=2", page(3, 3, {bert, anna})},
      {"start=2&length=2", page(3, 3, {cleo})},
      {"start=9", page(3, 3, {})},
      // Ordering ignores case; equal keys keep name order.
      {"order=name", page(3, 3, {anna, bert, cleo})},
      {"order=name:desc&start=1&length=1", page(3, 3, {bert})},
      {"order=status,name:desc", page(3, 3, {bert, cleo, anna})},
      // Unlimited first, then by the number.
      {"order=bandwidth", page(3, 3, {bert, cleo, anna})},
      // Every word must occur, in any searchable text, ignoring case.
      {"search=ANNA", page(3, 1, {anna})},
      {"search=disable", page(3, 1, {bert})},
      {"search=%2110M", page(3, 2, {bert, cleo})},              // "!10M"
      {"search=office%20%2210M%20%2F%22", page(3, 1, {anna})},  // office "10M /"
      {"search=" + anna["username"].get<std::string>() + "%20" + bert["ipv4"].get<std::string>(), page(3, 0, {})},
  };
  // Each query is checked as a whole page, so the counts and the order of the clients are compared
  // along with the clients themselves.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ApiAnswer answer = Get("/client?" + c.query, token_);
    EXPECT_EQ(answer.status, 200) << answer.raw;
    EXPECT_EQ(answer.data(), c.page);
  }

  ApiAnswer free = Get("/network/office/available_ip", token_);
  ASSERT_EQ(free.status, 200) << free.raw;
  // There must be more addresses than the limit of 2 asked for below, or a limit that was ignored
  // could go unnoticed.
  ASSERT_GT(free.data().size(), 3u);
  const std::vector<Json> all = free.data().get<std::vector<Json>>();
  // The limit must cut the same ascending list after its first entries, not choose some other two
  // addresses.
  EXPECT_EQ(Get("/network/office/available_ip?limit=2", token_).data(),
            Json(std::vector<Json>(all.begin(), all.begin() + 2)));
  // A limit beyond the number of free addresses is no error and gives the complete list.
  EXPECT_EQ(Get("/network/office/available_ip?limit=1000000", token_).data(), free.data());
}

// Out-of-bounds query parameters of the list and of the free addresses are
// refused, naming the parameter; none reaches the list or the network.
TEST_F(ClientsApiTest, QueryParametersOutOfBoundsAreRefusedNamingTheParameter) {
  struct Case {
    std::string target;
    Json fields;
  };
  // The bounds are tried just outside: a length of 0 and of 1001 for a range of 1 to 1000, and 201
  // characters for a limit of 200. A number of twenty nines does not fit in 64 bits and is
  // answered as not being a whole number, not as out of range. A trailing comma counts as an empty
  // column name, and "50x" must not be read as 50.
  const std::vector<Case> cases = {
      {"/client?length=-1", {{"length", kLengthHint}}},
      {"/client?length=0", {{"length", kLengthHint}}},
      {"/client?length=1001", {{"length", kLengthHint}}},
      {"/client?length=99999999999999999999", {{"length", kWholeNumber}}},
      {"/client?start=-25&length=25", {{"start", "Must be 0 or more"}}},
      {"/client?start=x", {{"start", kWholeNumber}}},
      {"/client?search=" + std::string(201, 'x'), {{"search", kSearchHint}}},
      {"/client?order=password", {{"order", kOrderHint}}},
      {"/client?order=name:up", {{"order", kOrderHint}}},
      {"/client?order=name,", {{"order", kOrderHint}}},
      {"/client?order=" + Repeated("name,", 9) + "name", {{"order", kOrderHint}}},
      {"/network/office/available_ip?limit=0", {{"limit", kLimitHint}}},
      {"/network/office/available_ip?limit=-3", {{"limit", kLimitHint}}},
      {"/network/office/available_ip?limit=99999999999999999999", {{"limit", kWholeNumber}}},
      {"/network/office/available_ip?limit=50x", {{"limit", kWholeNumber}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ApiAnswer answer = Get(c.target, token_);
    EXPECT_EQ(answer.status, 400) << answer.raw;
    EXPECT_EQ(answer.message(), kBadQuery);
    // Where two parameters are sent, as in start=-25&length=25, only the one out of bounds is
    // named.
    EXPECT_EQ(answer.fields(), c.fields);
  }
}

TEST_F(ClientsApiTest, ClientsAddedSideBySideGetNamesOfTheirOwn) {
  // Each writer's suggestion would be "client_1" if it were chosen outside
  // the lock that stores it. Adds run one at a time behind that lock, and
  // a slow host takes seconds for each: a few writers show the race.
  constexpr int kWriters = 6, kEach = 1;
  std::vector<std::thread> writers;
  // One slot for each request, allocated before the threads run. Writer w stores its answer i at w
  // * kEach + i, so no two threads touch the same element and no lock is needed.
  std::vector<int> statuses(kWriters * kEach);
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop goes on changing it while the thread runs. The
    // rest is captured by reference, which holds because the threads are joined before those
    // variables go out of scope.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) statuses[w * kEach + i] = Post("/client", token_, {{"network_name", "office"}}).status;
    });
  }
  // The joins come before any reading: only then are all statuses written and all adds answered.
  for (auto& writer : writers) writer.join();
  EXPECT_THAT(statuses, ::testing::Each(200));
  std::set<std::string> names, usernames;
  for (const Json& client : Get("/client", token_).data()) {
    names.insert(client["name"].get<std::string>());
    usernames.insert(client["username"].get<std::string>());
  }
  // Sets drop duplicates, so six names from six accepted adds mean that none was given out twice.
  // A shared name would also show as fewer clients in the list.
  EXPECT_EQ(names.size(), size_t{kWriters * kEach});
  EXPECT_EQ(usernames.size(), size_t{kWriters * kEach});
}

TEST_F(ClientsApiTest, EditKeysTrafficAndTheOnlineList) {
  AddClient({{"name", "laptop"}, {"network_name", "office"}});

  // The username is sent along but is not editable: the edit succeeds and the old value stays.
  // This differs from the client's name, whose change is refused with a message.
  ApiAnswer edited = Put("/client/laptop", token_,
                         {{"status", "disable"}, {"b_download", "30"}, {"username", "mallory"}});
  ASSERT_EQ(edited.status, 200) << edited.raw;
  EXPECT_EQ(edited.data()["status"], "disable");
  EXPECT_EQ(edited.data()["b_download"], "30");
  EXPECT_EQ(edited.data()["username"], "user_1");
  // Reading the client again shows that the edit was stored and not only echoed in the answer.
  EXPECT_EQ(Get("/client/laptop", token_).data(), edited.data());
  // The client is enabled again because the checks below look for its key among the peers of the
  // live link.
  ASSERT_EQ(Put("/client/laptop", token_, {{"status", "enable"}}).status, 200);

  // Kept to show afterwards that both halves changed: the private key in the answer and the public
  // key on the link.
  const Json before = Get("/client/laptop/wireguard/keys", token_).data();
  ApiAnswer renewed = Put("/client/laptop/wireguard/regenerate_keys", token_, Json::object());
  ASSERT_EQ(renewed.status, 200) << renewed.raw;
  EXPECT_NE(renewed.data()["private_key"], before["private_key"]);
  EXPECT_EQ(Get("/client/laptop/wireguard/keys", token_).data(), renewed.data());
  EXPECT_THAT(Text("/client/laptop/config/text"),
              HasSubstr("PrivateKey = " + renewed.data()["private_key"].get<std::string>()));
  const std::string peers = Shell("wg show wg51820 peers");
  EXPECT_THAT(peers, HasSubstr(renewed.data()["public_key"].get<std::string>()));
  // The replaced key must leave the link, otherwise a device that still holds the old
  // configuration could go on connecting.
  EXPECT_THAT(peers, Not(HasSubstr(before["public_key"].get<std::string>())));

  const std::string privateKey = TrimmedOutput(Shell("wg genkey"));
  // The public key is computed from the private one, because the panel refuses a pair that does
  // not match.
  const std::string publicKey = TrimmedOutput(Shell("echo " + privateKey + " | wg pubkey"));
  const Json pair = {{"private_key", privateKey}, {"public_key", publicKey}};
  ApiAnswer replaced = Put("/client/laptop/wireguard/keys", token_, pair);
  ASSERT_EQ(replaced.status, 200) << replaced.raw;
  EXPECT_EQ(replaced.data(), pair);
  // The entire output equals one key, so the replaced peer is gone and the client has not become
  // two peers.
  EXPECT_EQ(TrimmedOutput(Shell("wg show wg51820 peers")), publicKey);

  // February 2024 has 29 days, and each gets an entry even though there was no traffic: the first
  // day shows zeros, and the last date proves that the leap day is counted.
  const Json february = Get("/client/laptop/traffic/2024/2", token_).data();
  ASSERT_EQ(february.size(), 29u);
  EXPECT_EQ(february.front(), Json::parse(R"({"account":"laptop","date":"2024-02-01",)"
                                          R"("traffic_download":0,"traffic_upload":0})"));
  EXPECT_EQ(february.back()["date"], "2024-02-29");
  EXPECT_EQ(Get("/client/laptop/traffic/2021/5", token_).data(), Json::array());
  // A month of 13 is a number without days and gives an empty list, whereas text in place of the
  // month is refused with status 400.
  EXPECT_EQ(Get("/client/laptop/traffic/2024/13", token_).data(), Json::array());
  EXPECT_EQ(Get("/client/laptop/traffic/available", token_).data(), Json::array());
  // Nobody has shaken hands.
  EXPECT_EQ(Get("/client/online", token_).data(), Json::array());
}

// A key change sent while a network edit is being applied: once the status
// is OK again, the link's peers are exactly the stored keys, whatever the
// key change was answered. The rounds vary the moment the change comes, so
// that some land while the edit holds the change lock.
TEST_F(ClientsApiTest, AKeyChangedWhileTheNetworkAppliesLeavesThePeersTheStoredKeys) {
  // The rounds renew the keys of c1 to c8, one each, while every round compares the peers of all
  // 40 clients. A key put back wrongly for a client of an earlier round is therefore noticed too.
  constexpr int kClients = 40;
  constexpr int kRounds = 8;
  for (int i = 1; i <= kClients; ++i) AddClient({{"name", "c" + std::to_string(i)}, {"network_name", "office"}});
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "c" + std::to_string(round + 1);
    // `edited` is written by the thread and `renewed` by this one, and `edited` may be read only
    // after the join.
    ApiAnswer edited, renewed;
    std::thread edit([&] {
      edited = Put("/network/office", token_, {{"description", "round " + std::to_string(round)}});
    });
    // The round's number is also the delay, from 0 to 7 ms, between starting the edit and sending
    // the key change.
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    renewed = Put("/client/" + name + "/wireguard/regenerate_keys", token_, Json::object());
    edit.join();
    ASSERT_EQ(edited.status, 200) << edited.raw;
    // The key change may lose the race and be refused, but only for this reason. Any other message
    // means that it failed in some other way.
    if (renewed.status != 200) {
      EXPECT_EQ(renewed.message(), "The system should be in OK state") << renewed.raw;
    }
    // The edit's answer does not by itself mean that the link is up to date. Comparing before the
    // status is OK could catch the peers halfway through an apply.
    WaitForStatusOK(token_);

    // The keys are read afresh from the panel and not taken from `renewed`, so the comparison
    // holds whether the change was accepted or refused.
    std::set<std::string> stored;
    for (int i = 1; i <= kClients; ++i) {
      stored.insert(Get("/client/c" + std::to_string(i) + "/wireguard/keys", token_).data()["public_key"]);
    }
    const std::vector<std::string> listed = SplitString(TrimmedOutput(Shell("wg show wg51820 peers")), '\n');
    // Both sides are std::set because set_difference needs sorted ranges, and wg lists the peers
    // in an order of its own.
    const std::set<std::string> peers(listed.begin(), listed.end());
    std::vector<std::string> stale, missing;
    // The two differences tell the failures apart: a peer without a stored key points to an old
    // key put back, a stored key without a peer to a client that cannot connect.
    std::ranges::set_difference(peers, stored, std::back_inserter(stale));
    std::ranges::set_difference(stored, peers, std::back_inserter(missing));
    EXPECT_THAT(stale, ::testing::IsEmpty()) << "peers whose keys are not stored (a replaced key)";
    EXPECT_THAT(missing, ::testing::IsEmpty()) << "stored keys that are no peer";
  }
}

// The same race for the network's own key: an apply that began before the
// change must not put the replaced private key back on the link.
TEST_F(ClientsApiTest, ANetworkKeyChangedWhileTheNetworkAppliesLeavesTheLinkTheStoredKey) {
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The variables live within the round, so no answer carries over to the next. The thread holds
    // references to them and must be joined before the round ends.
    ApiAnswer edited, renewed;
    std::thread edit([&] {
      edited = Put("/network/office", token_, {{"description", "round " + std::to_string(round)}});
    });
    // The key change follows the start of the edit by 0 to 7 ms, a millisecond later in each
    // round.
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    renewed = Put("/network/office/wireguard/regenerate_keys", token_, Json::object());
    edit.join();
    ASSERT_EQ(edited.status, 200) << edited.raw;
    if (renewed.status != 200) {
      EXPECT_EQ(renewed.message(), "The system should be in OK state") << renewed.raw;
    }
    // Both reads below need the apply to have finished: the stored key and the link's key are
    // compared only once the panel reports that it has settled.
    WaitForStatusOK(token_);

    const std::string stored = Get("/network/office", token_).data()["wireguard"]["public_key"];
    // Only an accepted change must have its key stored. After a refusal the previous key stays,
    // and the link is still checked against it.
    if (renewed.status == 200) {
      EXPECT_EQ(stored, renewed.data()["wireguard"]["public_key"]);
    }
    // The interface derives its public key from its private key, so comparing the public half
    // shows which private key the link holds without reading it out.
    EXPECT_EQ(TrimmedOutput(Shell("wg show wg51820 public-key")), stored);
  }
}

TEST_F(ClientsApiTest, TheConsoleHandsOutAConfigurationOnlyWhereThereIsOne) {
  // "lab" runs no protocol at all; "relay" had WireGuard when "phone" was
  // added and has it off now. Neither has a configuration for its clients.
  for (const Json& network :
       {Json{{"name", "lab"}, {"address", "10.9.0.0/24"}},
        Json{{"name", "relay"}, {"address", "10.10.0.0/24"}, {"wireguard", {{"enabled", true}}}}}) {
    ApiAnswer added = Post("/network", token_, network);
    ASSERT_EQ(added.status, 200) << added.raw;
    // Each network has to be applied before the next request, because changes can be refused while
    // the system is not in its OK state.
    WaitForStatusOK(token_);
  }
  AddClient({{"name", "laptop"}, {"network_name", "office"}});
  AddClient({{"name", "bench"}, {"network_name", "lab"}});
  // The phone must be added before WireGuard is switched off on relay: it stands for a client
  // whose network had the protocol when it was added, in contrast to bench, whose network never
  // had it.
  AddClient({{"name", "phone"}, {"network_name", "relay"}});
  ApiAnswer off = Put("/network/relay", token_, {{"wireguard", {{"enabled", false}}}});
  ASSERT_EQ(off.status, 200) << off.raw;
  WaitForStatusOK(token_);
  // The console recognises the user by a session cookie and not by the API token, so this test
  // logs in with the password whose hash SetUp stored.
  const std::string cookie = LogIn("operator", kOperatorPassword);

  struct Case {
    std::string name;
    int status;
    std::string body;  // empty: the client's configuration text
    std::string location;
  };
  // A client without a configuration gets a 404 with the reason, while an unknown one is sent back
  // to the client list with a 303. The empty location of the other rows means that no redirect is
  // expected.
  const std::vector<Case> cases = {
      {"laptop", 200, "", ""},
      {"bench", 404, "WireGuard is not enabled for this client", ""},
      {"phone", 404, "WireGuard is not enabled for this client", ""},
      {"ghost", 303, "", "/client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer answer =
        Fetch(kApiConsole, HttpRequest("GET", "/client/edit/" + c.name + "/wg0.conf", {{"Cookie", cookie}}));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.Header("Location"), c.location);
    // Only the download is compared with the API's text, and it must also be marked as an
    // attachment and as not to be stored by caches, since the file contains the private key.
    if (c.status == 200) {
      EXPECT_EQ(answer.Header("Content-Disposition"), "attachment; filename=wg0.conf");
      EXPECT_EQ(answer.Header("Cache-Control"), "no-store");
      EXPECT_EQ(answer.body, Text("/client/" + c.name + "/config/text"));
      EXPECT_THAT(answer.body, HasSubstr("[Interface]"));
    } else if (c.status == 404) {
      // The whole body is the message, so the user reads the reason in the browser and does not
      // save it as a wg0.conf that no client could use.
      EXPECT_EQ(answer.body, c.body);
      EXPECT_EQ(answer.Header("Content-Disposition"), "") << "no attachment to save";
    }
  }
}

}  // namespace
}  // namespace corvatel::testing
