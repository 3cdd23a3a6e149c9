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
  return ObjectOf({
      {"token", TypeOnly("string"), "Plaintext Bearer token (only shown once)"},
      {"name", TypeOnly("string"), "Token name"},
  });
}

}  // namespace

Json buildPathsApiTokens() {
  constexpr std::string_view kTag = "API Tokens";
  return ExpandEntries({
      {.method = "GET", .path = "/api_tokens", .operation_id = "listApiTokens", .tag = kTag,
       .summary = "List all API tokens",
       .description = "Returns an array of all API tokens. Token hashes are included but plaintext tokens are never "
                      "stored.",
       .access = "api_tokens:read",
       .ok = "Array of API tokens", .data = ArrayOf(SchemaRef("ApiToken"))},
      {.method = "POST", .path = "/api_tokens", .operation_id = "createApiToken", .tag = kTag,
       .summary = "Create a new API token",
       .description = "Creates a new API token for a user. Returns the plaintext token only once.",
       .access = "api_tokens:write",
       .body = ObjectOf({{"username", TypeOnly("string"), "User to create token for"},
                         {"name", TypeOnly("string"), "Token name (alphanumeric)"},
                         {"ip", TypeOnly("string"), "IP restriction (comma-separated, empty = any)"},
                         {"expires_at", TypeOnly("string"), "ISO 8601 expiration (empty = never)"}},
                        {"username", "name"}),
       .ok = "Created token (plaintext shown once)", .data = CreatedToken(),
       .errors = {{400, "Validation error (duplicate name, invalid characters, user not found)"},
                  {403, "Only administrators can create API tokens for other users"}}},
      {.method = "GET", .path = "/api_tokens/{username}", .operation_id = "listApiTokensByUser", .tag = kTag,
       .summary = "List API tokens for a user",
       .description = "Returns all API tokens belonging to the specified user.",
       .access = "api_tokens:read", .parameters = {"Username"},
       .ok = "Array of user's API tokens", .data = ArrayOf(SchemaRef("ApiToken"))},
      {.method = "DELETE", .path = "/api_tokens/{username}/{name}", .operation_id = "deleteApiToken", .tag = kTag,
       .summary = "Delete an API token",
       .description = "Deletes an API token by username and name.",
       .access = "api_tokens:delete", .parameters = {"Username", "Token name"},
       .ok = "Deletion confirmation", .data = Confirmation("deleted"),
       .errors = {{400, "Token not found"}}},
  });
}

Json buildPathsPermissionGroups() {
  constexpr std::string_view kTag = "Permission Groups";
  return ExpandEntries({
      {.method = "GET", .path = "/permission_groups", .operation_id = "listPermissionGroups", .tag = kTag,
       .summary = "List all permission groups",
       .description = "Returns a map of all permission groups keyed by name.",
       .access = "permission_groups:read",
       .ok = "Map of permission groups", .data = MapOf(SchemaRef("PermissionGroup"))},
      {.method = "POST", .path = "/permission_groups", .operation_id = "createPermissionGroup", .tag = kTag,
       .summary = "Create a new permission group",
       .description = "Creates a new permission group. Name must be alphanumeric and unique.",
       .access = "permission_groups:write",
       .body = SchemaRef("PermissionGroup"),
       .ok = "Created group", .data = SchemaRef("PermissionGroup"),
       .errors = {{400, "Validation error (duplicate name, invalid characters)"},
                  {403, "Only administrators can grant full access"}}},
      {.method = "GET", .path = "/permission_groups/{name}", .operation_id = "getPermissionGroup", .tag = kTag,
       .summary = "Get a permission group",
       .description = "Returns a single permission group by name.",
       .access = "permission_groups:read", .parameters = {"Permission group name"},
       .ok = "Permission group", .data = SchemaRef("PermissionGroup"),
       .errors = {{404, "Group not found"}}},
      {.method = "PUT", .path = "/permission_groups/{name}", .operation_id = "updatePermissionGroup", .tag = kTag,
       .summary = "Update a permission group",
       .description = "Updates description and permissions of an existing group. Name cannot be changed.",
       .access = "permission_groups:write", .parameters = {"Permission group name"},
       .body = ObjectOf({{"description", TypeOnly("string")}, {"permissions", ArrayOf(TypeOnly("string"))}}),
       .ok = "Updated group", .data = SchemaRef("PermissionGroup"),
       .errors = {{400, "Invalid request or group not found"}, {403, "Only administrators can grant full access"}}},
      {.method = "DELETE", .path = "/permission_groups/{name}", .operation_id = "deletePermissionGroup", .tag = kTag,
       .summary = "Delete a permission group",
       .description = "Deletes a permission group. The 'admin' group cannot be deleted.",
       .access = "permission_groups:delete", .parameters = {"Permission group name"},
       .ok = "Deletion confirmation", .data = Confirmation("deleted"),
       .errors = {{400, "Cannot delete (e.g. admin group)"}, {403, "Only administrators can grant full access"}}},
      {.method = "GET", .path = "/permission_registry", .operation_id = "getPermissionRegistry", .tag = kTag,
       .summary = "Get permission registry",
       .description = "Returns all available permissions grouped by resource. Used for building permission "
                      "selection UI.",
       .access = "permission_groups:read",
       .ok = "Array of resource groups", .data = ArrayOf(SchemaRef("ResourceGroup"))},
  });
}

