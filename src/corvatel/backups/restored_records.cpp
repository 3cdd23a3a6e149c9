#include "corvatel/backups/restored_records.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/files.h"
#include "base/record_codec.h"
#include "base/record_reading.h"
#include "base/validators.h"
#include "config/config.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/accounts/api_tokens.h"
#include "corvatel/accounts/permissions.h"
#include "corvatel/backups/restored_decoding.h"
#include "corvatel/backups/restored_pki.h"
#include "corvatel/backups/store_list.h"
#include "corvatel/ikev2/ikev2_conf.h"
#include "corvatel/networks/networks.h"
#include "corvatel/networks/service_relations.h"
#include "corvatel/openvpn/openvpn_settings.h"
#include "corvatel/operations/client_operations.h"
#include "corvatel/operations/host_judgement.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/wireguard/upstreams.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

namespace {

// Where the records of the stores are read: the staged folder of a store
// the restore replaces, the live one of any other.
class RestoredTree {
 public:
  RestoredTree(std::string stagedRoot, std::vector<std::string> stores)
      : staged_(std::move(stagedRoot)), stores_(std::move(stores)) {}

  bool Replaces(const std::string& store) const {
    return std::find(stores_.begin(), stores_.end(), store) != stores_.end();
  }
  // The folder of `relative`'s store, ending in "/".
  std::string RootOf(const std::string& relative) const {
    return Replaces(relative.substr(0, relative.find('/'))) ? staged_ : Config.DataDir;
  }
  // The content of the record file `relative`; nullopt when there is none,
  // as its store's reader then makes none (or writes its defaults).
  std::optional<Result<std::string>> Read(const std::string& relative) const {
    const std::string path = RootOf(relative) + relative;
    if (!FileExists(path)) return std::nullopt;
    return ReadWholeFile(path);
  }
  // The entries of the folder `relative` (a store that keeps one record per
  // entry), sorted, so that the first refusal is always the same one.
  std::vector<std::string> List(const std::string& relative) const {
    auto entries = ListDirectory(RootOf(relative) + relative);
    if (!entries) return {};
    std::sort(entries->begin(), entries->end());
    return *entries;
  }

