// The one-time-link endpoints: the public page's settings and its three
// protocol sections (each with its defaults), the list of open links and
// the deletion of one. Links are made by the client route. The routes that
// read write nothing.
//
// A settings edit binds the body over the live record and a section edit
// over the section's stored file, so keys the body lacks keep their stored
// values; a body that does not bind is not refused, the keys that did fit
// stay bound. Every write happens before the change is live: a file that
// could not be written answers 500 and changes nothing.
#include <map>
#include <string>

#include "corvatel/accounts/permissions.h"
#include "corvatel/otl/otl.h"
#include "corvatel/otl/otl_sections.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/auth.h"
#include "web/core/binding.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

// A read changes nothing: a missing settings file answers the defaults and
// stays missing.
void OtlConfig(Context& c) {
  Otl.Refresh();
  RespondOK(c, JsonCodec<OtlConf>::Encode(Otl.Get()));
}

void OtlConfigEdit(Context& c) {
  OtlConf candidate = Otl.Get();
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), candidate))) return;
  if (AnsweredUnlessDone(c, Otl.Edit(std::move(candidate)))) return;
  RespondOK(c, JsonCodec<OtlConf>::Encode(Otl.Get()));
}

void OtlConfigDefault(Context& c) {
  if (AnsweredUnlessDone(c, Otl.CommitSetDefault())) return;
  RespondOK(c, JsonCodec<OtlConf>::Encode(Otl.Get()));
}

// Only a caller who may change links sees their keys whole: a key opens a
// client's profiles, private key included.
void OtlList(Context& c) {
  const AuthResult* caller = GetAuth(c);
  const bool full_keys = caller != nullptr && caller->Authenticated && HasPermission("otl:write", caller->User);
  RespondOK(c, JsonCodec<std::map<std::string, Olt>>::Encode(OLTs.List(full_keys)));
}

void OtlDelete(Context& c) {
  if (AnsweredUnlessDone(c, OLTs.Delete(c.Param("key")))) return;
  RespondOK(c, "deleted");
}

template <class R>
void SectionGet(Context& c) {
  R section;
  section.Read();
  RespondOK(c, JsonCodec<R>::Encode(section));
}

template <class R>
void SectionEdit(Context& c) {
  R section;
  section.Read();
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), section))) return;
  if (AnsweredUnlessDone(c, section.Edit())) return;
  RespondOK(c, JsonCodec<R>::Encode(section));
}

// The reset works on a fresh record, so the buttons the defaults do not
// name end up empty.
template <class R>
void SectionDefault(Context& c) {
  R section;
  if (AnsweredUnlessDone(c, section.CommitSetDefault())) return;
  RespondOK(c, JsonCodec<R>::Encode(section));
}

}  // namespace

std::vector<ApiRoute> OtlApiRoutes() {
  // clang-format off
  return {
      Guarded("GET",    "/otl/config",                   "otl:read",   OtlConfig,                        "otlConfig"),
      Guarded("PUT",    "/otl/config",                   "otl:write",  SettingsEdit(OtlConfigEdit),                    "otlConfigEdit"),
      Guarded("PUT",    "/otl/config/default",           "otl:write",  SettingsEdit(OtlConfigDefault),                 "otlConfigDefault"),
      Guarded("GET",    "/otl/list",                     "otl:read",   OtlList,                          "otlList"),
      Guarded("DELETE", "/otl/list/:key",                "otl:delete", OtlDelete,                        "otlDelete"),
      Guarded("GET",    "/otl/config_wireguard",         "otl:read",   SectionGet<OtlWireGuardConf>,     "otlConfigWireguard"),
      Guarded("PUT",    "/otl/config_wireguard",         "otl:write",  SettingsEdit(SectionEdit<OtlWireGuardConf>),    "otlConfigWireguardEdit"),
      Guarded("PUT",    "/otl/config_wireguard/default", "otl:write",  SettingsEdit(SectionDefault<OtlWireGuardConf>), "otlConfigWireguardDefault"),
      Guarded("GET",    "/otl/config_ikev2",             "otl:read",   SectionGet<OtlIKEv2Conf>,         "otlConfigIkev2"),
      Guarded("PUT",    "/otl/config_ikev2",             "otl:write",  SettingsEdit(SectionEdit<OtlIKEv2Conf>),        "otlConfigIkev2Edit"),
      Guarded("PUT",    "/otl/config_ikev2/default",     "otl:write",  SettingsEdit(SectionDefault<OtlIKEv2Conf>),     "otlConfigIkev2Default"),
      Guarded("GET",    "/otl/config_openvpn",           "otl:read",   SectionGet<OtlOpenVPNConf>,       "otlConfigOpenvpn"),
      Guarded("PUT",    "/otl/config_openvpn",           "otl:write",  SettingsEdit(SectionEdit<OtlOpenVPNConf>),      "otlConfigOpenvpnEdit"),
      Guarded("PUT",    "/otl/config_openvpn/default",   "otl:write",  SettingsEdit(SectionDefault<OtlOpenVPNConf>),   "otlConfigOpenvpnDefault"),
  };
  // clang-format on
}

}  // namespace corvatel::web
