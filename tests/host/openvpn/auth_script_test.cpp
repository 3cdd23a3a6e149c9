// The generated auth script run as the servers run it: as nobody, with the
// credentials in a file and the server's variables in its environment,
// against the password file the panel writes for a network.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "support/said.h"

namespace corvatel {
namespace {

using ::testing::HasSubstr;

// The network is not set here: the test names it when it commits the passwords. Every client
// shares one address, so no case can turn on it.
Client Member(const std::string& name, const std::string& password, const std::string& status = "enable") {
  Client client;
  client.Name = ClientName::FromText(name);
  client.Username = "u_" + name;
  client.Password = password;
  client.Status = ClientStatus::FromText(status);
  client.IPv4 = HostAddress::FromText("10.9.0.2");
  return client;
}

// The script's exit status for `username`/`password` from a certificate of
// `commonName` on the server of `network`.
int Login(const std::string& network, const std::string& commonName, const std::string& username,
          const std::string& password) {
  // One fixed path, overwritten by each call, so two logins must not run at once.
  const std::string credentials = "/tmp/auth-credentials";
  // The temporary stream is closed at the end of this statement, so both lines are on disk before
  // the script starts.
  std::ofstream(credentials) << username << "\n" << password << "\n";
  // The script runs as nobody and must be able to read the file whatever the umask.
  chmod(credentials.c_str(), 0644);
  // A shell parses this line unquoted, so network and commonName must be plain words. The password
  // goes through the file, which keeps its "$" and space from the shell.
  const std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups env config=/etc/openvpn/corvatel/" +
                              network + ".conf common_name=" + commonName +
                              " untrusted_ip=203.0.113.20 /etc/openvpn/corvatel/auth.sh " + credentials;
  int status = std::system(command.c_str());
  // An exit status of 1 arrives from system() as 256, hence the decoding. A script killed by a
  // signal gives -1, which no case expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OpenVpnAuthScriptTest, AcceptsOnlyTheOwnerOfTheUserNameWithItsPassword) {
  Network office;
  office.Name = NetworkName::FromText("office");
  office.Clients["alice"] = Member("alice", "se:cr$et 1");
  office.Clients["bob"] = Member("bob", "bobpass");
  office.Clients["carol"] = Member("carol", "carolpass", "disable");
  Network lab;
  lab.Name = NetworkName::FromText("lab");
  lab.Clients["dave"] = Member("dave", "davepass");
  EXPECT_EQ(Said(CommitAuthScript()), "success");
  EXPECT_EQ(Said(CommitAuthPasswords("office", office)), "success");
  EXPECT_EQ(Said(CommitAuthPasswords("lab", lab)), "success");

  struct Case {
    const char* name;
    const char* network;
    const char* cn;
    const char* user;
    const char* password;
    int status;
  };
  // The wrong password is the right one cut at its space, so a script comparing only the first
  // word would fail here. Carol and dave give their own correct passwords, leaving status and
  // network as the only grounds for refusal.
  const Case cases[] = {
      {"owner with its password, colon and all", "office", "alice", "u_alice", "se:cr$et 1", 0},
      {"wrong password", "office", "alice", "u_alice", "se:cr$et", 1},
      {"another client's password and user name", "office", "alice", "u_bob", "bobpass", 1},
      {"another client's certificate", "office", "bob", "u_alice", "se:cr$et 1", 1},
      {"disabled client", "office", "carol", "u_carol", "carolpass", 1},
      {"client of another network", "office", "dave", "u_dave", "davepass", 1},
      {"its own network", "lab", "dave", "u_dave", "davepass", 0},
      {"empty password", "office", "alice", "u_alice", "", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Login(c.network, c.cn, c.user, c.password), c.status) << c.name;
  }
  // Every refusal exits with 1; the log lines tell the reasons apart.
  auto log = ReadWholeFile("/etc/openvpn/corvatel/logs/auth.log");
  ASSERT_TRUE(log.ok());
  EXPECT_THAT(*log, HasSubstr("AUTH OK: user='u_alice' matched in office"));
  EXPECT_THAT(*log, HasSubstr("AUTH FAILED: user='u_alice' does not belong to cn=bob"));
  EXPECT_THAT(*log, HasSubstr("AUTH FAILED: empty username or password"));
}

}  // namespace
}  // namespace corvatel
