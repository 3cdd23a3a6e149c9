// The metrics text: a snapshot of the networks and clients in the InfluxDB
// line protocol, for telegraf's HTTP input (through the metrics listener)
// and the monitoring API.
//
// Three measurements, every value a tag and `count=1i` the only field, one
// timestamp for the whole text: a `client` line per client, a `network` line
// after each network's clients, and one `system` line last. Nothing is
// stored; each call asks the host for the online sessions anew and reads
// the network store under its read lock once those readers have finished.
#pragma once

#include <string>
#include <string_view>

namespace corvatel {

std::string GenerateInfluxMetrics();

// A network or client name as a tag value: blank, comma and equals sign
// each behind a backslash.
std::string escapeTag(std::string_view name);

}  // namespace corvatel
