// Permission groups, the registry of permission keys, and the API tokens of
// every user (the caller's own tokens are the profile's).
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/strings.h"
#include "base/validators.h"
#include "corvatel/accounts/api_tokens.h"
#include "corvatel/accounts/permissions.h"
#include "corvatel/accounts/rights.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/auth.h"
#include "web/core/binding.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

// Detail given beside the shorter message when a group name or a token name fails IsLetterNum.
constexpr const char* kOnlyLettersAndNumbers = "Only letters and numbers allowed";

// Body of a token creation by an administrator. Username is the future owner, who need not be the
// caller. The address list and the expiry stay plain text here and are judged in
// AnswerTokenCreation; a key the body lacks leaves its field empty.
struct TokenReq {
  std::string Username;
  std::string Name;
  std::string IP;
  std::string ExpiresAt;

  static const RecordFields<TokenReq>& Fields() {
    static const RecordFields<TokenReq> fields = {
        Field("username", &TokenReq::Username),
        Field("name", &TokenReq::Name),
        Field("ip", &TokenReq::IP),
        Field("expires_at", &TokenReq::ExpiresAt),
    };
    return fields;
  }
};

// The address list in the form client addresses are compared in (each
// entry the address's written form, joined by ","), or the refusal of an
// entry that is no address. An empty list stays empty: any address.
struct AddressList {
  // Meaningful only while `refusal` is empty. Empty text here then means that any address may use
  // the token, so a failed parse must never be read as a result.
  std::string normalized;
  // Not empty exactly when the list was refused; callers test it before they use `normalized`.
  std::string refusal;
};

AddressList NormalizeAddressList(const std::string& list) {
  // Room for a few hundred addresses, each checked on every request.
  constexpr size_t kMaxAddressListLength = 4096;
  // Decided before the loop, where an empty entry is a refusal: a wholly empty list means no
  // restriction, while a list of blanks only is refused.
  if (list.empty()) return {};
  // Measured on the raw text, blanks included: 4096 characters pass, 4097 are refused before any
  // splitting.
  if (list.size() > kMaxAddressListLength) return {"", "The IP address list is longer than 4096 characters"};
  std::string normalized;
  for (const std::string& entry : SplitString(list, ',')) {
    std::string_view trimmed = TrimSpace(entry);
    // An empty entry would otherwise drop out, and "," alone would become
    // "any address" where a restriction was meant.
    if (trimmed.empty()) return {"", "The IP address list has an empty entry"};
    std::optional<IpAddress> address = IpAddress::Parse(trimmed);
    if (!address) return {"", "Invalid IP address: " + std::string(trimmed)};
    // The comma goes before every entry but the first, so the result has no leading or trailing
    // separator.
    normalized += (normalized.empty() ? "" : ",") + address->ToString();
  }
  return {normalized, ""};
}

void PermissionGroupsList(Context& c) {
  // Starts as an object so that no groups at all answers {} and not null. Groups are keyed by
  // name.
  Json groups = Json::object();
  for (const PermissionGroup& group : PermGroups.GetAllGroups()) {
    groups[group.Name] = JsonCodec<PermissionGroup>::Encode(group);
  }
  RespondOK(c, groups);
}

void PermissionGroupsGet(Context& c) {
  const std::string name = c.Param("name");
  // A malformed name never reaches the lookup and gets the same 404 as an unknown one.
  std::optional<PermissionGroup> group = IsLetterNum(name) ? PermGroups.GetGroup(name) : std::nullopt;
  if (!group) return RespondError(c, 404, "Group not found");
  RespondOK(c, JsonCodec<PermissionGroup>::Encode(*group));
}

void PermissionGroupsAdd(Context& c) {
  const AuthResult* caller = CallerOrRefuse(c);
  // CallerOrRefuse has already answered when it returns null, so nothing more may be written.
  if (caller == nullptr) return;
  PermissionGroup group;
  if (RefusedUnbound(c, BindRequestJSON(c.request(), group), "name", "Name is required")) return;
  // Tested before the character check so that a missing name is reported as missing and not as
  // invalid.
  if (group.Name.empty()) return RefuseField(c, "Name is required", "name");
  if (!IsLetterNum(group.Name)) return RefuseField(c, "Invalid group name", "name", kOnlyLettersAndNumbers);
  // Held in a named variable until the handler returns, so that the lookup, the rights check and
  // the add form one step. AccountNow reads the caller's account under this lock, since the rights
  // seen at sign-in may have changed since.
  auto changing = LockAccountChanges();
  std::optional<PermissionGroup> stored = PermGroups.GetGroup(group.Name);
  // A name taken is refused by the add itself, with its own message.
  if (!stored) {
    // The nullopt stands for the permissions before the change: a new group has none, whereas the
    // edit passes the stored ones.
    if (auto refusal = GroupChangeRefusal(AccountNow(caller->User), group.Name, std::nullopt, group.Permissions)) {
      return RespondError(c, 403, *refusal);
    }
  }
  if (AnsweredUnlessDone(c, group.Add())) return;
  RespondOK(c, JsonCodec<PermissionGroup>::Encode(group));
}

