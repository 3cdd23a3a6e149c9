// The IKEv2 service: package check, status, the service record with its
// certificate authority and server certificate, the switch, the strongSwan
// settings, online sessions and the clients of IKEv2 networks.
#include <string>
#include <vector>

#include "base/record_name.h"
#include "corvatel/accounts/permissions.h"
#include "corvatel/ikev2/ikev2_advanced.h"
#include "corvatel/ikev2/ikev2_conf.h"
#include "corvatel/wireguard/online_sessions.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/auth.h"
#include "web/core/binding.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

// The private keys go only to callers who may change the service: a reader
// sees the certificates and names.
Json RecordFor(Context& c) {
  const AuthResult* caller = GetAuth(c);
  // A copy, so removing the keys below changes the answer and not the live record.
  Ikev2Conf record = IKEv2Conf.Get();
  // A missing caller counts as a reader; the test for null comes first because the permission
  // check reads the caller's user.
  if (caller == nullptr || !HasPermission("ikev2:write", caller->User)) record = record.WithoutPrivateKeys();
  return JsonCodec<Ikev2Conf>::Encode(record);
}

// Ending of every change to the service record. The record is read again after the operation, so
// the answer shows what is now live, under the same rule for private keys: a caller with
// "ikev2:delete" but not "ikev2:write" gets it without them.
void AnswerRecord(Context& c, const Outcome& outcome) {
  if (AnsweredUnlessDone(c, outcome)) return;
  RespondOK(c, RecordFor(c));
}

// Answers `operation` called with the live record that has the request
// bound over it.
template <class Operation>
void AnswerWithBoundConf(Context& c, Operation operation) {
  // Starting from the live record lets a body carry only what it changes: keys it lacks, private
  // keys included, keep their current values. Until the operation accepts it, the candidate is
  // only a local copy.
  Ikev2Conf candidate = IKEv2Conf.Get();
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), candidate))) return;
  AnswerRecord(c, operation(candidate));
}

// Counterpart of AnswerRecord for the strongSwan settings, read again after the change so that the
// answer shows the values in force, for instance the defaults after a reset.
void AnswerSettings(Context& c, const Outcome& outcome) {
  if (AnsweredUnlessDone(c, outcome)) return;
  RespondOK(c, JsonCodec<Ikev2AdvancedSettings>::Encode(IKEv2AdvancedSettings.Get()));
}

void Ikev2Info(Context& c) {
  IKEv2Service service;
  // Fills in the service object; encoded without this call, it would show only its initial values.
  service.Checking();
  RespondOK(c, JsonCodec<IKEv2Service>::Encode(service));
}

void Ikev2StatusRead(Context& c) { RespondOK(c, JsonCodec<Ikev2Status>::Encode(GetIkev2Status())); }

void Ikev2Config(Context& c) { RespondOK(c, RecordFor(c)); }

void Ikev2ImportCaRsa(Context& c) {
  // The lambda turns the member call into the callable that AnswerWithBoundConf expects. It
  // captures nothing, because IKEv2Conf is a global object.
  AnswerWithBoundConf(c, [](const Ikev2Conf& candidate) { return IKEv2Conf.ImportRsaCAKeyCert(candidate); });
}

void Ikev2GenerateCaRsa(Context& c) {
  AnswerWithBoundConf(c, [](const Ikev2Conf& candidate) { return IKEv2Conf.GenRsaCAKeyCert(candidate); });
}

// Takes no body. The deletion runs while the argument is evaluated, so the record that
// AnswerRecord reads is the one after it.
void Ikev2DeleteCaRsa(Context& c) { AnswerRecord(c, IKEv2Conf.DeleteRsaCAKeyCert()); }

void Ikev2GenerateServerRsa(Context& c) {
  AnswerWithBoundConf(c, [](const Ikev2Conf& candidate) { return IKEv2Conf.GenRsaServerKeyCert(candidate); });
}

void Ikev2DeleteServerRsa(Context& c) { AnswerRecord(c, IKEv2Conf.DeleteRsaServerKeyCert()); }

void Ikev2Edit(Context& c) {
  AnswerWithBoundConf(c, [](const Ikev2Conf& candidate) { return IKEv2Conf.Edit(candidate); });
}

void Ikev2AdvancedSettingsRead(Context& c) {
  RespondOK(c, JsonCodec<Ikev2AdvancedSettings>::Encode(IKEv2AdvancedSettings.Get()));
}

void Ikev2AdvancedSettingsEdit(Context& c) {
  // Bound over a copy of the live settings, as with the service record, so a partial body leaves
  // the other settings as they are.
  Ikev2AdvancedSettings candidate = IKEv2AdvancedSettings.Get();
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), candidate))) return;
  AnswerSettings(c, IKEv2AdvancedSettings.Edit(candidate));
}

