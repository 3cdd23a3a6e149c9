// Reference entries of the account routes: every user's API tokens,
// permission groups and the permission registry, panel users with the
// forced password change and the theme, and the caller's own profile.
#include <string>

#include "web/controllers_api/openapi/openapi_row.h"
#include "web/controllers_api/users.h"

namespace corvatel::web::openapi {

namespace {

// The answer of both token creations: the plaintext is shown this once.
Json CreatedToken() {
  // createApiToken and createProfileToken both take their answer from here, so a change reaches
  // both entries. It is separate from the ApiToken schema of the lists, because the plaintext
  // belongs to the creation answer alone: a client that does not keep `token` from it cannot get
  // it from a later list.
  return ObjectOf({
      {"token", TypeOnly("string"), "Plaintext Bearer token (only shown once)"},
      {"name", TypeOnly("string"), "Token name"},
  });
}

}  // namespace

// An entry names its operation only by id and gives no method or path; buildAllPaths later looks
// for the id of each documented route among the entries. A route's id and its entry must therefore
// be renamed together: if the route said listTokens while the entry still said listApiTokens,
// building the document would throw std::logic_error. The fields of an entry must stand in the
// order of the entry type's members, as C++ asks of designated initializers.
Json buildPathsApiTokens() {
  // The tag has to match a name declared in buildTags letter for letter, since that text links
  // these operations to the tag's description. buildAllPaths compares operation ids and not tags,
  // so it does not notice a mismatch.
  constexpr std::string_view kTag = "API Tokens";
  // The second list given to ObjectOf names the members a caller must send, here `username` and
  // `name`. The other two are optional, and empty texts in them stand for any address and no
  // expiry. The `parameters` texts carry no names, so their order alone tells them apart:
  // deleteApiToken gives the user first and the token second. A missing token is listed under 400,
  // so a client should not wait for a 404.
  return ExpandEntries(Documented({
      {.operation_id = "listApiTokens",
       .tag = kTag,
       .summary = "List all API tokens",
       .description = "Returns an array of all API tokens. Token hashes are included but plaintext tokens are never "
                      "stored.",
       .ok = "Array of API tokens",
       .data = ArrayOf(SchemaRef("ApiToken"))},
      {.operation_id = "createApiToken",
       .tag = kTag,
       .summary = "Create a new API token",
       .description = "Creates a new API token for a user. Returns the plaintext token only once.",
       .body = ObjectOf({{"username", TypeOnly("string"), "User to create token for"},
                         {"name", TypeOnly("string"), "Token name (alphanumeric)"},
                         {"ip", TypeOnly("string"), "IP restriction (comma-separated, empty = any)"},
                         {"expires_at", TypeOnly("string"), "ISO 8601 expiration (empty = never)"}},
                        {"username", "name"}),
       .ok = "Created token (plaintext shown once)",
       .data = CreatedToken(),
       .errors = {{400,
                   "Validation error (duplicate name, invalid characters, user not found; with an API token, "
                   "addresses or an expiry beyond that token's)"},
                  {403, "Another user whose permissions the caller does not hold (an administrator, say)"}}},
      {.operation_id = "listApiTokensByUser",
       .tag = kTag,
       .summary = "List API tokens for a user",
       .description = "Returns all API tokens belonging to the specified user.",
       .parameters = {"Username"},
       .ok = "Array of user's API tokens",
       .data = ArrayOf(SchemaRef("ApiToken"))},
      {.operation_id = "deleteApiToken",
       .tag = kTag,
       .summary = "Delete an API token",
       .description = "Deletes an API token by username and name.",
       .parameters = {"Username", "Token name"},
       .ok = "Deletion confirmation",
       .data = Confirmation("deleted"),
       .errors = {{400, "Token not found"},
                  {403, "Another user whose permissions the caller does not hold (an administrator, say)"}}},
  }));
}

// The answers come in two shapes. The group list is a map whose keys are the group names, so a
// client looks a group up by name and should not rely on an order; the permission registry is an
// array of resource groups.
Json buildPathsPermissionGroups() {
  constexpr std::string_view kTag = "Permission Groups";
  // Creation takes the whole PermissionGroup schema because it sets the name; the update lists
  // only `description` and `permissions`, since the name arrives as the parameter and stays fixed.
  // The status for an unknown group differs by operation: 404 when reading, but 400 when updating,
  // where it shares the code with an invalid request. The 403 texts turn on the permissions the
  // caller holds, and the update also refuses a group the caller belongs to.
  return ExpandEntries(Documented({
      {.operation_id = "listPermissionGroups",
       .tag = kTag,
       .summary = "List all permission groups",
       .description = "Returns a map of all permission groups keyed by name.",
       .ok = "Map of permission groups",
       .data = MapOf(SchemaRef("PermissionGroup"))},
      {.operation_id = "createPermissionGroup",
       .tag = kTag,
       .summary = "Create a new permission group",
       .description = "Creates a new permission group. Name must be alphanumeric and unique.",
       .body = SchemaRef("PermissionGroup"),
       .ok = "Created group",
       .data = SchemaRef("PermissionGroup"),
       .errors = {{400, "Validation error (duplicate name, invalid characters)"},
                  {403, "A permission the caller does not hold (only administrators grant full access)"}}},
      {.operation_id = "getPermissionGroup",
       .tag = kTag,
       .summary = "Get a permission group",
       .description = "Returns a single permission group by name.",
       .parameters = {"Permission group name"},
       .ok = "Permission group",
       .data = SchemaRef("PermissionGroup"),
       .errors = {{404, "Group not found"}}},
      {.operation_id = "updatePermissionGroup",
       .tag = kTag,
       .summary = "Update a permission group",
       .description = "Updates description and permissions of an existing group. Name cannot be changed.",
       .parameters = {"Permission group name"},
       .body = ObjectOf({{"description", TypeOnly("string")}, {"permissions", ArrayOf(TypeOnly("string"))}}),
       .ok = "Updated group",
       .data = SchemaRef("PermissionGroup"),
       .errors = {{400, "Invalid request or group not found"},
                  {403, "A group the caller belongs to, or permissions the caller does not hold"}}},
      {.operation_id = "deletePermissionGroup",
       .tag = kTag,
       .summary = "Delete a permission group",
       .description = "Deletes a permission group. The 'admin' group cannot be deleted.",
       .parameters = {"Permission group name"},
       .ok = "Deletion confirmation",
       .data = Confirmation("deleted"),
       .errors = {{400, "Cannot delete (e.g. admin group)"},
                  {403, "A group with permissions the caller does not hold"}}},
      {.operation_id = "getPermissionRegistry",
       .tag = kTag,
       .summary = "Get permission registry",
       .description = "Returns all available permissions grouped by resource. Used for building permission "
                      "selection UI.",
       .ok = "Array of resource groups",
       .data = ArrayOf(SchemaRef("ResourceGroup"))},
  }));
}

// Two kinds of operation share the tag. forceChangePassword and systemUsersSetTheme act on the
// authenticated user and so have no `parameters`, while getSystemUser, updateSystemUser and
// deleteSystemUser take the username of the user they work on.
Json buildPathsSystemUsers() {
  constexpr std::string_view kTag = "System Users";
  // Built from kMinPasswordLength so that the documented minimum follows the constant: with a
  // value of 12 the text reads "New password (min 12 characters)". Only forceChangePassword uses
  // it; the password field of updateSystemUser says instead that an empty value keeps the current
  // one.
  const std::string new_password = "New password (min " + std::to_string(kMinPasswordLength) + " characters)";
  // The User schema describes both the body and the answer of a creation, with the password left
  // out of the answer. The update spells its members out instead: the username is the parameter,
  // and `current_password` is there for callers who change their own password. None of its members
  // is marked as required, so {"theme":"dark"} alone fits the description. A wrong current
  // password counts as a failed login, which is why this entry lists 429 and the others of this
  // builder do not.
  return ExpandEntries(Documented({
      {.operation_id = "forceChangePassword",
       .tag = kTag,
       .summary = "Force change password",
       .description = "Changes the password for the authenticated user when force_password_change flag is set.",
       .body = ObjectOf({{"password", TypeOnly("string"), new_password}}, {"password"}),
       .ok = "Password changed",
       .data = Confirmation("Password changed successfully"),
       .errors = {{400, "Validation error (empty or too short password, no change pending)"}, {404, "User not found"}}},
      {.operation_id = "systemUsersSetTheme",
       .tag = kTag,
       .summary = "Set UI theme",
       .description = "Sets the UI theme preference for the authenticated user.",
       .body = ObjectOf({{"theme", TypeOnly("string"), "Theme: light, dark, or empty for auto"}}),
       .ok = "Theme updated",
       .data = ObjectOf({{"theme", TypeOnly("string"), "The theme now stored"}}),
       .errors = {{400, "Invalid theme"}, {404, "User not found"}, {500, "Could not save the theme"}}},
      {.operation_id = "listSystemUsers",
       .tag = kTag,
       .summary = "List all system users",
       .description = "Returns a map of all system users keyed by username.",
       .ok = "Map of system users",
       .data = MapOf(SchemaRef("User"))},
      {.operation_id = "createSystemUser",
       .tag = kTag,
       .summary = "Create a new system user",
       .description = "Creates a new user. Username must contain only letters.",
       .body = SchemaRef("User"),
       .ok = "Created user (password omitted)",
       .data = SchemaRef("User"),
       .errors = {{400, "Validation error (duplicate username, invalid characters)"},
                  {403,
                   "Groups whose permissions the caller does not hold (the default group 'viewer' included; "
                   "only administrators can assign the admin group)"}}},
      {.operation_id = "getSystemUser",
       .tag = kTag,
       .summary = "Get a system user",
       .description = "Returns a single user by username. Password is omitted.",
       .parameters = {"Username"},
       .ok = "System user",
       .data = SchemaRef("User"),
       .errors = {{404, "User not found"}}},
      {.operation_id = "updateSystemUser",
       .tag = kTag,
       .summary = "Update a system user",
       .description = "Updates user fields. Empty password means keep current. A caller changing its own "
                      "password gives the present one too, as on the profile.",
       .parameters = {"Username"},
       .body = ObjectOf({{"password", TypeOnly("string"), "New password (empty = keep current)"},
                         {"current_password", TypeOnly("string"), "The present password, needed with a new one of "
                                                                  "the caller's own"},
                         {"email", TypeOnly("string")},
                         {"groups", ArrayOf(TypeOnly("string"))},
                         {"theme", TypeOnly("string")},
                         {"force_password_change", TypeOnly("boolean"), "Ask for a new password at the next login"}}),
       .ok = "Updated user",
       .data = SchemaRef("User"),
       .errors = {{400, "Invalid request (the last member of the admin group stays in it)"},
                  {403, "A user or groups with permissions the caller does not hold, or the caller's own groups"},
                  {404, "User not found"},
                  {429, "Too many failed attempts: a wrong current password counts as a failed login"}}},
      {.operation_id = "deleteSystemUser",
       .tag = kTag,
       .summary = "Delete a system user",
       .description = "Deletes a system user, its API tokens and its console sessions. The 'admin' user cannot be "
                      "deleted, nor the last member of the admin group.",
       .parameters = {"Username"},
       .ok = "Deletion confirmation",
       .data = Confirmation("deleted"),
       .errors = {{400, "Cannot delete"}, {403, "A user with permissions the caller does not hold"}}},
  }));
}

// Each operation here works on the authenticated user, so none takes a username, and deleting a
// token needs one parameter where deleteApiToken needs two. The `ip` and `expires_at` texts of the
// token body are written out both here and in buildPathsApiTokens and must be changed together.
Json buildPathsProfile() {
  constexpr std::string_view kTag = "Profile";
  // `email` is the required member of the profile update and both passwords are optional: a body
  // with only the address leaves the password as it is, while a new `password` also needs
  // `current_password`. The effective permissions may be the single entry "*", so a client must
  // test for it before it searches for a key such as api_tokens:read, which is not listed
  // separately for a user with full access.
  return ExpandEntries(Documented({
      {.operation_id = "getProfile",
       .tag = kTag,
       .summary = "Get current user profile",
       .description = "Returns the authenticated user's own data (username, email, groups, theme). Password is "
                      "omitted.",
       .ok = "Current user data",
       .data = SchemaRef("User"),
       .errors = {{404, "User not found"}}},
      {.operation_id = "updateProfile",
       .tag = kTag,
       .summary = "Update current user profile",
       .description = "Updates the authenticated user's password and email. Groups cannot be changed via this "
                      "endpoint. Empty password means keep current.",
       .body = ObjectOf({{"password", TypeOnly("string"), "New password (empty = keep current)"},
                         {"email", TypeOnly("string"), "E-mail address"},
                         {"current_password", TypeOnly("string"), "The present password, needed with a new one"}},
                        {"email"}),
       .ok = "Updated user",
       .data = SchemaRef("User"),
       .errors = {{400, "Validation error"},
                  {404, "User not found"},
                  {429, "Too many failed attempts: a wrong current password counts as a failed login"}}},
      {.operation_id = "getProfilePermissions",
       .tag = kTag,
       .summary = "Get current user's effective permissions",
       .description = "Returns the merged list of all permission keys the authenticated user has through their "
                      "groups. Returns [\"*\"] for users with full access.",
       .ok = "Array of permission keys",
       .data = ArrayOf(TypeOnly("string"))},
      // The caller's own tokens need no token permission, and the sentence
      // says so because the admin list beside it does need one.
      {.operation_id = "listProfileTokens",
       .tag = kTag,
       .summary = "List current user's API tokens",
       .description = "Returns all API tokens belonging to the authenticated user.",
       .access = "authentication only (no api_tokens:read permission needed)",
       .ok = "Array of user's API tokens",
       .data = ArrayOf(SchemaRef("ApiToken"))},
      {.operation_id = "createProfileToken",
       .tag = kTag,
       .summary = "Create an API token for current user",
       .description = "Creates a new API token for the authenticated user. Returns the plaintext token only once.",
       .body = ObjectOf({{"name", TypeOnly("string"), "Token name (alphanumeric)"},
                         {"ip", TypeOnly("string"), "IP restriction (comma-separated, empty = any)"},
                         {"expires_at", TypeOnly("string"), "ISO 8601 expiration (empty = never)"}},
                        {"name"}),
       .ok = "Created token (plaintext shown once)",
       .data = CreatedToken(),
       .errors = {{400, "Validation error (with an API token: addresses or an expiry beyond that token's)"}}},
      {.operation_id = "deleteProfileToken",
       .tag = kTag,
       .summary = "Delete current user's API token",
       .description = "Deletes an API token belonging to the authenticated user.",
       .parameters = {"Token name"},
       .ok = "Deletion confirmation",
       .data = Confirmation("deleted"),
       .errors = {{400, "Token not found"},
                  {403, "Another user whose permissions the caller does not hold (an administrator, say)"}}},
  }));
}

}  // namespace corvatel::web::openapi