 private:
  std::string staged_;
  std::vector<std::string> stores_;
};

// The refusal of a restore for the record file `entry`: the check's own
// message, then the key it is about.
Outcome RecordRefused(const std::string& entry, const Outcome& checked) {
  std::string message = entry + ": " + checked.message();
  if (!checked.field().empty()) message += " (" + checked.field() + ")";
  return Outcome::Refused(std::move(message));
}

// A check's message that names its field after a "|" ("The name is
// reserved for the certificate authority and the server|name") is
// answered with the field in its place.
Outcome RecordRefused(const std::string& entry, const std::string& message) {
  const size_t bar = message.rfind('|');
  if (bar == std::string::npos) return RecordRefused(entry, Outcome::Refused(message));
  return RecordRefused(entry, Outcome::Refused(message.substr(0, bar), message.substr(bar + 1)));
}

// A record file must hold a JSON object: anything else would be read as no
// record (or as the defaults) and lose what the archive meant to bring.
Outcome DecodableRecord(const std::string& entry, const Result<std::string>& content) {
  if (!content) return RecordRefused(entry, "cannot be read: " + content.error().message);
  auto parsed = ParseJson(*content);
  if (!parsed && parsed.error().message == kJsonTooDeep) return RecordRefused(entry, kJsonTooDeep);
  if (!parsed || !parsed->is_object()) return RecordRefused(entry, "is not a JSON object");
  return Outcome::Done();
}

// The same, and every value of it of the type the record `R` keeps there:
// the reader would pass over one that is not, and load the record without
// it.
template <Record R>
Outcome DecodableRecord(const std::string& entry, const Result<std::string>& content) {
  if (Outcome decodable = DecodableRecord(entry, content); !decodable.IsDone()) return decodable;
  if (Outcome whole = DecodesWhole<R>(*content); !whole.IsDone()) return RecordRefused(entry, whole);
  return Outcome::Done();
}

// The same, and a record its reader finds in it: a file that holds none of
// the record's keys is one the store keeps as unreadable.
template <Record R>
Outcome ReadableRecord(const std::string& entry, const Result<std::string>& content) {
  if (Outcome decodable = DecodableRecord<R>(entry, content); !decodable.IsDone()) return decodable;
  if (std::optional<std::string> problem = RecordShapeProblem<R>(*ParseJson(*content))) {
    return RecordRefused(entry, *problem);
  }
  return Outcome::Done();
}

// Runs `check` on the content of the single record file `entry` when the
// restore replaces its store and the staged tree holds it.
Outcome CheckSingleRecord(const RestoredTree& tree, const std::string& entry,
                          const std::function<Outcome(const std::string& content)>& check) {
  if (!tree.Replaces(entry.substr(0, entry.find('/')))) return Outcome::Done();
  auto content = tree.Read(entry);
  if (!content) return Outcome::Done();
  if (Outcome decodable = DecodableRecord(entry, *content); !decodable.IsDone()) return decodable;
  if (Outcome checked = check(**content); !checked.IsDone()) return RecordRefused(entry, checked);
  return Outcome::Done();
}

// Hands each upstream file the reader takes (".json", not a leftover of an
// interrupted write) of a restored store to `check`, with its entry; the
// first refusal, or done.
Outcome EachRestoredUpstream(const RestoredTree& tree,
                             const std::function<Outcome(const std::string& entry, const Result<std::string>& content)>& check) {
  if (!tree.Replaces("upstreams")) return Outcome::Done();
  for (const std::string& file : tree.List("upstreams")) {
    if (file.starts_with('.') || !file.ends_with(".json")) continue;
    const std::string entry = "upstreams/" + file;
    auto content = tree.Read(entry);
    if (!content) continue;
    if (Outcome checked = check(entry, *content); !checked.IsDone()) return checked;
  }
  return Outcome::Done();
}

// Each restored upstream passes the checks of an add.
Outcome CheckUpstreams(const RestoredTree& tree) {
  return EachRestoredUpstream(tree, [](const std::string& entry, const Result<std::string>& content) {
    if (Outcome decodable = DecodableRecord<WgUpstream>(entry, content); !decodable.IsDone()) return decodable;
    WgUpstream upstream;
    (void)DecodeRecordOver(*content, upstream);
    if (Outcome checked = upstream.Validate(); !checked.IsDone()) return RecordRefused(entry, checked);
    return Outcome::Done();
  });
}

// Each restored upstream judged against this host and the networks the
// data directory will hold, once its file passed CheckUpstreams.
Outcome JudgeRestoredUpstreams(const RestoredTree& tree, const std::map<std::string, Network>& networks) {
  return EachRestoredUpstream(tree, [&networks](const std::string& entry, const Result<std::string>& content) {
    WgUpstream upstream;
    (void)DecodeRecordOver(*content, upstream);
    if (Outcome judged = JudgeUpstreamOnHost(upstream, nullptr, networks); !judged.IsDone()) {
      return RecordRefused(entry, judged);
    }
    return Outcome::Done();
  });
}

// The service settings the restored networks' servers will fall back on:
// the archive's where it brings them, read over the live ones as the load
// reads them.
ServiceFallbacks RestoredServiceFallbacks(const RestoredTree& tree) {
  WireGuardSettings wireguard = WGSettings.Get();
  OpenVpnSettings openvpn = OpenVPNSettings.Get();
  if (auto content = tree.Read("wireguard/settings.conf"); tree.Replaces("wireguard") && content && *content) {
    (void)DecodeRecordOver(**content, wireguard);
  }
  if (auto content = tree.Read("openvpn/OpenVpnSettings.conf"); tree.Replaces("openvpn") && content && *content) {
    (void)DecodeRecordOver(**content, openvpn);
  }
  return ServiceFallbacksOf(wireguard, openvpn);
}

// --- Networks and clients ---

// The refusal of an IKEv2 service that will be on while `census` holds one
// of its ports for something else.
Outcome IKEv2PortsFree(const PortCensus& census) {
  std::optional<HeldPort> held = IKEv2PortsHeld(census);
  if (!held) return Outcome::Done();
  return RecordRefused("ikev2/IKEv2.conf", Outcome::Refused("Port " + std::to_string(held->port) +
                                                                " already in use by " + held->owner.owner,
                                                            "enabled"));
}

std::string NetworkEntry(const std::string& name) { return "networks/" + name + "/" + name; }
std::string ClientEntry(const std::string& name) { return "clients/" + name + "/" + name; }

// The networks and clients the data directory holds after the restore, as
// the network store reads them, but with every value as its file has it
// (the reader would drop a text that fails its check; the restore refuses
// it). A folder without its record file holds no record, as for the reader.
class RestoredNetworks {
 public:
  explicit RestoredNetworks(const RestoredTree& tree) : tree_(tree) {}

