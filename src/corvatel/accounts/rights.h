// What a caller may hand on: the rules that keep anyone who changes users
// or permission groups from giving an account (its own included) more
// rights than the caller holds.
//
// A caller holds the permissions of its existing groups (GetUserPermissions).
// It may
// - make or change a group only when it holds every permission the group
//   lists before and after the change, and never change a group it is a
//   member of;
// - make or change a user only when it holds every permission of the user's
//   groups before and after the change, and never change its own groups;
// - delete only a user or a group whose permissions it holds;
// - make or delete an API token of another user only when it may delete
//   that user (a token acts with all of its user's rights).
// A caller that holds "*" may do all of it. The group "admin" counts as
// granting everything whatever it lists today (the recovery gives it "*"
// back), and a built-in group that is not stored as the list it comes back
// with at the next start. Each answer is the refusal to show (answered 403),
// or nullopt when the change may be made; callers hold LockAccountChanges
// from the check to the end of the change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvatel/accounts/accounts.h"

namespace corvatel {

inline constexpr const char* kFullAccessRefused = "Only administrators can grant full access";
inline constexpr const char* kGrantRefused = "You can only grant permissions you hold";
inline constexpr const char* kGroupOutOfReach = "You can only change groups whose permissions you hold";
inline constexpr const char* kOwnGroupRefused = "You cannot change a group you belong to";
inline constexpr const char* kAdminGroupRefused = "Only administrators can assign the admin group";
inline constexpr const char* kAdministratorRefused = "Only administrators can change an administrator";
inline constexpr const char* kAssignRefused = "You can only assign groups whose permissions you hold";
inline constexpr const char* kUserOutOfReach = "You can only change users whose permissions you hold";
inline constexpr const char* kOwnGroupsRefused = "You cannot change your own groups";

// The account `authenticated` (a caller's user as its request was
// authenticated) as the store holds it now: a change of rights is checked
// against what the caller holds at the moment of the change. A caller whose
// account has gone, or is another account now, holds nothing.
User AccountNow(const User& authenticated);

// True when `held` grants every string of `wanted`: all of them when it
// lists "*", else each one (also "*") listed exactly.
bool PermissionsCover(const std::vector<std::string>& held, const std::vector<std::string>& wanted);

// What membership of `groups` grants or will grant: {"*"} when one of them
// grants everything, else the union of their lists.
std::vector<std::string> GroupsPermissions(const std::vector<std::string>& groups);

// A group added (`stored` empty) or changed from `stored` to `permissions`.
std::optional<std::string> GroupChangeRefusal(const User& caller, const std::string& group,
                                              const std::optional<std::vector<std::string>>& stored,
                                              const std::vector<std::string>& permissions);
std::optional<std::string> GroupDeleteRefusal(const User& caller, const std::vector<std::string>& stored);

// A user added (`stored` empty) or changed, who will be in `groups` (the
// groups the user ends up in: the stored ones when a change names none, the
// default group when an added user has none).
std::optional<std::string> UserChangeRefusal(const User& caller, const std::optional<User>& stored,
                                             const std::vector<std::string>& groups);
std::optional<std::string> UserDeleteRefusal(const User& caller, const User& stored);
// A token made or deleted for `owner`. A user that does not exist is left
// to the token operation, which refuses it in its own words.
std::optional<std::string> TokenOwnerRefusal(const User& caller, const std::string& owner);

}  // namespace corvatel