void Ikev2AdvancedSettingsDefault(Context& c) { AnswerSettings(c, IKEv2AdvancedSettings.CommitSetDefault()); }

void Ikev2Online(Context& c) {
  PeersOnlineIKEv2 online;
  // Stores the sessions in the object's own list, which the next line encodes; that member has the
  // same name as its type.
  online.GetOnlinePeersIkev2();
  RespondOK(c, JsonCodec<std::vector<PeerOnlineIKEv2>>::Encode(online.PeersOnlineIKEv2));
}

// A client without a session has nothing to end: "success". The path's
// text becomes part of the argument of `ipsec down`, so only a client name
// goes there ("*" or "%any" would end every session, a line break split
// the command).
void Ikev2OnlineDelete(Context& c) {
  // From here on only the parsed name is used, never the raw path text.
  Result<ClientName> name = ClientName::Parse(c.Param("name"));
  if (!name) {
    // Refused, with the field at fault, because the request itself is wrong; a command that fails
    // below is answered as Failed instead.
    AnsweredUnlessDone(c, Outcome::Refused(name.error().message, "name"));
    return;
  }
  // The result lives only inside this if statement, which is entered when the command failed; its
  // message is added to the answer after the client's name.
  if (Result<void> ended = IKEv2Conf.IpsecDown(name->Text()); !ended) {
    AnsweredUnlessDone(c, Outcome::Failed("Could not end the IKEv2 session of " + name->Text() + ": " +
                                          ended.error().message));
    return;
  }
  RespondOK(c, "success");
}

void Ikev2Clients(Context& c) {
  std::vector<IKEv2ClientInfo> rows = GetAllIKEv2Clients();
  // No clients answers null and not an empty array, so a consumer has to accept both null and an
  // array.
  RespondOK(c, rows.empty() ? Json(nullptr) : JsonCodec<std::vector<IKEv2ClientInfo>>::Encode(rows));
}

}  // namespace

// Handlers that change the service record or the strongSwan settings are wrapped in SettingsEdit;
// a new one belongs in it too. Ending an online session changes neither, so Ikev2OnlineDelete is
// registered bare.
std::vector<ApiRoute> Ikev2ApiRoutes() {
  // clang-format off
  return {
      Guarded("GET",    "/ikev2/info",                      "ikev2:read",   Ikev2Info,                    "ikev2Info"),
      Guarded("GET",    "/ikev2/status",                    "ikev2:read",   Ikev2StatusRead,              "ikev2Status"),
      Guarded("GET",    "/ikev2/config",                    "ikev2:read",   Ikev2Config,                  "ikev2Config"),
      Guarded("PUT",    "/ikev2/import_ca_rsa",             "ikev2:write",  SettingsEdit(Ikev2ImportCaRsa),             "ikev2ImportCaRsa"),
      Guarded("PUT",    "/ikev2/generate_ca_rsa",           "ikev2:write",  SettingsEdit(Ikev2GenerateCaRsa),           "ikev2GenerateCaRsa"),
      Guarded("DELETE", "/ikev2/delete_ca_rsa",             "ikev2:delete", SettingsEdit(Ikev2DeleteCaRsa),             "ikev2DeleteCaRsa"),
      Guarded("PUT",    "/ikev2/generate_server_rsa",       "ikev2:write",  SettingsEdit(Ikev2GenerateServerRsa),       "ikev2GenerateServerRsa"),
      Guarded("DELETE", "/ikev2/delete_server_rsa",         "ikev2:delete", SettingsEdit(Ikev2DeleteServerRsa),         "ikev2DeleteServerRsa"),
      Guarded("PUT",    "/ikev2",                           "ikev2:write",  SettingsEdit(Ikev2Edit),                    "ikev2Edit"),
      Guarded("GET",    "/ikev2/advanced_settings",         "ikev2:read",   Ikev2AdvancedSettingsRead,    "ikev2AdvancedSettings"),
      Guarded("PUT",    "/ikev2/advanced_settings",         "ikev2:write",  SettingsEdit(Ikev2AdvancedSettingsEdit),    "ikev2AdvancedSettingsEdit"),
      Guarded("PUT",    "/ikev2/advanced_settings/default", "ikev2:write",  SettingsEdit(Ikev2AdvancedSettingsDefault), "ikev2AdvancedSettingsDefault"),
      Guarded("GET",    "/ikev2/online",                    "ikev2:read",   Ikev2Online,                  "ikev2Online"),
      Guarded("DELETE", "/ikev2/online/:name",              "ikev2:delete", Ikev2OnlineDelete,            "ikev2OnlineDelete"),
      Guarded("GET",    "/ikev2/clients",                   "ikev2:read",   Ikev2Clients,                 "ikev2Clients"),
  };
  // clang-format on
}

}  // namespace corvatel::web