  Outcome Check() {
    const std::optional<bool> ikev2 = RestoredIKEv2On();
    if (!tree_.Replaces("networks") && !tree_.Replaces("clients")) {
      if (Outcome judged = JudgeRestoredUpstreams(tree_, SNetworks.GetNetworks()); !judged.IsDone()) return judged;
      // Only IKEv2 comes back: its ports are judged against the live store,
      // whose records that cannot be read hold theirs. A damaged network or
      // client file the restore leaves alone is no reason to refuse it.
      return ikev2.value_or(false) ? IKEv2PortsFree(BuildPortCensus(SNetworks, true)) : Outcome::Done();
    }
    if (Outcome read = ReadNetworks(); !read.IsDone()) return read;
    if (Outcome read = ReadClients(); !read.IsDone()) return read;
    std::map<std::string, Network> networks = networks_;
    for (const Client& client : clients_) {
      auto it = networks.find(client.NetworkName.Text());
      if (it == networks.end()) return RecordRefused(ClientEntry(client.Name.Text()), "Network not valid");
      it->second.Clients[client.Name.Text()] = client;
    }
    NetworkStore set;
    set.Replace(std::move(networks));
    // The host's ports as they will be: the restored networks' and
    // forwards, and IKEv2's while the restored (or live) service is on.
    const PortCensus census = BuildPortCensus(set, ikev2.value_or(IKEv2Conf.Get().Enabled));
    if (ikev2.value_or(false)) {
      if (Outcome free = IKEv2PortsFree(census); !free.IsDone()) return free;
    }
    if (tree_.Replaces("networks")) {
      const ServiceFallbacks services = RestoredServiceFallbacks(tree_);
      for (const auto& [name, nw] : networks_) {
        std::optional<Network> held = set.GetNetwork(name);
        if (std::string why = CheckStoredNetwork(*held, set, census, services); !why.empty()) {
          return RecordRefused(NetworkEntry(name), why);
        }
        if (Outcome why = CheckUpstream(nw, nullptr); !why.IsDone() && !MayBeUpstream(nw.Upstream)) {
          return RecordRefused(NetworkEntry(name), why);
        }
        // What the load would otherwise leave off this host, answering
        // success for a network that has no link.
        if (Outcome judged = JudgeNetworkOnHost(nw, nullptr); !judged.IsDone()) {
          return RecordRefused(NetworkEntry(name), judged);
        }
      }
    }
    if (Outcome judged = JudgeRestoredUpstreams(tree_, networks_); !judged.IsDone()) return judged;
    // Every client is checked as if added to the set of the others.
    for (const Client& client : clients_) {
      (void)set.DeleteClient(client.NetworkName.Text(), client.Name.Text());
      std::string why = CheckStoredClient(client, set);
      (void)set.SetClient(client);
      if (!why.empty()) return RecordRefused(ClientEntry(client.Name.Text()), why);
    }
    return Outcome::Done();
  }

