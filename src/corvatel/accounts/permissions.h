// Permissions: the fixed registry of every permission string the panel knows,
// the permission groups that panel users belong to, and the two questions the
// rest of the system asks (does a user hold a permission, which ones does a
// user hold).
//
// A permission string is a resource, ":" and an action ("network:read"); the
// single string "*" inside a group grants everything. Owns the group files,
// DataDir + "groups/" + name (mode 0644), and the process-wide store
// `PermGroups`, whose read-write lock `mu` guards the map and is held while a
// group file is written or removed, so the map and the files change together.
// The lock is never held while another store's lock is taken.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/record_codec.h"
#include "base/record_reading.h"
#include "corvatel/accounts/accounts.h"

namespace corvatel {

// One row of the registry.
struct Permission {
  std::string Key;  // always Resource + ":" + Action
  std::string Resource;
  std::string Action;  // "read", "write" or "delete"
  std::string Name;
  std::string Description;

  static const RecordFields<Permission>& Fields();
};

// The registry rows of one resource, for the API.
struct ResourceGroup {
  std::string Resource;
  std::string DisplayName;
  std::vector<Permission> Permissions;  // in registry order

  static const RecordFields<ResourceGroup>& Fields();
};

// The registry. Its order is the order of resources and permissions that
// GetPermissionsByResource answers.
extern const std::vector<Permission> AllPermissions;

// Display names of resources; a resource without an entry shows its own name.
extern const std::map<std::string, std::string> ResourceDisplayNames;

// The registry grouped by resource, resources in order of first appearance.
std::vector<ResourceGroup> GetPermissionsByResource();

inline constexpr size_t kMaxGroupDescriptionLength = 255;
inline constexpr size_t kMaxGroupPermissions = 256;

inline constexpr const char* kGroupDoesNotExist = "Group does not exist";

// The admin group (kAdminGroup) grants every permission, "*", whatever its
// file or an edit says: without it nobody could assign a right again, not
// even this group back.
inline constexpr const char* kAdminGrantsEverything = "The admin group always grants every permission";

struct PermissionGroup {
  std::string Name;
  std::string Description;
  // Not checked against the registry; "*" grants all.
  std::vector<std::string> Permissions;

  static const RecordFields<PermissionGroup>& Fields();

  // Fills the record from the file named by Name when it is a group's
  // record; absent for a missing file and for a name that cannot be a
  // group's (which therefore has no file), unreadable (naming the file)
  // when it is there but cannot be read as a group's.
  RecordFileRead read();
  // Saves the record to its file, unless a file there cannot be read as a
  // group's (the error then names it). Callers that change PermGroups hold
  // its write lock, and change it only when the file was written.
  Result<void> write() const;
  // The operations take the write lock of PermGroups. A file that could not
  // be written is could not save; a refusal names the field it is about.
  Outcome Add();
  // The checks of Add on the record's own values (name, description,
  // permissions): done, or the refusal about the field that fails.
  Outcome Check() const;
  // Replaces the group named by Name with this record; the admin group's
  // permissions are refused unless they are "*" alone.
  Outcome Edit();
  // Deletes the group named by Name; "admin" cannot be deleted.
  Outcome Delete();

 private:
  // Done when the description and the permission list can be stored, else
  // the refusal about the one that cannot.
  Outcome CheckTexts() const;
};

class PermissionGroupsStore {
 public:
  PermissionGroupsStore() = default;
  PermissionGroupsStore(const PermissionGroupsStore&) = delete;
  PermissionGroupsStore& operator=(const PermissionGroupsStore&) = delete;

  // Replaces the map with the groups found in DataDir + "groups/"; leaves it
  // as it is when the folder is missing or cannot be listed. A file that
  // cannot be read as a group's is noted with an ERROR line, and its name
  // stays taken: an add or edit of it is a conflict naming the file. An
  // unreadable admin group is held as the built-in one, granting "*".
  void read();
  // Writes and stores each built-in group the store lacks. Groups already
  // present, edited ones included, stay as they are, and so does a group
  // whose file cannot be read (its rights are not the built-in ones).
  void CreateDefaults();

  // Copies out under the read lock.
  std::optional<PermissionGroup> GetGroup(const std::string& name) const;
  std::vector<PermissionGroup> GetAllGroups() const;  // ordered by name
  // Stores the group under its Name, in memory only.
  void SetGroup(const PermissionGroup& group);

 private:
  friend struct PermissionGroup;
  friend bool HasPermission(const std::string& permission, const User& user);
  friend std::vector<std::string> GetUserPermissions(const User& user);

  mutable std::shared_mutex mu;
  std::map<std::string, PermissionGroup> Groups;  // guarded by mu
  std::map<std::string, std::string> Unreadable;  // name -> why; guarded by mu
};

extern PermissionGroupsStore PermGroups;

// The built-in groups "admin", "operator" and "viewer".
extern const std::map<std::string, PermissionGroup> defaultGroups;

// Whether `group` is the admin group and holds anything but "*" alone.
bool AdminGroupNarrowed(const PermissionGroup& group);

// True when one of the user's existing groups holds "*" or exactly
// `permission` (case-sensitive; no other wildcard). Runs on every protected
// request: read lock only, stops at the first granting string.
bool HasPermission(const std::string& permission, const User& user);

// Every permission string of the user's existing groups, each once and in no
// fixed order; just {"*"} when any of them grants everything.
std::vector<std::string> GetUserPermissions(const User& user);

}  // namespace corvatel