Json buildPathsSystemUsers() {
  constexpr std::string_view kTag = "System Users";
  const std::string new_password = "New password (min " + std::to_string(kMinPasswordLength) + " characters)";
  return ExpandEntries({
      {.method = "PUT", .path = "/change_password", .operation_id = "forceChangePassword", .tag = kTag,
       .summary = "Force change password",
       .description = "Changes the password for the authenticated user when force_password_change flag is set.",
       .access = kAuthOnly,
       .body = ObjectOf({{"password", TypeOnly("string"), new_password}}, {"password"}),
       .ok = "Password changed", .data = Confirmation("Password changed successfully"),
       .errors = {{400, "Validation error (empty or too short password, no change pending)"},
                  {404, "User not found"}}},
      {.method = "PUT", .path = "/system_users/theme", .operation_id = "systemUsersSetTheme", .tag = kTag,
       .summary = "Set UI theme",
       .description = "Sets the UI theme preference for the authenticated user.",
       .access = kAuthOnly,
       .body = ObjectOf({{"theme", TypeOnly("string"), "Theme: light, dark, or empty for auto"}}),
       .ok = "Theme updated", .data = ObjectOf({{"theme", TypeOnly("string"), "The theme now stored"}}),
       .errors = {{400, "Invalid theme"}, {404, "User not found"}, {500, "Could not save the theme"}}},
      {.method = "GET", .path = "/system_users", .operation_id = "listSystemUsers", .tag = kTag,
       .summary = "List all system users",
       .description = "Returns a map of all system users keyed by username.",
       .access = "system_users:read",
       .ok = "Map of system users", .data = MapOf(SchemaRef("User"))},
      {.method = "POST", .path = "/system_users", .operation_id = "createSystemUser", .tag = kTag,
       .summary = "Create a new system user",
       .description = "Creates a new user. Username must contain only letters.",
       .access = "system_users:write",
       .body = SchemaRef("User"),
       .ok = "Created user (password omitted)", .data = SchemaRef("User"),
       .errors = {{400, "Validation error (duplicate username, invalid characters)"},
                  {403, "Only administrators can assign the admin group"}}},
      {.method = "GET", .path = "/system_users/{username}", .operation_id = "getSystemUser", .tag = kTag,
       .summary = "Get a system user",
       .description = "Returns a single user by username. Password is omitted.",
       .access = "system_users:read", .parameters = {"Username"},
       .ok = "System user", .data = SchemaRef("User"),
       .errors = {{404, "User not found"}}},
      {.method = "PUT", .path = "/system_users/{username}", .operation_id = "updateSystemUser", .tag = kTag,
       .summary = "Update a system user",
       .description = "Updates user fields. Empty password means keep current.",
       .access = "system_users:write", .parameters = {"Username"},
       .body = ObjectOf({{"password", TypeOnly("string"), "New password (empty = keep current)"},
                         {"email", TypeOnly("string")},
                         {"groups", ArrayOf(TypeOnly("string"))},
                         {"theme", TypeOnly("string")},
                         {"force_password_change", TypeOnly("boolean"), "Ask for a new password at the next login"}}),
       .ok = "Updated user", .data = SchemaRef("User"),
       .errors = {{400, "Invalid request"},
                  {403, "Only administrators can change an administrator or assign the admin group"},
                  {404, "User not found"}}},
      {.method = "DELETE", .path = "/system_users/{username}", .operation_id = "deleteSystemUser", .tag = kTag,
       .summary = "Delete a system user",
       .description = "Deletes a system user. The 'admin' user cannot be deleted.",
       .access = "system_users:delete", .parameters = {"Username"},
       .ok = "Deletion confirmation", .data = Confirmation("deleted"),
       .errors = {{400, "Cannot delete"}, {403, "Only administrators can change an administrator"}}},
  });
}