 private:
  Outcome ReadNetworks() {
    return ReadRecords<Network>("networks", [this](Network nw) { networks_[nw.Name.Text()] = std::move(nw); });
  }

  Outcome ReadClients() {
    return ReadRecords<Client>("clients", [this](Client client) { clients_.push_back(std::move(client)); });
  }

  // The records of `store`, one per folder "NAME/NAME", each decoded over a
  // fresh record named by its folder and handed to `take`; folders that
  // are no valid name are passed over, as the reader does.
  template <class R>
  Outcome ReadRecords(const std::string& store, const std::function<void(R)>& take) {
    for (const std::string& folder : tree_.List(store)) {
      R record;
      record.Name = decltype(record.Name)::FromText(folder);
      if (!record.Name.IsValid()) continue;
      const std::string entry = store + "/" + folder + "/" + folder;
      auto content = tree_.Read(entry);
      if (!content) continue;
      if (Outcome decodable = DecodableRecord<R>(entry, *content); !decodable.IsDone()) return decodable;
      (void)record.Decode(**content, nullptr);
      take(std::move(record));
    }
    return Outcome::Done();
  }

  // Whether the restored IKEv2 service will be on (its switch and the four
  // keys and certificates it needs, without which the load switches it
  // off); nullopt when the restore keeps the live one.
  std::optional<bool> RestoredIKEv2On() const {
    if (!tree_.Replaces("ikev2")) return std::nullopt;
    auto content = tree_.Read("ikev2/IKEv2.conf");
    if (!content || !*content) return false;
    Ikev2Conf record;
    (void)DecodeRecordOver(**content, record);
    return record.Enabled && !record.CaKey.empty() && !record.CaCert.empty() && !record.ServerKey.empty() &&
           !record.ServerCert.empty();
  }

  // An upstream the API's check does not find among this host's choices
  // may still be one on the host the archive comes from (the address of
  // one of its links, an upstream tunnel the restore brings): the load then
  // reports it unavailable. Any other text is none.
  bool MayBeUpstream(const std::string& name) const {
    if (IsIPv4Address(name)) return true;
    return tree_.Replaces("upstreams") && !name.empty() && !name.starts_with('.') &&
           name.find('/') == std::string::npos && tree_.Read("upstreams/" + name + ".json").has_value();
  }