void PermissionGroupsEdit(Context& c) {
  const AuthResult* caller = CallerOrRefuse(c);
  if (caller == nullptr) return;
  const std::string name = c.Param("name");
  // A name no group can have is answered as the unknown name it is.
  if (!IsLetterNum(name)) {
    // The result can be ignored because a refused outcome is always answered.
    AnsweredUnlessDone(c, Outcome::Refused(kGroupDoesNotExist));
    return;
  }
  // Starts from a default group, not the stored one, so a permission list missing from the body is
  // not filled in from the stored group here.
  PermissionGroup group;
  if (AnsweredUnlessDone(c, BindRequestJSON(c.request(), group))) return;
  // Must follow the binding: the path decides which group is edited, whatever name the body
  // carries. PUT /permission_groups/ops with the name "sales" in its body still edits "ops".
  group.Name = name;
  auto changing = LockAccountChanges();
  // An unknown name is refused by the edit itself.
  if (std::optional<PermissionGroup> stored = PermGroups.GetGroup(name)) {
    // Judges both what the group grants now and what it would grant, under the lock that also
    // covers the edit, so the stored permissions compared here are the ones being replaced.
    if (auto refusal = GroupChangeRefusal(AccountNow(caller->User), name, stored->Permissions, group.Permissions)) {
      return RespondError(c, 403, *refusal);
    }
  }
  if (AnsweredUnlessDone(c, group.Edit())) return;
  RespondOK(c, JsonCodec<PermissionGroup>::Encode(group));
}

void PermissionGroupsDelete(Context& c) {
  const AuthResult* caller = CallerOrRefuse(c);
  if (caller == nullptr) return;
  const std::string name = c.Param("name");
  if (!IsLetterNum(name)) {
    AnsweredUnlessDone(c, Outcome::Refused(kGroupDoesNotExist));
    return;
  }
  auto changing = LockAccountChanges();
  // The admin group and an unknown name are refused by the delete itself.
  std::optional<PermissionGroup> stored = PermGroups.GetGroup(name);
  if (stored && name != kAdminGroup) {
    // Deleting takes permissions away from the group's members, so the caller's current rights are
    // held against what the group grants.
    if (auto refusal = GroupDeleteRefusal(AccountNow(caller->User), stored->Permissions)) {
      return RespondError(c, 403, *refusal);
    }
  }
  PermissionGroup group;
  // The delete needs only the name; the other fields keep their defaults.
  group.Name = name;
  if (AnsweredUnlessDone(c, group.Delete())) return;
  RespondOK(c, "deleted");
}

void PermissionRegistry(Context& c) {
  RespondOK(c, JsonCodec<std::vector<ResourceGroup>>::Encode(GetPermissionsByResource()));
}

void ApiTokensList(Context& c) { RespondOK(c, JsonCodec<std::vector<ApiToken>>::Encode(ApiTokens.GetAllTokens())); }

void ApiTokensListByUser(Context& c) {
  const std::string username = c.Param("username");
  std::vector<ApiToken> tokens;
  // A malformed username leaves the list empty, so it is answered like a user without tokens and
  // not as an error.
  if (IsLetter(username)) tokens = ApiTokens.GetUserTokens(username);
  RespondOK(c, JsonCodec<std::vector<ApiToken>>::Encode(tokens));
}