Json buildPathsProfile() {
  constexpr std::string_view kTag = "Profile";
  return ExpandEntries({
      {.method = "GET", .path = "/profile", .operation_id = "getProfile", .tag = kTag,
       .summary = "Get current user profile",
       .description = "Returns the authenticated user's own data (username, email, groups, theme). Password is "
                      "omitted.",
       .access = kAuthOnly,
       .ok = "Current user data", .data = SchemaRef("User"),
       .errors = {{404, "User not found"}}},
      {.method = "PUT", .path = "/profile", .operation_id = "updateProfile", .tag = kTag,
       .summary = "Update current user profile",
       .description = "Updates the authenticated user's password and email. Groups cannot be changed via this "
                      "endpoint. Empty password means keep current.",
       .access = kAuthOnly,
       .body = ObjectOf({{"password", TypeOnly("string"), "New password (empty = keep current)"},
                         {"email", TypeOnly("string"), "E-mail address"},
                         {"current_password", TypeOnly("string"), "The present password, needed with a new one"}},
                        {"email"}),
       .ok = "Updated user", .data = SchemaRef("User"),
       .errors = {{400, "Validation error"}, {404, "User not found"}}},
      {.method = "GET", .path = "/profile/permissions", .operation_id = "getProfilePermissions", .tag = kTag,
       .summary = "Get current user's effective permissions",
       .description = "Returns the merged list of all permission keys the authenticated user has through their "
                      "groups. Returns [\"*\"] for users with full access.",
       .access = kAuthOnly,
       .ok = "Array of permission keys", .data = ArrayOf(TypeOnly("string"))},
      // The caller's own tokens need no token permission, and the sentence
      // says so because the admin list beside it does need one.
      {.method = "GET", .path = "/profile/tokens", .operation_id = "listProfileTokens", .tag = kTag,
       .summary = "List current user's API tokens",
       .description = "Returns all API tokens belonging to the authenticated user.",
       .access = "authentication only (no api_tokens:read permission needed)",
       .ok = "Array of user's API tokens", .data = ArrayOf(SchemaRef("ApiToken"))},
      {.method = "POST", .path = "/profile/tokens", .operation_id = "createProfileToken", .tag = kTag,
       .summary = "Create an API token for current user",
       .description = "Creates a new API token for the authenticated user. Returns the plaintext token only once.",
       .access = kAuthOnly,
       .body = ObjectOf({{"name", TypeOnly("string"), "Token name (alphanumeric)"},
                         {"ip", TypeOnly("string"), "IP restriction (comma-separated, empty = any)"},
                         {"expires_at", TypeOnly("string"), "ISO 8601 expiration (empty = never)"}},
                        {"name"}),
       .ok = "Created token (plaintext shown once)", .data = CreatedToken(),
       .errors = {{400, "Validation error"}}},
      {.method = "DELETE", .path = "/profile/tokens/{name}", .operation_id = "deleteProfileToken", .tag = kTag,
       .summary = "Delete current user's API token",
       .description = "Deletes an API token belonging to the authenticated user.",
       .access = kAuthOnly, .parameters = {"Token name"},
       .ok = "Deletion confirmation", .data = Confirmation("deleted"),
       .errors = {{400, "Token not found"}}},
  });
}

}  // namespace corvatel::web::openapi
