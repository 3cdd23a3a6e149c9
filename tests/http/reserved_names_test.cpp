// The certificate authority keeps its own entities in the folders of the
// clients' certificates: easy-rsa's "ca" (private/ca.key) and "server"
// (issued/server.crt, private/server.key), and the IKEv2 authority its key
// and certificate files. No door gives a client one of those names, in any
// case: an add and a restore refuse it naming the name, with the real
// easy-rsa's files as they were, while an ordinary name is still issued
// under the same authority. A client stored under such a name before the
// refusal loads, is reported, and gets no certificate work: its re-issue is
// refused, its profile does not hand out the server's key, and its delete
// removes the record and leaves the authority's files.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "http/api_caller.h"
#include "http/archive_calls.h"
#include "http/openvpn_fast_keys.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"
#include "support/zip_archive.h"

// A namespace of its own: the unity build puts this file beside others
// with names of the same kind.
namespace corvatel::testing::reserved_names {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kNetwork[] = "ov";
constexpr char kReserved[] = "The name is reserved for the certificate authority and the server";
const std::string kPki = std::string(kPanelDataDir) + "openvpn/pki";

// The authority's own files.
std::string AuthorityFiles() {
  return Shell("cd " + kPki +
               " && md5sum ca.crt private/ca.key issued/server.crt private/server.key reqs/server.req 2>&1");
}

// Every file of the PKI, the index and serial counters included.
std::string PkiTree() { return Shell("cd " + kPki + " && find . -type f | sort | xargs md5sum"); }

// openssl's verdict on `certificate` against the CA and its revocation
// list: ends in "OK" for a certificate of the CA that is not revoked.
std::string Verified(const std::string& certificate) {
  return Shell("openssl verify -CAfile " + kPki + "/ca.crt -crl_check -CRLfile " + kPki + "/crl.pem " + kPki + "/" +
               certificate + " 2>&1");
}

// The clients' folders under the data directory.
std::string ClientFolders() { return Shell("ls " + std::string(kPanelDataDir) + "clients"); }

size_t LogCount(const std::string& message) {
  const std::vector<std::string> messages = PanelLogMessages();
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

// A client record of the network under `name`, with values of its own.
std::string ClientRecord(const std::string& name, const std::string& ipv4, const std::string& mark) {
  return Json{{"name", name},
              {"mangle", mark},
              {"status", "enable"},
              {"username", "user_" + mark},
              {"password", "secret" + mark},
              {"ipv4", ipv4},
              {"ipv6", ""},
              {"b_download", "0"},
              {"b_upload", "0"},
              {"network_name", kNetwork}}
      .dump();
}

class ReservedNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFastOpenVpnKeys();
    token_ = StartOpenVpnPanel(panel_);
    ApiAnswer added =
        Post("/network", token_, {{"name", kNetwork}, {"address", "10.30.0.0/24"}, {"openvpn", {{"enabled", true}}}});
    ASSERT_EQ(added.status, 200) << added.raw;
    WaitForStatusOK(token_);
  }

  void TearDown() override {
    panel_.reset();
    ClearVpnHostState();
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

TEST_F(ReservedNamesTest, AnAddRefusesTheAuthoritysNamesInAnyCaseAndIssuesAnOrdinaryOne) {
  const std::string authority = AuthorityFiles();
  ASSERT_THAT(authority, Not(HasSubstr("No such file")));
  const std::string index = TextOf(kPki + "/index.txt");
  const std::string before = PkiTree();
  for (const char* name :
       {"server", "ca", "ca-key", "ca-cert", "server-key", "server-cert", "CA", "Server", "SERVER-CERT"}) {
    SCOPED_TRACE(name);
    ApiAnswer answer = Post("/client", token_, {{"name", name}, {"network_name", kNetwork}});
    EXPECT_EQ(answer.status, 400) << answer.raw;
    EXPECT_EQ(answer.message(), kReserved);
    EXPECT_EQ(answer.fields(), Json({{"name", kReserved}})) << answer.raw;
    EXPECT_EQ(PkiTree(), before);
    EXPECT_EQ(Get(std::string("/client/") + name, token_).status, 404);
  }

  ApiAnswer laptop = Post("/client", token_, {{"name", "laptop"}, {"network_name", kNetwork}});
  EXPECT_EQ(laptop.status, 200) << laptop.raw;
  EXPECT_THAT(Verified("issued/laptop.crt"), HasSubstr(".crt: OK"));
  EXPECT_EQ(AuthorityFiles(), authority);
  // The server's certificate is valid still: its index line as it was.
  EXPECT_THAT(TextOf(kPki + "/index.txt"), StartsWith(index));
  EXPECT_THAT(Verified("issued/server.crt"), HasSubstr(".crt: OK"));
}

TEST_F(ReservedNamesTest, ARestoreRefusesAClientUnderTheAuthoritysNames) {
  ASSERT_EQ(Post("/client", token_, {{"name", "c1"}, {"network_name", kNetwork}}).status, 200);
  const ZipEntries made = ArchiveEntries(CreateArchive(token_));
  ASSERT_FALSE(made.empty());
  const std::string folders = ClientFolders();
  const std::string before = PkiTree();
  for (const std::string name : {"server", "ca"}) {
    SCOPED_TRACE(name);
    const std::string entry = "clients/" + name + "/" + name;
    const std::string archive = name + ".zip";
    ASSERT_EQ(
        UploadArchive(token_, archive, PackArchive(made, {{entry, ClientRecord(name, "10.30.0.50", "77")}})).status,
        200);
    ApiAnswer restored = Put("/backups/restore", token_, {{"backup_name", archive}});
    EXPECT_EQ(restored.status, 400) << restored.raw;
    EXPECT_EQ(restored.message(), entry + ": " + kReserved + " (name)");
    WaitForStatusOK(token_);
    EXPECT_EQ(ClientFolders(), folders);
    EXPECT_EQ(PkiTree(), before);
    EXPECT_EQ(Get("/client/" + name, token_).status, 404);
  }
}

TEST_F(ReservedNamesTest, AStoredClientUnderTheAuthoritysNamesLoadsAndGetsNoCertificateWork) {
  panel_.reset();
  WriteDataFile("clients/ca/ca", ClientRecord("ca", "10.30.0.60", "60"));
  WriteDataFile("clients/server/server", ClientRecord("server", "10.30.0.61", "61"));
  const std::string authority = AuthorityFiles();
  StartPanel(panel_, token_);
  for (const std::string name : {"ca", "server"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Get("/client/" + name, token_).status, 200);
    EXPECT_EQ(LogCount("ERROR: Client " + name + ": " + kReserved + "; loaded as stored"), 1u);
    ApiAnswer reissued = Put("/client/" + name + "/openvpn/regenerate", token_, Json::object());
    EXPECT_EQ(reissued.status, 400) << reissued.raw;
    EXPECT_THAT(reissued.message(), HasSubstr("reserved for the certificate authority"));
    EXPECT_NE(Get("/openvpn/client_profile/" + name, token_).status, 200);
    EXPECT_EQ(AuthorityFiles(), authority);
  }

  ApiAnswer deleted = Delete("/client/server", token_);
  EXPECT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(Get("/client/server", token_).status, 404);
  EXPECT_FALSE(std::filesystem::exists(std::string(kPanelDataDir) + "clients/server"));
  EXPECT_EQ(AuthorityFiles(), authority);
  EXPECT_THAT(Verified("issued/server.crt"), HasSubstr(".crt: OK"));
}

}  // namespace
}  // namespace corvatel::testing::reserved_names