void ApiTokensCreate(Context& c) {
  const AuthResult* caller = CallerOrRefuse(c);
  if (caller == nullptr) return;
  TokenReq request;
  if (RefusedUnbound(c, BindRequestJSON(c.request(), request), "name", kInvalidRequestBody)) return;
  if (request.Username.empty()) return RefuseField(c, "Username is required", "username");
  if (request.Name.empty()) return RefuseField(c, "Token name is required", "name");
  if (!IsLetterNum(request.Name)) return RefuseField(c, "Invalid token name", "name", kOnlyLettersAndNumbers);
  auto changing = LockAccountChanges();
  // Decides whether the caller may make tokens for this owner, from the account as it is under the
  // lock.
  if (auto refusal = TokenOwnerRefusal(AccountNow(caller->User), request.Username)) {
    return RespondError(c, 403, *refusal);
  }
  // Runs while the lock is still held. AnswerTokenCreation takes no lock itself, so the owner
  // check above stays valid up to the creation.
  AnswerTokenCreation(c, request.Username, request.Name, request.IP, request.ExpiresAt);
}

void ApiTokensDelete(Context& c) {
  const AuthResult* caller = CallerOrRefuse(c);
  if (caller == nullptr) return;
  const std::string username = c.Param("username");
  const std::string name = c.Param("name");
  auto changing = LockAccountChanges();
  // Comes before the names are checked for form, so a caller without rights over the owner gets
  // 403 whether or not the token exists.
  if (auto refusal = TokenOwnerRefusal(AccountNow(caller->User), username)) return RespondError(c, 403, *refusal);
  // Only well-formed names reach DeleteToken; others get the refusal of a token that was not
  // found.
  if (AnsweredUnlessDone(c, IsLetter(username) && IsLetterNum(name) ? ApiTokens.DeleteToken(username, name)
                                                                    : Outcome::Refused(kTokenNotFound))) {
    return;
  }
  RespondOK(c, "deleted");
}

}  // namespace

// Common end of token creation, callable from outside this file as well. It normalizes the
// addresses, holds them against the caller's own token, creates the token and answers. Checking
// whether the caller may act for `username` is left to the calling handler.
void AnswerTokenCreation(Context& c, const std::string& username, const std::string& name,
                         const std::string& ip, const std::string& expires_at) {
  AddressList addresses = NormalizeAddressList(ip);
  if (!addresses.refusal.empty()) return RefuseField(c, addresses.refusal, "ip");
  // A caller that came with a token makes none looser than that one.
  const AuthResult* caller = GetAuth(c);
  // The tests run left to right: the caller's token is read only when there is a caller and it
  // came with one. The limits are compared with the normalized list, so spacing or another
  // spelling of an address makes no difference.
  if (caller != nullptr && caller->IsApiToken &&
      AnsweredUnlessDone(c, WithinMakerLimits(caller->Token, addresses.normalized, expires_at))) {
    return;
  }
  TokenCreation created = ApiTokens.CreateToken(username, name, addresses.normalized, expires_at);
  if (AnsweredUnlessDone(c, created.outcome)) return;
  // Reached only after a successful creation; answers an object with the token's text and the
  // requested name.
  RespondOK(c, Json{{"token", created.token}, {"name", name}});
}

// A token is addressed by owner and name together, which is why its DELETE path has two
// parameters. The permission registry has no permission of its own and is read with
// "permission_groups:read".
std::vector<ApiRoute> GroupAndTokenApiRoutes() {
  // clang-format off
  return {
      Guarded("GET",    "/api_tokens",                 "api_tokens:read",          ApiTokensList,          "listApiTokens"),
      Guarded("GET",    "/api_tokens/:username",       "api_tokens:read",          ApiTokensListByUser,    "listApiTokensByUser"),
      Guarded("POST",   "/api_tokens",                 "api_tokens:write",         ApiTokensCreate,        "createApiToken"),
      Guarded("DELETE", "/api_tokens/:username/:name", "api_tokens:delete",        ApiTokensDelete,        "deleteApiToken"),
      Guarded("GET",    "/permission_groups",          "permission_groups:read",   PermissionGroupsList,   "listPermissionGroups"),
      Guarded("GET",    "/permission_groups/:name",    "permission_groups:read",   PermissionGroupsGet,    "getPermissionGroup"),
      Guarded("POST",   "/permission_groups",          "permission_groups:write",  PermissionGroupsAdd,    "createPermissionGroup"),
      Guarded("PUT",    "/permission_groups/:name",    "permission_groups:write",  PermissionGroupsEdit,   "updatePermissionGroup"),
      Guarded("DELETE", "/permission_groups/:name",    "permission_groups:delete", PermissionGroupsDelete, "deletePermissionGroup"),
      Guarded("GET",    "/permission_registry",        "permission_groups:read",   PermissionRegistry,     "getPermissionRegistry"),
  };
  // clang-format on
}

}  // namespace corvatel::web
