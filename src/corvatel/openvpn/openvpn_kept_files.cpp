// The client-config files and password lines of clients whose record
// cannot be read. A server's files are written from its network's records,
// which no longer name such a client; its files, as the host held them
// when the servers were committed, are written back with every rewrite, so
// the client keeps logging in with what it was handed. The password lines
// carry hashes only.
#include <mutex>

#include "base/record_file.h"
#include "base/strings.h"
#include "corvatel/openvpn/openvpn_servers.h"

namespace corvatel {

namespace {

std::mutex kept_files_mu;
std::map<std::string, KeptClientFiles> kept_files;  // by network; guarded by kept_files_mu

}  // namespace

void KeepOpenVpnClientFiles(const std::set<std::string>& networks, const std::set<std::string>& clients) {
  std::map<std::string, KeptClientFiles> found;
  for (const std::string& network : clients.empty() ? std::set<std::string>{} : networks) {
    for (const std::string& client : clients) {
      if (auto text = ReadWholeFile(OpenVpnClientConfigFile(network, client))) found[network].configs[client] = *text;
    }
    auto passwords = ReadWholeFile(OpenVpnPasswordFile(network));
    if (!passwords) continue;
    for (const std::string& line : SplitString(*passwords, '\n')) {
      const std::vector<std::string> fields = SplitString(line, ':');
      if (fields.size() >= 3 && clients.contains(fields[1])) found[network].passwordLines.push_back(line);
    }
  }
  std::lock_guard lock(kept_files_mu);
  kept_files = std::move(found);
}

KeptClientFiles KeptOpenVpnClientFilesOf(const std::string& network) {
  std::lock_guard lock(kept_files_mu);
  auto found = kept_files.find(network);
  return found == kept_files.end() ? KeptClientFiles{} : found->second;
}

}  // namespace corvatel