  const RestoredTree& tree_;
  std::map<std::string, Network> networks_;  // without their clients
  std::vector<Client> clients_;
};

// --- Every record file as its kind ---

// Each record file of `store`, a store of one record per file or folder,
// passes `readable` when the restore replaces the store. `entryOf` answers
// the file of a folder entry, or "" for one its reader passes over.
Outcome EachRecordReadable(const RestoredTree& tree, const std::string& store,
                           std::string (*entryOf)(const std::string& name),
                           Outcome (*readable)(const std::string& entry, const Result<std::string>& content)) {
  if (!tree.Replaces(store)) return Outcome::Done();
  for (const std::string& name : tree.List(store)) {
    const std::string entry = entryOf(name);
    if (entry.empty()) continue;
    auto content = tree.Read(entry);
    if (!content) continue;
    if (Outcome checked = readable(entry, *content); !checked.IsDone()) return checked;
  }
  return Outcome::Done();
}

std::string NetworkEntryOf(const std::string& name) {
  return NetworkName::FromText(name).IsValid() ? NetworkEntry(name) : "";
}
std::string ClientEntryOf(const std::string& name) { return ClientName::FromText(name).IsValid() ? ClientEntry(name) : ""; }
// Leftovers of an interrupted write start with ".".
std::string GroupEntryOf(const std::string& name) { return name.starts_with('.') ? "" : "groups/" + name; }
std::string UserEntryOf(const std::string& name) { return name.starts_with('.') ? "" : "users/" + name; }
std::string TokenEntryOf(const std::string& name) { return name.starts_with('.') ? "" : "api_tokens/" + name; }

// The records of one per file or folder, each decoded whole as its store's
// reader reads it (a token's reader keeps one that holds none of the
// token's keys as unreadable).
Outcome EveryRecordReadable(const RestoredTree& tree) {
  struct RecordFolder {
    const char* store;
    std::string (*entryOf)(const std::string& name);
    Outcome (*readable)(const std::string& entry, const Result<std::string>& content);
  };
  const RecordFolder folders[] = {
      {"networks", NetworkEntryOf, DecodableRecord<Network>},
      {"clients", ClientEntryOf, DecodableRecord<Client>},
      {"groups", GroupEntryOf, DecodableRecord<PermissionGroup>},
      {"users", UserEntryOf, DecodableRecord<User>},
      {"api_tokens", TokenEntryOf, ReadableRecord<ApiToken>},
  };
  for (const RecordFolder& folder : folders) {
    if (Outcome checked = EachRecordReadable(tree, folder.store, folder.entryOf, folder.readable); !checked.IsDone()) {
      return checked;
    }
  }
  return Outcome::Done();
}

// --- Service switches ---

// A service the restored record switches on is checked as its switch route
// checks it. Without those parts the load would switch IKEv2 off again, and
// start OpenVPN servers that exit at once on a missing file while the
// service reads as on: the restore would answer success for a service that
// does not run.
Outcome CheckRestoredSwitches(const RestoredTree& tree) {
  if (tree.Replaces("openvpn")) {
    const std::string entry = "openvpn/OpenVPN.conf";
    auto content = tree.Read(entry);
    OpenVpnConf record;
    if (content && *content) (void)DecodeRecordOver(**content, record);
    // The servers read the PKI's files; the texts the record mirrors them
    // in are replaced by the files' at the load, and kept when one is gone.
    for (const char* part : kOpenVpnServerParts) {
      if (!record.Enabled) break;
      auto file = tree.Read(std::string("openvpn/pki") + part);
      if (!file || !*file || (*file)->empty()) {
        return RecordRefused(entry, Outcome::Refused(kOpenVpnIncomplete, "enabled"));
      }
    }
  }
  if (tree.Replaces("ikev2")) {
    const std::string entry = "ikev2/IKEv2.conf";
    auto content = tree.Read(entry);
    Ikev2Conf record;
    if (content && *content) (void)DecodeRecordOver(**content, record);
    if (record.Enabled && (record.CaCert.empty() || record.CaKey.empty())) {
      return RecordRefused(entry, Outcome::Refused("The ROOT certificate is not present in the system", "enabled"));
    }
    if (record.Enabled && (record.ServerCert.empty() || record.ServerKey.empty())) {
      return RecordRefused(entry, Outcome::Refused("The SERVER certificate is not present in the system", "enabled"));
    }
  }
  return Outcome::Done();
}

// --- Users and permission groups ---

// Every restored user passes the user checks, every restored group the
// group checks, and afterwards some user who can log in holds "*" if one
// does now: an archive must never lock everyone out of the console. (A
// panel run by tokens alone has no such user, and a restore that keeps it
// so is no lock-out.)
class RestoredAccounts {
 public:
  explicit RestoredAccounts(const RestoredTree& tree) : tree_(tree) {}

  Outcome Check(const RestoredTree& live) {
    if (!tree_.Replaces("users") && !tree_.Replaces("groups")) return Outcome::Done();
    if (Outcome read = Read(); !read.IsDone()) return read;
    if (HasAdministrator()) return Outcome::Done();
    RestoredAccounts now(live);
    if (!now.Read().IsDone() || !now.HasAdministrator()) return Outcome::Done();
    return Outcome::Refused(
        "users: no user with a usable password would be left in a group granting \"*\": nobody could administer "
        "the panel");
  }

