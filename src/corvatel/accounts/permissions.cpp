/*
 * Keeps the permission groups in memory and in their files, and answers permission questions from
 * the memory copy alone. At start read() rebuilds the map from the folder and CreateDefaults()
 * then adds the built-in groups it lacks; in the other order the map would look empty and an
 * edited built-in group's file would be written over. Add, Edit and Delete take the account lock,
 * then the store's lock, check the record, touch the file, and change the map only after the file
 * step succeeded. HasPermission and GetUserPermissions share the store's lock as readers, so they
 * wait while a change is being saved.
 */
#include "corvatel/accounts/permissions.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/record_guard.h"
#include "base/record_io.h"
#include "base/utf8.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"

namespace corvatel {

namespace {

// Builds the key from its two parts, so a row cannot carry a key that disagrees with them: "dns"
// and "read" give "dns:read".
Permission Row(const char* resource, const char* action, const char* name,
               const char* description) {
  return Permission{std::string(resource) + ":" + action, resource, action, name, description};
}

// Plain string joining, so DataDir has to end in a slash: "/x/" gives "/x/groups/", while "/x"
// would give "/xgroups/".
std::filesystem::path GroupsDir() { return Config.DataDir + "groups/"; }

// A group's name becomes a file name, so only a name Add would accept ever
// reaches the file system: "../users/admin" must not name a file.
std::optional<std::filesystem::path> GroupFile(const std::string& name) {
  if (!IsLetterNum(name)) return std::nullopt;
  return GroupsDir() / name;
}

}  // namespace

// The table is built on the first call and shared by later ones; the language runs the
// initialisation of a static local once even when threads race for it.
const RecordFields<Permission>& Permission::Fields() {
  static const RecordFields<Permission> fields = {
      Field("key", &Permission::Key),
      Field("resource", &Permission::Resource),
      Field("action", &Permission::Action),
      Field("name", &Permission::Name),
      Field("description", &Permission::Description),
  };
  return fields;
}

const RecordFields<ResourceGroup>& ResourceGroup::Fields() {
  static const RecordFields<ResourceGroup> fields = {
      Field("resource", &ResourceGroup::Resource),
      Field("display_name", &ResourceGroup::DisplayName),
      Field("permissions", &ResourceGroup::Permissions),
  };
  return fields;
}

// The name is a field of the record as well as the name of its file, so the two can differ in a
// file that was copied or edited by hand. PermissionGroupsStore::read() allows for that.
const RecordFields<PermissionGroup>& PermissionGroup::Fields() {
  static const RecordFields<PermissionGroup> fields = {
      Field("name", &PermissionGroup::Name),
      Field("description", &PermissionGroup::Description),
      Field("permissions", &PermissionGroup::Permissions),
  };
  return fields;
}

// Permission checks do not consult this list; they compare the strings held by groups. Removing a
// row therefore takes the right out of the listing, but a group that already names it keeps
// granting it.
const std::vector<Permission> AllPermissions = {
    Row("system_config", "read", "View System Config", "View system configuration settings"),
    Row("system_config", "write", "Edit System Config", "Modify system configuration and reload"),
    Row("wireguard", "read", "View WireGuard", "View WireGuard servers, peers, status"),
    Row("wireguard", "write", "Edit WireGuard", "Create and modify WireGuard servers and settings"),
    Row("wireguard", "delete", "Delete WireGuard", "Delete WireGuard servers"),
    Row("network", "read", "View Networks", "View VPN networks and their configuration"),
    Row("network", "write", "Edit Networks", "Create and modify VPN networks"),
    Row("network", "delete", "Delete Networks", "Delete VPN networks"),
    Row("client", "read", "View Clients", "View VPN clients and their status"),
    Row("client", "write", "Edit Clients", "Create and modify VPN clients"),
    Row("client", "delete", "Delete Clients", "Delete VPN clients"),
    Row("peering", "read", "View Peering", "View inter-network peering rules"),
    Row("peering", "write", "Edit Peering", "Create inter-network peering rules"),
    Row("peering", "delete", "Delete Peering", "Delete inter-network peering rules"),
    Row("openvpn", "read", "View OpenVPN", "View OpenVPN configuration and status"),
    Row("openvpn", "write", "Edit OpenVPN", "Modify OpenVPN configuration"),
    Row("openvpn", "delete", "Delete OpenVPN", "Delete OpenVPN configuration"),
    Row("ikev2", "read", "View IKEv2", "View IKEv2 configuration and online sessions"),
    Row("ikev2", "write", "Edit IKEv2", "Modify IKEv2 configuration and certificates"),
    Row("ikev2", "delete", "Delete IKEv2", "Delete IKEv2 certificates and drop sessions"),
    Row("firewall", "read", "View Firewall", "View firewall configuration and rules"),
    Row("firewall", "write", "Edit Firewall", "Modify firewall configuration and add rules"),
    Row("firewall", "delete", "Delete Firewall Rules", "Delete firewall rules"),
    Row("dns", "read", "View DNS", "View DNS server configuration"),
    Row("dns", "write", "Edit DNS", "Modify DNS server configuration"),
    Row("dns", "delete", "Delete DNS Records", "Delete static DNS records"),
    Row("otl", "read", "View OTL", "View one-time link configuration and list"),
    Row("otl", "write", "Edit OTL", "Modify one-time link configuration"),
    Row("otl", "delete", "Delete OTL", "Delete one-time links"),
    Row("upstream", "read", "View Upstreams", "View WireGuard upstream tunnels"),
    Row("upstream", "write", "Edit Upstreams", "Create, modify, connect/disconnect upstream tunnels"),
    Row("upstream", "delete", "Delete Upstreams", "Delete upstream tunnels"),
    Row("networking", "read", "View Networking", "View network interfaces and routes"),
    Row("networking", "write", "Edit Networking", "Modify network interfaces, routes, and apply config"),
    Row("diagnostics", "read", "View Diagnostics", "View diagnostic logs and system information"),
    Row("traffic", "read", "View Monitoring", "View monitoring configuration"),
    Row("traffic", "write", "Edit Monitoring", "Modify monitoring configuration"),
    Row("backups", "read", "View Backups", "View and download backups"),
    Row("backups", "write", "Edit Backups", "Create, restore, and configure backups"),
    Row("backups", "delete", "Delete Backups", "Delete backup files"),
    Row("api_tokens", "read", "View API Tokens", "View API tokens"),
    Row("api_tokens", "write", "Manage API Tokens", "Create API tokens"),
    Row("api_tokens", "delete", "Delete API Tokens", "Delete API tokens"),
    Row("system_users", "read", "View System Users", "View system user list"),
    Row("system_users", "write", "Edit System Users", "Create and modify system users"),
    Row("system_users", "delete", "Delete System Users", "Delete system users"),
    Row("permission_groups", "read", "View Permission Groups", "View permission groups"),
    Row("permission_groups", "write", "Edit Permission Groups", "Create and modify permission groups"),
    Row("permission_groups", "delete", "Delete Permission Groups", "Delete permission groups"),
};

// A lookup table only, whose order has no effect on any answer. A resource may be left out:
// "diagnostics" has no entry and is shown under that name.
const std::map<std::string, std::string> ResourceDisplayNames = {
    {"upstream", "Upstreams"},
    {"networking", "Networking"},
    {"system_config", "System Config"},
    {"wireguard", "WireGuard"},
    {"network", "Networks"},
    {"client", "Clients"},
    {"peering", "Peering"},
    {"openvpn", "OpenVPN"},
    {"ikev2", "IKEv2"},
    {"firewall", "Firewall"},
    {"dns", "DNS"},
    {"otl", "One-Time Links"},
    {"traffic", "Monitoring"},
    {"backups", "Backups"},
    {"api_tokens", "API Tokens"},
    {"system_users", "System Users"},
    {"permission_groups", "Permission Groups"},
};

// Each map key must equal the Name in its record, because CreateDefaults stores under the key
// while write() picks the file by Name. The admin entry must stay, since the store's read()
// fetches it with at(), which throws for a missing key. A changed list here does not reach a group
// that is already stored, as CreateDefaults skips it.
const std::map<std::string, PermissionGroup> defaultGroups = {
    {"admin", {"admin", "Full access to all resources", {"*"}}},
    {"operator",
     {"operator",
      "All operations except system administration",
      {"wireguard:read", "wireguard:write", "wireguard:delete",
       "network:read", "network:write", "network:delete",
       "client:read", "client:write", "client:delete",
       "openvpn:read", "openvpn:write", "openvpn:delete",
       "ikev2:read", "ikev2:write", "ikev2:delete",
       "firewall:read", "firewall:write", "firewall:delete",
       "dns:read", "dns:write", "dns:delete",
       "otl:read", "otl:write",
       "traffic:read", "traffic:write",
       "backups:read", "backups:write", "backups:delete",
       "api_tokens:read", "api_tokens:write", "api_tokens:delete",
       "system_users:read", "system_users:write", "system_users:delete"}}},
    {"viewer",
     {"viewer",
      "Read-only access to all resources",
      {"wireguard:read", "network:read", "client:read", "openvpn:read", "ikev2:read",
       "firewall:read", "dns:read", "otl:read", "system_config:read", "system_users:read",
       "traffic:read", "backups:read", "api_tokens:read", "permission_groups:read"}}},
};

// Starts empty, and until it is filled HasPermission answers false for everyone, administrators
// included.
PermissionGroupsStore PermGroups;

// Needs no lock, as it reads only constant tables. The helper map holds positions in the result
// rather than pointers, because push_back may move the elements.
std::vector<ResourceGroup> GetPermissionsByResource() {
  std::vector<ResourceGroup> groups;
  std::map<std::string, size_t> place;
  for (const Permission& row : AllPermissions) {
    // The size before the push is the position the new group will get; for a resource seen before,
    // try_emplace ignores it and returns the stored one. The first system_config row gets 0, its
    // second row finds 0 again, and the first wireguard row gets 1.
    auto [it, first] = place.try_emplace(row.Resource, groups.size());
    if (first) {
      auto name = ResourceDisplayNames.find(row.Resource);
      groups.push_back(ResourceGroup{
          row.Resource, name != ResourceDisplayNames.end() ? name->second : row.Resource, {}});
    }
    groups[it->second].Permissions.push_back(row);
  }
  return groups;
}

// Compares the whole list, so an empty list, {"*", "dns:read"} and even {"*", "*"} all count as
// narrowed for the admin group.
bool AdminGroupNarrowed(const PermissionGroup& group) {
  return group.Name == kAdminGroup && group.Permissions != std::vector<std::string>{"*"};
}

// The path is settled from Name before the record is filled. Filling can replace Name with the one
// inside the file, so a caller has to look at Name again afterwards.
RecordFileRead PermissionGroup::read() {
  auto path = GroupFile(Name);
  if (!path) return {};
  return ReadRecordFileChecked(*path, *this);
}

// Tests only that the name can be a file name. The limits on the texts and the rule for the admin
// group are left to the callers, which must apply them first.
Result<void> PermissionGroup::write() const {
  auto path = GroupFile(Name);
  if (!path) return Error{"invalid group name"};
  return WriteRecordFileOverReadable(*path, *this, kModePublic);
}

// The group's texts fit the editor and the file: a description of a line
// or two, permission keys of the "resource:action" length.
Outcome PermissionGroup::CheckTexts() const {
  // The limit itself is allowed: 255 characters pass and 256 are refused. The permission strings
  // further down are measured in bytes instead, by size().
  if (CharacterCount(Description) > kMaxGroupDescriptionLength) {
    return Outcome::Refused(
        "Description is longer than " + std::to_string(kMaxGroupDescriptionLength) + " characters", "description");
  }
  if (HasControlCharacter(Description)) return Outcome::Refused("Description contains control characters", "description");
  if (Permissions.size() > kMaxGroupPermissions) return Outcome::Refused("Too many permissions", "permissions");
  for (const std::string& permission : Permissions) {
    if (permission.size() > kMaxNameLength || HasControlCharacter(permission)) {
      return Outcome::Refused("Invalid permission: too long or control characters", "permissions");
    }
  }
  return Outcome::Done();
}

// Looks only at the record itself, so it needs no lock and can run before any change is begun.
// Whether the name is taken is a question for the store, which Add asks under the lock.
Outcome PermissionGroup::Check() const {
  if (Name.empty()) return Outcome::Refused("Group name must be filled.", "name");
  if (!IsLetterNum(Name)) return Outcome::Refused("Invalid group name. Must be only letters and numbers.", "name");
  return CheckTexts();
}

// The lookup of the name, the file write and the map entry happen under one hold of the lock, so
// two adds of the same name cannot both find it free.
Outcome PermissionGroup::Add() {
  auto refuse = [](std::string message) { return Outcome::Refused(std::move(message), "name"); };
  if (Outcome checked = Check(); !checked.IsDone()) return checked;
  // Edit and Delete take these two locks in the same order. An operation that took them the other
  // way round could leave two threads each waiting for the other.
  auto changing = LockAccountChanges();
  std::unique_lock lock(PermGroups.mu);
  // The map is asked before the unreadable names. An admin group with a damaged file is in both,
  // so adding "admin" is answered as already existing.
  if (PermGroups.Groups.contains(Name)) return refuse("Group already exists");
  if (auto problem = PermGroups.Unreadable.find(Name); problem != PermGroups.Unreadable.end()) {
    return KeptUnreadable(problem->second);
  }
  // Check has accepted the name by now, so GroupFile holds a path and may be dereferenced.
  // Returning here leaves the map without the group, in line with the failed save.
  if (!write()) return WriteFailed<PermissionGroup>(*GroupFile(Name), CouldNotSave("the group"));
  PermGroups.Groups[Name] = *this;
  LogINFO("Permission group created: " + Name);
  return Outcome::Done();
}

// The group is found by the record's own Name, so an edit cannot rename: a record with a new name
// is taken to mean another group.
Outcome PermissionGroup::Edit() {
  auto changing = LockAccountChanges();
  std::unique_lock lock(PermGroups.mu);
  if (auto problem = PermGroups.Unreadable.find(Name); problem != PermGroups.Unreadable.end()) {
    return KeptUnreadable(problem->second);
  }
  // SetGroup stores names without checking them, so being in the map does not prove that a name
  // can be a file name. The first test is what makes the dereference of GroupFile below valid.
  if (!IsLetterNum(Name) || !PermGroups.Groups.contains(Name)) return Outcome::Refused(kGroupDoesNotExist);
  if (Outcome checked = CheckTexts(); !checked.IsDone()) return checked;
  if (AdminGroupNarrowed(*this)) return Outcome::Refused(kAdminGrantsEverything, "permissions");
  if (!write()) return WriteFailed<PermissionGroup>(*GroupFile(Name), CouldNotSave("the group"));
  PermGroups.Groups[Name] = *this;
  LogINFO("Permission group modified: " + Name);
  return Outcome::Done();
}

// Users who list the group are not touched; the permission checks skip names that have no group. A
// deleted built-in group such as "viewer" is created again the next time CreateDefaults finds it
// missing.
Outcome PermissionGroup::Delete() {
  auto changing = LockAccountChanges();
  std::unique_lock lock(PermGroups.mu);
  if (!IsLetterNum(Name) || !PermGroups.Groups.contains(Name)) return Outcome::Refused(kGroupDoesNotExist);
  if (Name == kAdminGroup) return Outcome::Refused("Cannot delete the admin group");
  // A file that is already gone counts as a failure too: the group then
  // stays listed until the next reload drops it.
  if (::unlink(GroupFile(Name)->c_str()) != 0) {
    LogERROR("Failed to delete group: " + Name);
    return Outcome::Refused("Failed to delete group");
  }
  // Reached only when the file is gone. Erasing first would let a failed unlink bring the group
  // back at the next reload.
  PermGroups.Groups.erase(Name);
  LogWARN("Permission group deleted: " + Name);
  return Outcome::Done();
}

void PermissionGroupsStore::read() {
  const std::filesystem::path dir = GroupsDir();
  // The folder is listed before the lock is taken, so a failed listing returns with the map
  // untouched.
  auto entries = ListDirectory(dir);
  if (!entries) return;

  // Held until all files are read, so a permission check waits for the complete map and never sees
  // it half filled.
  std::unique_lock lock(mu);
  // Both maps are rebuilt together: a file repaired since the last reload loses its unreadable
  // mark, and its name can be edited again.
  Groups.clear();
  Unreadable.clear();
  for (const std::string& entry : *entries) {
    // Also skips the hidden temporary files of an interrupted atomic write.
    if (!IsLetterNum(entry)) continue;
    // The entry's name goes in first because group.read() finds its file through Name.
    PermissionGroup group{entry, "", {}};
    RecordFileRead read = group.read();
    if (read.Unreadable()) {
      LogERROR("Permission group " + entry + " not loaded: " + read.problem);
      // The log line has to come before this one, since moving the text out leaves read.problem
      // with unspecified contents.
      Unreadable[entry] = std::move(read.problem);
      // A damaged admin group would lock every administrator out, the
      // recovery's own admin too; it grants what it always grants.
      if (entry == kAdminGroup) {
        LogERROR("Permission group admin: " + std::string(kAdminGrantsEverything) + "; it is read as \"*\"");
        Groups[entry] = defaultGroups.at(kAdminGroup);
      }
    }
    // A listed file can still be absent here when something removed it after the listing; such an
    // entry is passed over without a log line.
    if (!read.Read()) continue;
    // The file may carry another name than its own; a name that could not
    // be a group's would later become a path, so such a group is not kept.
    if (!IsLetterNum(group.Name)) continue;
    // A restored or hand-edited file cannot lock the administrators out;
    // the file stays as it is and the audit names it.
    if (AdminGroupNarrowed(group)) {
      LogERROR("Permission group admin in " + GroupFile(entry)->string() + ": " + kAdminGrantsEverything +
               "; it is read as \"*\"");
      group.Permissions = {"*"};
    }
    // The key is the name from the record, not the file's. std::move is only a cast, so group.Name
    // is still intact when the key is read, before the assignment empties the record.
    Groups[group.Name] = std::move(group);
  }
}

// Relies on read() having filled both maps: Groups tells which built-in groups exist, and
// Unreadable which ones have a file that must not be replaced.
void PermissionGroupsStore::CreateDefaults() {
  std::unique_lock lock(mu);
  for (const auto& [name, group] : defaultGroups) {
    if (Groups.contains(name)) continue;
    // The built-in rights would stand in for what the file holds, perhaps
    // fewer of them.
    if (Unreadable.contains(name)) {
      LogERROR("Default permission group " + name + " not created: its file cannot be read");
      continue;
    }
    // Unlike in Add, a failed write is only logged and the group is stored all the same, so the
    // built-in rights work even when the disk is full. The next start finds no file and tries
    // again.
    if (!group.write()) LogERROR("Default permission group not saved: " + name);
    Groups[name] = group;
    LogINFO("Created default permission group: " + name);
  }
}

// Returns a copy, which stays valid after the lock is released. A thread that already holds mu
// must not call this, because a shared_mutex cannot be locked twice by one thread.
std::optional<PermissionGroup> PermissionGroupsStore::GetGroup(const std::string& name) const {
  std::shared_lock lock(mu);
  auto it = Groups.find(name);
  if (it == Groups.end()) return std::nullopt;
  return it->second;
}

// The order by name comes from std::map, so an unordered container would break it.
std::vector<PermissionGroup> PermissionGroupsStore::GetAllGroups() const {
  std::shared_lock lock(mu);
  std::vector<PermissionGroup> groups;
  groups.reserve(Groups.size());
  for (const auto& [name, group] : Groups) groups.push_back(group);
  return groups;
}

// Replaces a group of the same name and applies neither the checks of Add nor the rule for the
// admin group. The next read() drops the entry unless a file backs it.
void PermissionGroupsStore::SetGroup(const PermissionGroup& group) {
  std::unique_lock lock(mu);
  Groups[group.Name] = group;
}

// The lock is held for the whole scan because the iterator points into the map. A user in "viewer"
// asking for "network:write" gets false, as that list has only "network:read"; a user in no
// existing group gets false for everything.
bool HasPermission(const std::string& permission, const User& user) {
  std::shared_lock lock(PermGroups.mu);
  for (const std::string& name : user.Groups) {
    auto group = PermGroups.Groups.find(name);
    if (group == PermGroups.Groups.end()) continue;
    for (const std::string& granted : group->second.Permissions) {
      if (granted == "*" || granted == permission) return true;
    }
  }
  return false;
}

// The set merges lists that overlap: a user in both "viewer" and "operator" gets "dns:read" once.
// A "*" found in a later group discards what was collected so far.
std::vector<std::string> GetUserPermissions(const User& user) {
  std::shared_lock lock(PermGroups.mu);
  std::set<std::string> held;
  for (const std::string& name : user.Groups) {
    auto group = PermGroups.Groups.find(name);
    if (group == PermGroups.Groups.end()) continue;
    for (const std::string& granted : group->second.Permissions) {
      if (granted == "*") return {"*"};
      held.insert(granted);
    }
  }
  return {held.begin(), held.end()};
}

}  // namespace corvatel
