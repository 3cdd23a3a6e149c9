// The DNS server for VPN clients: its settings, static records, the
// ad-block switch, the source lists and the whitelist. Every handler calls
// one operation of the DNS area, which re-reads the live record under the
// DNS mutex and hands back what the answer shows.
#include <string>

#include "corvatel/dns/adblock.h"
#include "corvatel/dns/dns_conf.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/binding.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

// Body of a whitelist addition. Its one key is "domain"; a body without that key leaves Domain
// empty, and the empty text is passed on for the DNS area to judge.
struct WhitelistRequest {
  std::string Domain;

  static const RecordFields<WhitelistRequest>& Fields() {
    // Built once, on the first call, and shared from then on; the language makes this
    // initialization thread-safe, so concurrent requests can bind through the same table.
    static const RecordFields<WhitelistRequest> fields = {Field("domain", &WhitelistRequest::Domain)};
    return fields;
  }
};

// Binds the body whole into a fresh `R`; false after answering its refusal.
template <Record R>
bool BoundOrRefused(Context& c, R& request) {
  // AnsweredUnlessDone returns true once it has written the refusal, hence the negation. A caller
  // that gets false must return at once, or the request would be answered twice.
  return !AnsweredUnlessDone(c, BindRequestBody(c.request(), request));
}

// Shared ending of the handlers whose operation hands back only an outcome. The operation has
// already run as the argument, so this only chooses between its refusal and "success".
void AnswerSuccessUnlessRefused(Context& c, const Outcome& outcome) {
  if (AnsweredUnlessDone(c, outcome)) return;
  RespondOK(c, "success");
}

Json RecordsAnswer(const DnsConf& conf) { return JsonCodec<std::vector<DnsRecord>>::Encode(conf.StaticRecords); }

// The read, the edit and the update all answer through this view, so the three show the ad-block
// state in the same shape.
Json AdBlockAnswer(const DnsConf& conf) { return JsonCodec<AdBlockView>::Encode(AdBlockView::Of(conf)); }

void Dns(Context& c) { RespondOK(c, JsonCodec<DnsConf>::Encode(DnsReadLive())); }

void DnsEdit(Context& c) {
  // Starts empty, not as a copy of the live settings: merging is left to DnsEditSettings, which
  // sees the live record under the DNS mutex.
  DnsSettingsChange change;
  if (!BoundOrRefused(c, change)) return;
  DnsChangeAnswer answer = DnsEditSettings(change);
  if (AnsweredUnlessDone(c, answer.outcome)) return;
  // Shows the record the edit handed back. A second DnsReadLive here could already contain another
  // request's change.
  RespondOK(c, JsonCodec<DnsConf>::Encode(answer.record));
}

void DnsRecords(Context& c) { RespondOK(c, RecordsAnswer(DnsReadLive())); }

void DnsRecordAdd(Context& c) {
  DnsRecord record;
  if (!BoundOrRefused(c, record)) return;
  AnswerSuccessUnlessRefused(c, DnsAddRecord(record));
}

void DnsRecordEdit(Context& c) {
  DnsRecord record;
  if (!BoundOrRefused(c, record)) return;
  // The path says which record to change and the body supplies the new one: PUT /dns/records/nas
  // calls DnsEditRecord with "nas" and the bound record.
  AnswerSuccessUnlessRefused(c, DnsEditRecord(c.Param("name"), record));
}

void DnsRecordDelete(Context& c) { AnswerSuccessUnlessRefused(c, DnsDeleteRecord(c.Param("name"))); }

void DnsAdBlock(Context& c) { RespondOK(c, AdBlockAnswer(DnsReadLive())); }

void DnsAdBlockEditHandler(Context& c) {
  AdBlockEditRequest request;
  if (!BoundOrRefused(c, request)) return;
  DnsChangeAnswer answer = DnsAdBlockEdit(request);
  if (AnsweredUnlessDone(c, answer.outcome)) return;
  RespondOK(c, AdBlockAnswer(answer.record));
}