 private:
  Outcome Read() {
    if (Outcome read = ReadGroups(); !read.IsDone()) return read;
    return ReadUsers();
  }

  bool HasAdministrator() const {
    return std::any_of(users_.begin(), users_.end(),
                       [&](const User& user) { return IsUsablePasswordHash(user.Password) && GrantsEverything(user); });
  }

  // As the store reads them: files whose name could be a group's, each
  // kept under the name its content gives.
  Outcome ReadGroups() {
    const bool restored = tree_.Replaces("groups");
    for (const std::string& name : tree_.List("groups")) {
      if (!IsLetterNum(name)) continue;
      const std::string entry = "groups/" + name;
      auto content = tree_.Read(entry);
      if (!content) continue;
      if (restored) {
        if (Outcome decodable = DecodableRecord<PermissionGroup>(entry, *content); !decodable.IsDone()) {
          return decodable;
        }
      }
      PermissionGroup group;
      group.Name = name;
      if (*content) (void)DecodeRecordOver(**content, group);
      if (restored) {
        if (Outcome checked = group.Check(); !checked.IsDone()) return RecordRefused(entry, checked);
      }
      if (IsLetterNum(group.Name)) groups_[group.Name] = std::move(group);
    }
    return Outcome::Done();
  }

  Outcome ReadUsers() {
    const bool restored = tree_.Replaces("users");
    for (const std::string& name : tree_.List("users")) {
      const std::string entry = "users/" + name;
      // Leftover temporary files of an interrupted write.
      if (name.starts_with('.')) continue;
      if (!restored && !IsLetter(name)) continue;
      auto content = tree_.Read(entry);
      if (!content) continue;
      if (restored) {
        if (Outcome decodable = DecodableRecord<User>(entry, *content); !decodable.IsDone()) return decodable;
      }
      User user;
      user.Username = name;
      if (*content) (void)user.Decode(**content);
      if (restored) {
        if (Outcome checked = CheckStoredUser(user); !checked.IsDone()) return RecordRefused(entry, checked);
      }
      users_.push_back(std::move(user));
    }
    return Outcome::Done();
  }

  bool GrantsEverything(const User& user) const {
    return std::any_of(user.Groups.begin(), user.Groups.end(), [&](const std::string& name) {
      auto group = groups_.find(name);
      return group != groups_.end() &&
             std::find(group->second.Permissions.begin(), group->second.Permissions.end(), "*") !=
                 group->second.Permissions.end();
    });
  }

  const RestoredTree& tree_;
  std::map<std::string, PermissionGroup> groups_;
  std::vector<User> users_;
};

}  // namespace

Outcome CheckRestoredFiles(const std::string& stagedRoot, const std::vector<std::string>& stores) {
  const RestoredTree tree(stagedRoot, stores);
  for (const StoreDescription& store : Stores()) {
    for (const SingleRecord& record : store.records) {
      const std::string entry = std::string(store.folder) + "/" + std::string(record.file);
      if (Outcome checked = CheckSingleRecord(tree, entry, record.check); !checked.IsDone()) return checked;
    }
  }
  if (Outcome checked = CheckUpstreams(tree); !checked.IsDone()) return checked;
  return EveryRecordReadable(tree);
}

Outcome CheckRestoredRecords(const std::string& stagedRoot, const std::vector<std::string>& stores) {
  const RestoredTree tree(stagedRoot, stores);
  if (Outcome checked = RestoredNetworks(tree).Check(); !checked.IsDone()) return checked;
  // Each PKI file as its kind first: a file that is wrong is named before
  // the switch that would need it.
  if (Outcome checked = CheckRestoredPki(stagedRoot, stores); !checked.IsDone()) return checked;
  if (Outcome checked = CheckRestoredSwitches(tree); !checked.IsDone()) return checked;
  return RestoredAccounts(tree).Check(RestoredTree(stagedRoot, {}));
}

}  // namespace corvatel
