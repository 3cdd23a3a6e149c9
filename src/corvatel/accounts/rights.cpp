/*
 * Decides whether a caller may change a user, a group or a token by comparing lists of permission
 * strings. What the caller holds comes from stored groups alone, while what an account has or
 * would get goes through GroupsPermissions, which also counts built-in groups that are not stored.
 * The group and user checks let a caller with "*" through first, then look for "*" on the other
 * side, and compare the lists last, so the more specific refusal is the one shown.
 */
#include "corvatel/accounts/rights.h"

#include <algorithm>
#include <set>

#include "corvatel/accounts/permissions.h"

namespace corvatel {

namespace {

bool Lists(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Order and repeats do not count: {"a", "b", "a"} equals {"b", "a"}.
bool SameSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

// The list a group grants through its members, today or after the next
// start; nullopt for a name that grants nothing either way.
std::optional<std::vector<std::string>> GroupList(const std::string& name) {
  if (name == kAdminGroup) return std::vector<std::string>{"*"};
  // The stored list wins over the built-in one, so an edited "operator" group counts with its
  // edited list.
  if (std::optional<PermissionGroup> stored = PermGroups.GetGroup(name)) return stored->Permissions;
  auto builtin = defaultGroups.find(name);
  if (builtin != defaultGroups.end()) return builtin->second.Permissions;
  return std::nullopt;
}

}  // namespace

User AccountNow(const User& authenticated) {
  User now = Users.GetUser(authenticated.Username).value_or(User{});
  // A name that was deleted and added again has another account behind it; without this test the
  // old login would act with the new account's groups.
  if (now.AccountId != authenticated.AccountId) now.Groups.clear();
  return now;
}

// An empty `wanted` is covered by any caller, even one that holds nothing.
bool PermissionsCover(const std::vector<std::string>& held, const std::vector<std::string>& wanted) {
  if (Lists(held, "*")) return true;
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& p) { return Lists(held, p); });
}

std::vector<std::string> GroupsPermissions(const std::vector<std::string>& groups) {
  std::set<std::string> granted;
  for (const std::string& name : groups) {
    std::optional<std::vector<std::string>> list = GroupList(name);
    if (!list) continue;
    if (Lists(*list, "*")) return {"*"};
    granted.insert(list->begin(), list->end());
  }
  return {granted.begin(), granted.end()};
}

std::optional<std::string> GroupChangeRefusal(const User& caller, const std::string& group,
                                              const std::optional<std::vector<std::string>>& stored,
                                              const std::vector<std::string>& permissions) {
  const std::vector<std::string> held = GetUserPermissions(caller);
  if (Lists(held, "*")) return std::nullopt;
  // The stored list is tested too, so taking "*" away from a group is refused as well as granting
  // it.
  if (Lists(permissions, "*") || (stored && Lists(*stored, "*"))) return kFullAccessRefused;
  if (stored && HasGroup(caller, group)) return kOwnGroupRefused;
  // Looks at the list before the change: a caller holding only "dns:read" cannot cut a group from
  // "dns:read" and "dns:write" down to "dns:read".
  if (stored && !PermissionsCover(held, *stored)) return kGroupOutOfReach;
  if (!PermissionsCover(held, permissions)) return kGrantRefused;
  return std::nullopt;
}

std::optional<std::string> GroupDeleteRefusal(const User& caller, const std::vector<std::string>& stored) {
  const std::vector<std::string> held = GetUserPermissions(caller);
  if (Lists(held, "*")) return std::nullopt;
  if (Lists(stored, "*")) return kFullAccessRefused;
  if (!PermissionsCover(held, stored)) return kGroupOutOfReach;
  return std::nullopt;
}

std::optional<std::string> UserChangeRefusal(const User& caller, const std::optional<User>& stored,
                                             const std::vector<std::string>& groups) {
  const std::vector<std::string> held = GetUserPermissions(caller);
  if (Lists(held, "*")) return std::nullopt;
  const std::vector<std::string> after = GroupsPermissions(groups);
  if (stored) {
    const std::vector<std::string> before = GroupsPermissions(stored->Groups);
    if (Lists(before, "*")) return kAdministratorRefused;
    if (Lists(after, "*")) return kAdminGroupRefused;
    // Sending back one's own groups unchanged, in whatever order, is not a change of them, so the
    // caller can still edit the rest of its account.
    if (stored->Username == caller.Username && !SameSet(groups, stored->Groups)) return kOwnGroupsRefused;
    if (!PermissionsCover(held, before)) return kUserOutOfReach;
  } else if (Lists(after, "*")) {
    return kAdminGroupRefused;
  }
  if (!PermissionsCover(held, after)) return kAssignRefused;
  return std::nullopt;
}

std::optional<std::string> UserDeleteRefusal(const User& caller, const User& stored) {
  const std::vector<std::string> held = GetUserPermissions(caller);
  if (Lists(held, "*")) return std::nullopt;
  const std::vector<std::string> permissions = GroupsPermissions(stored.Groups);
  if (Lists(permissions, "*")) return kAdministratorRefused;
  if (!PermissionsCover(held, permissions)) return kUserOutOfReach;
  return std::nullopt;
}

std::optional<std::string> TokenOwnerRefusal(const User& caller, const std::string& owner) {
  if (owner == caller.Username) return std::nullopt;
  std::optional<User> stored = Users.GetUser(owner);
  if (!stored) return std::nullopt;
  // The deletion rule is reused, so the refusal texts are those for users.
  return UserDeleteRefusal(caller, *stored);
}

}  // namespace corvatel