void DnsAdBlockUpdate(Context& c) {
  // Takes no body. The call runs within the request, so the answer waits until it returns.
  DnsChangeAnswer answer = DnsAdBlockUpdateNow();
  // The outcome is tested before the record is used; after a refusal no view is sent.
  if (AnsweredUnlessDone(c, answer.outcome)) return;
  RespondOK(c, AdBlockAnswer(answer.record));
}

void DnsAdBlockListAddHandler(Context& c) {
  AdBlockList list;
  if (!BoundOrRefused(c, list)) return;
  AnswerSuccessUnlessRefused(c, DnsAdBlockListAdd(list));
}

void DnsAdBlockListDeleteHandler(Context& c) { AnswerSuccessUnlessRefused(c, DnsAdBlockListDelete(c.Param("name"))); }

void DnsAdBlockWhitelistHandler(Context& c) {
  RespondOK(c, JsonCodec<std::vector<std::string>>::Encode(DnsReadLive().AdBlockWhitelist));
}

void DnsAdBlockWhitelistAddHandler(Context& c) {
  WhitelistRequest request;
  if (!BoundOrRefused(c, request)) return;
  AnswerSuccessUnlessRefused(c, DnsAdBlockWhitelistAdd(request.Domain));
}

void DnsAdBlockWhitelistDeleteHandler(Context& c) {
  // The route calls this parameter "name", but it carries the domain: DELETE
  // /dns/adblock/whitelist/example.com passes "example.com".
  AnswerSuccessUnlessRefused(c, DnsAdBlockWhitelistDelete(c.Param("name")));
}

}  // namespace

// The names after ":" must match what the handlers ask of c.Param. Removing an entry needs
// "dns:delete"; a caller with only "dns:write" can add and edit but not remove.
std::vector<ApiRoute> DnsApiRoutes() {
  // clang-format off
  return {
      Guarded("GET",    "/dns",                         "dns:read",   Dns,                              "dnsGet"),
      Guarded("PUT",    "/dns",                         "dns:write",  DnsEdit,                          "dnsEdit"),
      Guarded("GET",    "/dns/records",                 "dns:read",   DnsRecords,                       "dnsRecords"),
      Guarded("POST",   "/dns/records",                 "dns:write",  DnsRecordAdd,                     "dnsRecordAdd"),
      Guarded("PUT",    "/dns/records/:name",           "dns:write",  DnsRecordEdit,                    "dnsRecordEdit"),
      Guarded("DELETE", "/dns/records/:name",           "dns:delete", DnsRecordDelete,                  "dnsRecordDelete"),
      Guarded("GET",    "/dns/adblock",                 "dns:read",   DnsAdBlock,                       "dnsAdBlockGet"),
      Guarded("PUT",    "/dns/adblock",                 "dns:write",  DnsAdBlockEditHandler,            "dnsAdBlockEdit"),
      Guarded("POST",   "/dns/adblock/update",          "dns:write",  DnsAdBlockUpdate,                 "dnsAdBlockUpdate"),
      Guarded("POST",   "/dns/adblock/lists",           "dns:write",  DnsAdBlockListAddHandler,         "dnsAdBlockListAdd"),
      Guarded("DELETE", "/dns/adblock/lists/:name",     "dns:delete", DnsAdBlockListDeleteHandler,      "dnsAdBlockListDelete"),
      Guarded("GET",    "/dns/adblock/whitelist",       "dns:read",   DnsAdBlockWhitelistHandler,       "dnsAdBlockWhitelistGet"),
      Guarded("POST",   "/dns/adblock/whitelist",       "dns:write",  DnsAdBlockWhitelistAddHandler,    "dnsAdBlockWhitelistAdd"),
      Guarded("DELETE", "/dns/adblock/whitelist/:name", "dns:delete", DnsAdBlockWhitelistDeleteHandler, "dnsAdBlockWhitelistDelete"),
  };
  // clang-format on
}

}  // namespace corvatel::web
