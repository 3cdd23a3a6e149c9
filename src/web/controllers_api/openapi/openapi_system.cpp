// Reference entries of the system routes (status, host facts, reload,
// settings, package check) and of the integrity checker.
#include "web/controllers_api/openapi/openapi_row.h"

namespace corvatel::web::openapi {

namespace {

// One line of an integrity run as the log and the event stream carry it.
Json CheckEntry() {
  // Both the last run in IntegrityStatus and the integrityLog answer take their entries from this
  // shape, so a field added here changes the two together. The event stream is declared as plain
  // text and mentions the entry only in prose. No list of required names is passed, unlike in
  // IntegrityStatus, so the reference doesn't promise that a field such as network or client is
  // present.
  return ObjectOf({
      {"timestamp", WithFormat(TypeOnly("string"), "date-time")},
      {"category", StringOneOf({"system", "chains", "global_rules", "network_rules", "nat", "mangle",
                                "policy_routing", "ipset", "traffic_control", "interface", "connmark", "openvpn",
                                "dns"})},
      {"network", TypeOnly("string")},
      {"client", TypeOnly("string")},
      {"description", TypeOnly("string")},
      {"status", StringOneOf({"ok", "failed", "fixed", "error", "skipped"})},
      {"detail", TypeOnly("string")},
  });
}

// One set of counters serves the current run and the last one, so a client can read both with the
// same code.
Json Summary() {
  std::vector<ApiProperty> counters;
  // After total comes one counter for each status an entry can have. The spelling differs in one
  // place: an entry says "error", the counter is "errors". A status added to CheckEntry needs its
  // counter added here by hand, as nothing ties the two lists together.
  for (const char* name : {"total", "ok", "failed", "fixed", "errors", "skipped"}) {
    counters.push_back({name, TypeOnly("integer")});
  }
  return ObjectOf(counters);
}

// What the checker is doing: the run going on (if any) and the last run
// that ended, with its entries.
Json IntegrityStatus() {
  // Built ahead of the return to keep the nesting there readable. An id ends in the local start
  // time, so a run begun at 14:07:09 has an id ending in -140709. The two modes match the two
  // operations that start a run, integrityAudit and integrityFix.
  Json last = ObjectOf({
      {"id", TypeOnly("string"), "The start in local time, YYYYMMDD-HHMMSS"},
      {"started_at", TypeOnly("string")},
      {"ended_at", TypeOnly("string")},
      {"mode", StringOneOf({"audit", "fix"})},
      {"status", StringOneOf({"running", "completed"})},
      {"summary", Summary()},
      {"entries", ArrayOf(CheckEntry())},
  });
  // The closing list names running alone, because the other two members can be missing: current
  // while no run is going on, last before a first run has ended. A client has to test for them
  // before reading. The current run shows only its id, mode and counters; its entries come from
  // the log or the stream. The local last is moved from here and must not be used afterwards.
  return ObjectOf({
      {"running", TypeOnly("boolean")},
      {"current", ObjectOf({{"id", TypeOnly("string")}, {"mode", StringOneOf({"audit", "fix"})}, {"summary", Summary()}}),
       "The run going on; left out when none"},
      {"last", std::move(last), "The last run that ended; left out before the first"},
  }, {"running"});
}

// A parameter object written out by hand, since it describes a part of the query and not a body.
// It isn't marked required, which in OpenAPI makes it optional: without it reading starts at index
// 0, while from=20 skips the entries 0 to 19.
Json StartIndex() {
  // The name is repeated in the description and in the 400 text of integrityLog, so a rename has
  // to touch all three.
  return Json{{"name", "from"},
              {"in", "query"},
              {"description", "Start index"},
              {"schema", Json{{"type", "integer"}, {"default", 0}}}};
}

}  // namespace

// The rows give no method or path, only an operation_id. Route tables such as OpenvpnApiRoutes
// carry ids of this kind as the last argument beside the method and path, so keep an id the same
// on both sides.
Json buildPathsSystem() {
  constexpr std::string_view kTag = "System";
  // Designated initializers must follow the order in which the row type declares its fields, which
  // is why body stands between description and ok; a swapped pair does not compile. Reading,
  // editing and resetting the configuration all answer with the schema named SystemConfig, so its
  // fields are not listed here. The figures of systemInfo are text: 8 threads arrive as "8",
  // whereas the counts of systemStatus are integers.
  return ExpandEntries(Documented({
      {.operation_id = "systemStatus", .tag = kTag,
       .summary = "Get system status",
       .description = "Returns package versions, service PIDs, and overall system health.",
       .ok = "System status information",
       .data = ObjectOf({
           {"version", TypeOnly("string"), "Panel version"},
           {"status", TypeOnly("string"), "OK when loaded and idle"},
           {"count_accounts", TypeOnly("integer")},
           {"count_wireguard", TypeOnly("integer")},
           {"count_networks", TypeOnly("integer")},
       })},
      {.operation_id = "systemInfo", .tag = kTag,
       .summary = "Get system information",
       .description = "Returns hardware info: CPU, memory, disk, OS, hostname, uptime, kernel.",
       .ok = "System hardware and OS information (figures as text, as the kernel prints them)",
       .data = TextsObject({"hostname", "timezone", "os_name", "os_architecture", "cpu_model", "cpu_threads",
                            "cpu_used_load1", "cpu_used_load5", "cpu_used_load15", "memory_total", "memory_used",
                            "memory_free", "memory_used_percent"})},
      {.operation_id = "systemReload", .tag = kTag,
       .summary = "Reload system configuration",
       .description = "Reloads all configuration files and re-applies settings (firewall, DNS, VPN interfaces).",
       .ok = "Reload confirmation", .data = Confirmation("success"),
       .errors = {{400, "The reload could not be started"}, {500, "Could not save the reloaded state"}}},
      {.operation_id = "systemConfig", .tag = kTag,
       .summary = "Get system configuration",
       .description = "Returns system configuration: traffic statistics frequency/history, WireGuard handshake "
                      "timeout, redirect URL, robots.txt.",
       .ok = "System configuration", .data = SchemaRef("SystemConfig")},
      {.operation_id = "systemConfigEdit", .tag = kTag,
       .summary = "Update system configuration",
       .description = "Updates system configuration parameters.",
       .body = SchemaRef("SystemConfig"),
       .ok = "Updated configuration", .data = SchemaRef("SystemConfig"),
       .errors = {{400, "Validation error"}, {500, "Could not save the configuration"}}},
      {.operation_id = "systemConfigDefault", .tag = kTag,
       .summary = "Reset system configuration to defaults",
       .description = "Resets system configuration to factory defaults.",
       .ok = "The default configuration now in force", .data = SchemaRef("SystemConfig"),
       .errors = {{400, "The defaults could not be applied"}, {500, "Could not save the configuration"}}},
      {.operation_id = "systemEnvironment", .tag = kTag,
       .summary = "Check environment packages",
       .description = "Checks all required system packages for installation status and version.",
       .ok = "Environment check results", .data = SchemaRef("EnvironmentCheck")},
  }));
}

// The two start operations confirm only that a run has begun, not how it went. The outcome is read
// afterwards through the status, the log or the stream. A start of either kind is answered with
// 409 while a run is going on.
Json buildPathsIntegrity() {
  constexpr std::string_view kTag = "Integrity Check";
  // The log answer carries running beside the entries, so a client that polls can tell whether
  // more may follow. The stream row sets its own success form and media type because its body is
  // event text and not JSON; its data is therefore a bare string, and the ok text alone says what
  // each event holds.
  return ExpandEntries(Documented({
      {.operation_id = "integrityStatus", .tag = kTag,
       .summary = "Get integrity check status",
       .description = "Returns whether a check is running and the last run result.",
       .ok = "Integrity status", .data = IntegrityStatus()},
      {.operation_id = "integrityAudit", .tag = kTag,
       .summary = "Run integrity audit",
       .description = "Starts an audit-only integrity check (no fixes applied). Returns 409 if already running.",
       .ok = "Audit started", .data = Confirmation("started"),
       .errors = {{409, "Already running"}}},
      {.operation_id = "integrityFix", .tag = kTag,
       .summary = "Run integrity audit & fix",
       .description = "Starts an integrity check that also fixes detected issues. Returns 409 if already running.",
       .ok = "Fix started", .data = Confirmation("started"),
       .errors = {{409, "Already running"}}},
      {.operation_id = "integrityLog", .tag = kTag,
       .summary = "Get integrity check log entries",
       .description = "Returns log entries from the current or last integrity check run. Use 'from' parameter for "
                      "pagination.",
       .ok = "Log entries",
       .data = ObjectOf({{"entries", ArrayOf(CheckEntry())},
                         {"total", TypeOnly("integer")},
                         {"running", TypeOnly("boolean")}}),
       .errors = {{400, "Invalid query parameter: from is no whole number"}},
       .extra_parameters = {StartIndex()}},
      {.operation_id = "integrityLogStream", .tag = kTag,
       .summary = "Stream integrity check log (SSE)",
       .description = "Server-Sent Events stream of real-time integrity check log entries. Each entry is sent as a "
                      "'data' event. A 'done' event is sent on completion.",
       .ok = "SSE stream of CheckEntry objects", .data = TypeOnly("string"),
       .success = SuccessForm::kMedia, .success_media = "text/event-stream"},
  }));
}

}  // namespace corvatel::web::openapi
