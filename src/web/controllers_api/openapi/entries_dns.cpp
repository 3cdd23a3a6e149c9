// Reference entries of the DNS server routes: its settings and static
// records, and under /dns/adblock the ad-blocking switch, block lists and
// whitelist. Both builders carry the tag "DNS"; their paths never meet.
#include "web/controllers_api/openapi/openapi_row.h"

namespace corvatel::web::openapi {

// Builds the reference entries of the DNS routes in two independent functions, one for the server
// and its static records and one for ad blocking. Each writes its rows, passes them through
// Documented and returns what ExpandEntries makes of them, so a caller needs both results for the
// full set. No step in between adds errors, so every refusal has to be written in its own row. An
// unknown record, block list or whitelist domain is documented as 400 when deleted, not as the 404
// used for clients. The ad-blocking switch, adblock_enabled, appears in the edit bodies of both
// functions.
Json buildPathsDns() {
  // OpenAPI tools group operations by tag text. The other builder repeats this literal, and
  // changing only one of the two would split the DNS routes into two groups.
  constexpr std::string_view kTag = "DNS";
  // Describes the path parameter of the record edit and delete rows. It is local to this function,
  // which is why the whitelist row in the other builder spells out the same text.
  constexpr std::string_view kDomainName = "Domain name";
  // The dnsEdit body is a partial update, so it passes ObjectOf no second list of keys, and a body
  // with just one key is a valid request. Note that max_cache_ttl is a string although it counts
  // seconds: sending {"max_cache_ttl": "3600"} changes the cache time and keeps the forwarders and
  // both switches. Records are addressed by domain name alone, in the path, for both edit and
  // delete.
  return ExpandEntries(Documented({
      {.operation_id = "dnsGet", .tag = kTag,
       .summary = "Get DNS configuration",
       .description = "Returns DNS server configuration: bind9 version, enabled state, forwarders, cache TTL, ACL, "
                      "and static records.",
       .ok = "DNS configuration", .data = SchemaRef("DnsConf")},
      {.operation_id = "dnsEdit", .tag = kTag,
       .summary = "Update DNS configuration",
       .description = "Updates DNS server settings (enabled, forwarders, cache TTL); a key left out keeps its "
                      "value. Regenerates bind9 configuration.",
       .body = ObjectOf({
           {"enabled", TypeOnly("boolean"), "Run the DNS server"},
           {"forwarders_1", TypeOnly("string"), "Primary DNS forwarder"},
           {"forwarders_2", TypeOnly("string"), "Secondary DNS forwarder"},
           {"max_cache_ttl", TypeOnly("string"), "Maximum cache TTL in seconds"},
           {"adblock_enabled", TypeOnly("boolean"), "Enable or disable ad blocking"},
       }),
       .ok = "Updated configuration", .data = SchemaRef("DnsConf"),
       .errors = {{400, "Validation error"}, {500, "Could not save the settings"}}},
      {.operation_id = "dnsRecords", .tag = kTag,
       .summary = "List DNS static records",
       .description = "Returns all static DNS records (A and CNAME).",
       .ok = "Array of DNS records", .data = ArrayOf(SchemaRef("DnsRecord"))},
      {.operation_id = "dnsRecordAdd", .tag = kTag,
       .summary = "Add DNS static record",
       .description = "Adds a static DNS record (A or CNAME type).",
       .body = SchemaRef("DnsRecord"),
       .ok = "Record added", .data = Confirmation("success"),
       .errors = {{400, "Invalid domain name, duplicate, or invalid type"}, {500, "Could not save the record"}}},
      {.operation_id = "dnsRecordEdit", .tag = kTag,
       .summary = "Update DNS static record",
       .description = "Updates a static DNS record by domain name.",
       .parameters = {kDomainName},
       .body = SchemaRef("DnsRecord"),
       .ok = "Record updated", .data = Confirmation("success"),
       .errors = {{400, "Validation error"}, {500, "Could not save the record"}}},
      {.operation_id = "dnsRecordDelete", .tag = kTag,
       .summary = "Delete DNS static record",
       .description = "Deletes a static DNS record by domain name.",
       .parameters = {kDomainName},
       .ok = "Record deleted", .data = Confirmation("success"),
       .errors = {{400, "Record not found"}, {500, "Could not save the change"}}},
  }));
}

// Lists and whitelist entries have rows of their own for adding and deleting, while dnsAdBlockEdit
// only flips switches. Adding a list takes the whole AdBlockList schema, whereas the edit body
// spells out a smaller object for each list.
Json buildPathsDnsAdblock() {
  constexpr std::string_view kTag = "DNS";
  // The whitelist body passes {"domain"} as the second argument of ObjectOf, unlike the edit body,
  // whose keys can be sent separately. One whitelist entry covers a whole subtree: example.com
  // also excludes ads.example.com. The delete row for lists answers 400 both for a builtin list
  // and for an unknown name, so only the message can tell them apart. dnsAdBlockUpdate answers
  // with the updated configuration, so its caller should allow for the full 60 seconds its
  // description gives.
  return ExpandEntries(Documented({
      {.operation_id = "dnsAdBlockGet", .tag = kTag,
       .summary = "Get ad blocking configuration",
       .description = "Returns ad blocking settings: enabled state, block lists with domain counts, whitelist, last "
                      "update time, and total blocked domains.",
       .ok = "Ad blocking configuration", .data = SchemaRef("AdBlockConfig")},
      // Only the name and switch of each list are taken from the body: lists
      // are added and deleted on their own routes.
      {.operation_id = "dnsAdBlockEdit", .tag = kTag,
       .summary = "Update ad blocking configuration",
       .description = "Enable/disable ad blocking and toggle individual block lists.",
       .body = ObjectOf({
           {"adblock_enabled", TypeOnly("boolean"), "Enable or disable ad blocking"},
           {"adblock_lists", ArrayOf(ObjectOf({{"name", TypeOnly("string")}, {"enabled", TypeOnly("boolean")}}))},
       }),
       .ok = "Updated configuration", .data = SchemaRef("AdBlockConfig"),
       .errors = {{400, "Validation error"}, {500, "Could not save the settings"}}},
      {.operation_id = "dnsAdBlockUpdate", .tag = kTag,
       .summary = "Force update block lists",
       .description = "Downloads all enabled block lists, deduplicates domains, applies whitelist, and regenerates "
                      "the RPZ zone. May take up to 60 seconds.",
       .ok = "Updated configuration", .data = SchemaRef("AdBlockConfig"),
       .errors = {{400, "Ad blocking not enabled"}}},
      {.operation_id = "dnsAdBlockListAdd", .tag = kTag,
       .summary = "Add custom block list",
       .description = "Adds a custom blocklist URL. Supports hosts format, domain-per-line, wildcard, and adblock "
                      "filter format.",
       .body = SchemaRef("AdBlockList"),
       .ok = "List added", .data = Confirmation("success"),
       .errors = {{400, "Validation error"}, {500, "Could not save the list"}}},
      {.operation_id = "dnsAdBlockListDelete", .tag = kTag,
       .summary = "Delete custom block list",
       .description = "Deletes a custom (non-builtin) block list. Builtin lists cannot be deleted.",
       .parameters = {"Block list name"},
       .ok = "List deleted", .data = Confirmation("success"),
       .errors = {{400, "Cannot delete builtin or not found"}, {500, "Could not save the change"}}},
      {.operation_id = "dnsAdBlockWhitelistGet", .tag = kTag,
       .summary = "Get ad blocking whitelist",
       .description = "Returns list of whitelisted domains (excluded from blocking, including all subdomains).",
       .ok = "Whitelisted domains", .data = ArrayOf(TypeOnly("string"))},
      {.operation_id = "dnsAdBlockWhitelistAdd", .tag = kTag,
       .summary = "Add domain to whitelist",
       .description = "Adds a domain to the ad blocking whitelist. All subdomains will also be excluded.",
       .body = ObjectOf({{"domain", TypeOnly("string"), "Domain to whitelist (e.g. example.com)"}}, {"domain"}),
       .ok = "Domain added", .data = Confirmation("success"),
       .errors = {{400, "Invalid domain or already whitelisted"}, {500, "Could not save the whitelist"}}},
      // The route's parameter keeps the name "name", though it holds a domain.
      {.operation_id = "dnsAdBlockWhitelistDelete",
       .tag = kTag,
       .summary = "Remove domain from whitelist",
       .description = "Removes a domain from the ad blocking whitelist.",
       .parameters = {"Domain name"},
       .ok = "Domain removed", .data = Confirmation("success"),
       .errors = {{400, "Domain not found in whitelist"}, {500, "Could not save the whitelist"}}},
  }));
}

}  // namespace corvatel::web::openapi
