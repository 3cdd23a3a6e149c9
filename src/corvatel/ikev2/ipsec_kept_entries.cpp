// The IKEv2 entries of records that cannot be read. The connection files
// and the secrets file are written from the records, which no longer name
// such a client or network; what the host held for them when the start
// read the files is written back with every rewrite, so the client keeps
// logging in with the password it was handed.
#include <mutex>

#include "base/record_file.h"
#include "base/strings.h"
#include "corvatel/ikev2/ipsec_files.h"
#include "corvatel/wireguard/online_sessions.h"

namespace corvatel {

namespace {

std::mutex kept_mu;
KeptIpsecEntries kept_entries;  // guarded by kept_mu

// The blocks of a connection file as NetworkConnectionsText writes them: a
// "conn NAME" line and its settings, ended by a blank line.
std::vector<std::string> Blocks(const std::string& text) {
  std::vector<std::string> blocks;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find("\n\n", from);
    end = end == std::string::npos ? text.size() : end + 2;
    blocks.push_back(text.substr(from, end - from));
    from = end;
  }
  return blocks;
}

// Whether `block` is one of the connections of `client` (ClientConnectionNames).
bool IsClientsBlock(const std::string& block, const std::string& client) {
  const std::string own = "conn " + std::string(kIkev2ConnectionPrefix) + client;
  const std::string line = block.substr(0, block.find('\n'));
  return line == own || line.starts_with(own + kIkev2AddressConnectionMark);
}

// The EAP identities the blocks of `text` name.
void CollectIdentities(const std::string& text, std::set<std::string>& identities) {
  constexpr std::string_view kIdentity = "eap_identity=";
  for (const std::string& line : SplitString(text, '\n')) {
    std::string_view words = TrimSpace(line);
    if (words.starts_with(kIdentity)) identities.insert(std::string(words.substr(kIdentity.size())));
  }
}

}  // namespace

void KeepIpsecEntries(const std::set<std::string>& networks, const std::set<std::string>& unreadableNetworks,
                      const std::set<std::string>& clients) {
  KeptIpsecEntries found;
  std::set<std::string> identities;
  for (const std::string& network : clients.empty() ? std::set<std::string>{} : networks) {
    auto text = ReadWholeFile(IpsecConnectionFile(network));
    if (!text) continue;
    for (const std::string& block : Blocks(*text)) {
      for (const std::string& client : clients) {
        if (!IsClientsBlock(block, client)) continue;
        found.blocks[network] += block;
        CollectIdentities(block, identities);
      }
    }
  }
  for (const std::string& network : unreadableNetworks) {
    auto text = ReadWholeFile(IpsecConnectionFile(network));
    if (!text) continue;
    found.files[network] = *text;
    CollectIdentities(*text, identities);
  }
  if (auto secrets = identities.empty() ? Result<std::string>(Error{"none asked"}) : ReadWholeFile(kIpsecSecretsFile)) {
    for (const std::string& line : SplitString(*secrets, '\n')) {
      const size_t colon = line.find(" : EAP ");
      if (colon != std::string::npos && identities.contains(line.substr(0, colon))) {
        found.secretLines.push_back(line);
      }
    }
  }
  std::lock_guard lock(kept_mu);
  kept_entries = std::move(found);
}

KeptIpsecEntries KeptIpsecEntriesNow() {
  std::lock_guard lock(kept_mu);
  return kept_entries;
}

}  // namespace corvatel
