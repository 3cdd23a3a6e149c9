// Reference entries of the operations routes: diagnostics, monitoring and
// backups.
#include "web/controllers_api/openapi/openapi_row.h"

namespace corvatel::web::openapi {

// All five operations only read, so no entry has a body. Absence is reported in three ways that a
// client must keep apart: the interface and network statistics are null when there is no data, a
// network or client that does not exist answers 404, and an unknown log source gives an empty list
// and therefore has no error entry. diagnosticsTcClient is the one traffic control entry whose
// array is not marked as nullable.
Json buildPathsDiagnostics() {
  constexpr std::string_view kTag = "Diagnostics";
  // `lines` goes into `extra_parameters` as a complete parameter object because it is an optional
  // query value, while `parameters` holds only descriptions. Its schema says integer and nothing
  // more, so the limits live in the text: a missing value, 0 or "abc" stands for 100, 250 is taken
  // as given, and 1000 is the most. The nine log sources are written twice, in the description and
  // in the parameter text, and must be kept the same. In diagnosticsInfo `pid` is a string, so a
  // stopped process can have an empty one.
  return ExpandEntries(Documented({
      {.operation_id = "diagnosticsLogs", .tag = kTag,
       .summary = "Get protocol logs",
       .description = "Returns the last log lines of the specified source, each split into its time stamp (empty "
                      "when none is recognised) and its message. Sources: openvpn, openvpn_auth, "
                      "openvpn_connections, panel, ikev2, system, firewall, telegraf, wireguard; any other source "
                      "answers an empty list.",
       .parameters = {"Log source: openvpn, openvpn_auth, openvpn_connections, panel, ikev2, system, firewall, "
                      "telegraf or wireguard"},
       .ok = "Log lines",
       .data = ArrayOf(ObjectOf({{"timestamp", TypeOnly("string")}, {"message", TypeOnly("string")}})),
       .extra_parameters = {Json{{"name", "lines"},
                                 {"in", "query"},
                                 {"required", false},
                                 {"description", "Number of lines: 100 when missing, no whole number or below 1; at most 1000"},
                                 {"schema", TypeOnly("integer")}}}},
      {.operation_id = "diagnosticsTcAll", .tag = kTag,
       .summary = "Get all TC interfaces",
       .description = "Returns traffic control (tc) class statistics for all managed interfaces (gateway, "
                      "WireGuard, OpenVPN).",
       .ok = "Array of interface TC data (null when there is none)",
       .data = OrNull(ArrayOf(SchemaRef("TcInterfaceInfo")))},
      {.operation_id = "diagnosticsTcNetwork", .tag = kTag,
       .summary = "Get TC stats for a network",
       .description = "Returns traffic control class statistics for all interfaces belonging to the specified "
                      "network.",
       .parameters = {"Network name"},
       .ok = "Network TC data (null when there is none)", .data = OrNull(ArrayOf(SchemaRef("TcInterfaceInfo"))),
       .errors = {{404, "Network not found"}}},
      {.operation_id = "diagnosticsTcClient", .tag = kTag,
       .summary = "Get TC stats for a client",
       .description = "Returns structured traffic control statistics for a specific client, broken down by "
                      "direction (upload/download) and protocol (IPv4/IPv6).",
       .parameters = {"Client name"},
       .ok = "Client TC stats", .data = ArrayOf(SchemaRef("TcClientStats")),
       .errors = {{404, "Client not found"}}},
      {.operation_id = "diagnosticsInfo", .tag = kTag,
       .summary = "Get diagnostics overview",
       .description = "Returns a snapshot of the VPN daemons and the host: the OpenVPN server process of each "
                      "network with OpenVPN switched on (null when there is none), strongSwan's full status, "
                      "WireGuard's status, and the host's disk usage, memory, uptime and addresses, each as the "
                      "text its program printed.",
       .ok = "Diagnostics info",
       .data = ObjectOf({{"openvpn_processes", OrNull(ArrayOf(ObjectOf({{"network", TypeOnly("string")},
                                                                         {"running", TypeOnly("boolean")},
                                                                         {"pid", TypeOnly("string"),
                                                                          "Empty when not running"},
                                                                         {"port", TypeOnly("integer")}})))},
                         {"ipsec_status_all", TypeOnly("string")},
                         {"wg_show", TypeOnly("string")},
                         {"disk_usage", TypeOnly("string")},
                         {"memory", TypeOnly("string")},
                         {"uptime", TypeOnly("string")},
                         {"interfaces", TypeOnly("string")}})},
  }));
}

// monitoringGet and monitoringEdit share the MonitoringConfig schema for reading, sending and
// answering, so a client can send back what it read. The mask allows for that: a token read as
// "***" and returned unchanged keeps the stored token. An edit may also send just the keys it
// changes. Storing and applying are separate steps, so a successful edit means the settings are
// saved, not that rsyslog and telegraf already follow them.
Json buildPathsMonitoring() {
  constexpr std::string_view kTag = "Monitoring";
  // The 400 text of the edit holds rules that span several settings, which the types of single
  // members cannot show: metrics, for one, need InfluxDB. monitoringStatus describes versions and
  // PIDs alike as strings, so a client must not expect numbers for the PIDs. monitoringMetrics
  // keeps the usual JSON answer: the line protocol text arrives as its data string and has to be
  // taken out of the JSON before a reader of that protocol can use it.
  return ExpandEntries(Documented({
      {.operation_id = "monitoringGet", .tag = kTag,
       .summary = "Get monitoring configuration",
       .description = "Returns the traffic logging configuration: logging options, remote syslog, InfluxDB and "
                      "metrics settings. A stored InfluxDB token reads \"***\".",
       .ok = "Monitoring configuration", .data = SchemaRef("MonitoringConfig")},
      {.operation_id = "monitoringEdit", .tag = kTag,
       .summary = "Update monitoring configuration",
       .description = "Stores traffic logging settings; keys the body leaves out keep their stored values, and a "
                      "token of \"***\" keeps the stored token. The host's logging rules, rsyslog and telegraf "
                      "follow the stored settings only when they are applied.",
       .body = SchemaRef("MonitoringConfig"),
       .ok = "The stored configuration, token masked", .data = SchemaRef("MonitoringConfig"),
       .errors = {{400, "Validation error (a missing server, URL, token, bucket or organization, no logging method, "
                        "metrics without InfluxDB, or telegraf not installed)"},
                  {500, "Could not save the traffic logging settings"}}},
      {.operation_id = "monitoringStatus", .tag = kTag,
       .summary = "Get monitoring service status",
       .description = "Returns status of rsyslog and telegraf services: package versions and PIDs.",
       .ok = "Service status",
       .data = ObjectOf({{"rsyslog", TypeOnly("string")},
                         {"pid_rsyslog", TypeOnly("string")},
                         {"telegraf", TypeOnly("string")},
                         {"pid_telegraf", TypeOnly("string")}})},
      {.operation_id = "monitoringMetrics", .tag = kTag,
       .summary = "Get VPN metrics in Influx line protocol",
       .description = "Returns the VPN metrics as text in the Influx line protocol (online peers, traffic and "
                      "more) as the data string of the JSON answer.",
       .ok = "Metrics text in Influx line protocol", .data = TypeOnly("string")},
  }));
}

// Restoring works from a file the panel already has: backupsCreate makes it or backupsUpload
// brings it in, backupsList shows it, and backupsRestore takes its name in `backup_name`, the one
// required member. The FTP test depends on order as well: it has no body and uses the stored
// credentials, so new ones must first be saved through backupsConfigEdit, or the result speaks of
// the old ones.
Json buildPathsBackups() {
  constexpr std::string_view kTag = "Backups";
  // Two entries leave the JSON form. backupsUpload sets `body_media` to multipart/form-data
  // because its body carries a file, and backupsDownload sets `success` to kMedia with
  // `success_media`, so its success is described as file content. Both use a string of format
  // binary, the way OpenAPI 3.0 writes file content. A missing file is 404 on download but 400 on
  // delete and restore, so clients have to handle each. backupsList wraps its array in an object
  // under `backups`, unlike the plain arrays of the token lists.
  return ExpandEntries(Documented({
      {.operation_id = "backupsConfig", .tag = kTag,
       .summary = "Get backup configuration",
       .description = "Returns backup scheduling and FTP settings: hourly/daily schedule, FTP server credentials.",
       .ok = "Backup configuration", .data = SchemaRef("BackupConfig")},
      {.operation_id = "backupsConfigEdit", .tag = kTag,
       .summary = "Update backup configuration",
       .description = "Updates backup scheduling, retention, and FTP settings.",
       .body = SchemaRef("BackupConfig"),
       .ok = "Updated configuration", .data = SchemaRef("BackupConfig"),
       .errors = {{400, "Validation error (invalid schedule values)"}, {500, "Could not save the settings"}}},
      {.operation_id = "backupsList", .tag = kTag,
       .summary = "List backups",
       .description = "Returns a list of all backup files with size and creation timestamp.",
       .ok = "The backup files", .data = ObjectOf({{"backups", ArrayOf(SchemaRef("Backup"))}})},
      {.operation_id = "backupsCreate", .tag = kTag,
       .summary = "Create a backup",
       .description = "Creates a new backup immediately. Optionally includes traffic statistics.",
       .body = ObjectOf({{"statistics", TypeOnly("boolean"), "Include traffic statistics in backup"}}),
       .ok = "The archive made", .data = SchemaRef("Backup"),
       .errors = {{400, "The archive could not be made"}}},
      {.operation_id = "backupsRestore", .tag = kTag,
       .summary = "Restore from backup",
       .description = "Restores system configuration from a backup file. The system will reload after restore.",
       .body = ObjectOf({{"backup_name", TypeOnly("string"), "Backup filename to restore"}}, {"backup_name"}),
       .ok = "Restore done", .data = Confirmation("success"),
       .errors = {{400, "Backup file not found or not restorable"}, {500, "Could not save the restored state"}}},
      {.operation_id = "backupsUpload", .tag = kTag,
       .summary = "Upload a backup file",
       .description = "Uploads a backup ZIP file for later restore. Max file size depends on server configuration.",
       .body = ObjectOf({{"file", WithFormat(TypeOnly("string"), "binary"), "Backup ZIP file"}}),
       .ok = "File uploaded", .data = Confirmation("uploaded"),
       .errors = {{400, "Invalid file"}},
       .body_media = "multipart/form-data"},
      {.operation_id = "backupsTestFtp", .tag = kTag,
       .summary = "Test FTP connection",
       .description = "Tests the FTP server connection with the stored credentials (save them first). Returns "
                      "success or error message.",
       .ok = "FTP connection test result", .data = Confirmation("FTP connection successful"),
       .errors = {{400, "FTP upload not enabled or not set up, or connection failed"}}},
      {.operation_id = "backupsDownload", .tag = kTag,
       .summary = "Download a backup file",
       .description = "Downloads a backup ZIP file.",
       .parameters = {"Backup filename"},
       .ok = "Backup ZIP file", .data = WithFormat(TypeOnly("string"), "binary"),
       .errors = {{400, "Invalid file name"}, {404, "File not found"}},
       .success = SuccessForm::kMedia, .success_media = "application/octet-stream"},
      {.operation_id = "backupsDelete", .tag = kTag,
       .summary = "Delete a backup file",
       .description = "Deletes a backup file from disk.",
       .parameters = {"Backup filename"},
       .ok = "File deleted", .data = Confirmation("deleted"),
       .errors = {{400, "File not found"}, {500, "The file could not be deleted"}}},
  }));
}

}  // namespace corvatel::web::openapi
