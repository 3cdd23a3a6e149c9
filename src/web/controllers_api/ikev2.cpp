// The IKEv2 service: package check, status, the service record with its
// certificate authority and server certificate, the switch, the strongSwan
// settings, online sessions and the clients of IKEv2 networks.
#include <string>
#include <vector>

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
  Ikev2Conf record = IKEv2Conf.Get();
  if (caller == nullptr || !HasPermission("ikev2:write", caller->User)) record = record.WithoutPrivateKeys();
  return JsonCodec<Ikev2Conf>::Encode(record);
}

// The live record with the request bound over it; a body that does not bind
// leaves the copy as it was (the operation then refuses what is missing).
Ikev2Conf BoundConf(Context& c) {
  Ikev2Conf candidate = IKEv2Conf.Get();
  (void)BindByContentType(c.request(), candidate);
  return candidate;
}

void AnswerRecord(Context& c, const Outcome& outcome) {
  if (AnsweredUnlessDone(c, outcome)) return;
  RespondOK(c, RecordFor(c));
}

void AnswerSettings(Context& c, const Outcome& outcome) {
  if (AnsweredUnlessDone(c, outcome)) return;
  RespondOK(c, JsonCodec<Ikev2AdvancedSettings>::Encode(IKEv2AdvancedSettings.Get()));
}

void Ikev2Info(Context& c) {
  IKEv2Service service;
  service.Checking();
  RespondOK(c, JsonCodec<IKEv2Service>::Encode(service));
}

void Ikev2StatusRead(Context& c) { RespondOK(c, JsonCodec<Ikev2Status>::Encode(GetIkev2Status())); }

void Ikev2Config(Context& c) { RespondOK(c, RecordFor(c)); }

void Ikev2ImportCaRsa(Context& c) { AnswerRecord(c, IKEv2Conf.ImportRsaCAKeyCert(BoundConf(c))); }

void Ikev2GenerateCaRsa(Context& c) { AnswerRecord(c, IKEv2Conf.GenRsaCAKeyCert(BoundConf(c))); }

void Ikev2DeleteCaRsa(Context& c) { AnswerRecord(c, IKEv2Conf.DeleteRsaCAKeyCert()); }

void Ikev2GenerateServerRsa(Context& c) { AnswerRecord(c, IKEv2Conf.GenRsaServerKeyCert(BoundConf(c))); }

void Ikev2DeleteServerRsa(Context& c) { AnswerRecord(c, IKEv2Conf.DeleteRsaServerKeyCert()); }

void Ikev2Edit(Context& c) { AnswerRecord(c, IKEv2Conf.Edit(BoundConf(c))); }

void Ikev2AdvancedSettingsRead(Context& c) {
  RespondOK(c, JsonCodec<Ikev2AdvancedSettings>::Encode(IKEv2AdvancedSettings.Get()));
}

void Ikev2AdvancedSettingsEdit(Context& c) {
  Ikev2AdvancedSettings candidate = IKEv2AdvancedSettings.Get();
  (void)BindByContentType(c.request(), candidate);
  AnswerSettings(c, IKEv2AdvancedSettings.Edit(candidate));
}

void Ikev2AdvancedSettingsDefault(Context& c) { AnswerSettings(c, IKEv2AdvancedSettings.CommitSetDefault()); }

void Ikev2Online(Context& c) {
  PeersOnlineIKEv2 online;
  online.GetOnlinePeersIkev2();
  RespondOK(c, JsonCodec<std::vector<PeerOnlineIKEv2>>::Encode(online.PeersOnlineIKEv2));
}

// Answers "success" whatever strongSwan made of it: a client without a
// session has nothing to end.
void Ikev2OnlineDelete(Context& c) {
  IKEv2Conf.IpsecDown(c.Param("name"));
  RespondOK(c, "success");
}

void Ikev2Clients(Context& c) {
  std::vector<IKEv2ClientInfo> rows = GetAllIKEv2Clients();
  RespondOK(c, rows.empty() ? Json(nullptr) : JsonCodec<std::vector<IKEv2ClientInfo>>::Encode(rows));
}

}  // namespace

void RegisterIkev2Handlers(ApiHandlerTable& table) {
  table["Ikev2Info"] = Ikev2Info;
  table["Ikev2Status"] = Ikev2StatusRead;
  table["Ikev2Config"] = Ikev2Config;
  table["Ikev2ImportCaRsa"] = Ikev2ImportCaRsa;
  table["Ikev2GenerateCaRsa"] = Ikev2GenerateCaRsa;
  table["Ikev2DeleteCaRsa"] = Ikev2DeleteCaRsa;
  table["Ikev2GenerateServerRsa"] = Ikev2GenerateServerRsa;
  table["Ikev2DeleteServerRsa"] = Ikev2DeleteServerRsa;
  table["Ikev2Edit"] = Ikev2Edit;
  table["Ikev2AdvancedSettings"] = Ikev2AdvancedSettingsRead;
  table["Ikev2AdvancedSettingsEdit"] = Ikev2AdvancedSettingsEdit;
  table["Ikev2AdvancedSettingsDefault"] = Ikev2AdvancedSettingsDefault;
  table["Ikev2Online"] = Ikev2Online;
  table["Ikev2OnlineDelete"] = Ikev2OnlineDelete;
  table["Ikev2Clients"] = Ikev2Clients;
}

}  // namespace corvatel::web
