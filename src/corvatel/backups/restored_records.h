// The check that every record a restore brings in is one the API would have
// taken: each record file of the restored stores passes the same check
// functions as the API's add and edit of that record, and the records that
// must agree with each other (networks with networks, clients with their
// network and with each other, users with the permission groups) are
// checked against the set the data directory will hold after the restore.
//
// Nothing is written and no store of the process is changed. The networks
// and upstreams the restore brings are judged against this host as the
// API's add judges them (host_judgement.h: `ip` reads its devices,
// addresses and routes), so that no restore answers success for a record
// the load would leave off the host. A few checks read the settings of the
// running panel where the API's do (the console's port, whether IKEv2 is
// on unless the archive brings its record, the upstreams' links for the
// routing numbers, the upstream choices;
// a network's upstream the host does not offer passes only when it could
// be one of the archive's host: an address, or an upstream it brings).
#pragma once

#include <string>
#include <vector>

#include "base/outcome.h"

namespace corvatel {

// The two passes of a restore's check; both answer done, or refused without
// a form field naming the staged entry and the check.
//
// CheckRestoredFiles: every record file of the staged stores is JSON nested
// no deeper than kMaxJsonDepth and decodes whole as its kind (the firewall
// rules, the peering list and the API tokens included), and each single
// record (the settings stores') and each upstream passes the check of the
// API's edit or add. It needs no lock: a restore runs it before it takes the
// census lock, so that the search for a file's undecodable key and every
// refusal of a file as such are made before any door waits on that lock;
// under it, files that passed are only read again (linear, bounded).
Outcome CheckRestoredFiles(const std::string& stagedRoot, const std::vector<std::string>& stores);

// CheckRestoredRecords, once CheckRestoredFiles has passed and under the
// census lock: the records that must agree with each other and with the
// census, checked as the API's add and edit check them. `stagedRoot` holds
// the restored top-level folders (the staging tree, ending in "/");
// `stores` names the top-level folders the restore replaces. Records of
// stores not replaced are read from the live data directory, so that (say)
// restored clients are checked against the live networks. The refusal names
// the staged entry and the check: "system/system.conf: Value must be
// between 0 and 100 (max_login_attempts)" (the API's own message, then the
// key it is about), "networks/ov/ov: Value of the wrong type
// (wireguard.listen_port)" (the reader would pass over it),
// "networks/clash/clash: Subnet overlaps the host interface lan0
// (10.66.0.2/24) (address)". A network's MTU with IPv6 is judged against
// the service settings the archive brings, else the live ones. Also refused
// when no user with a usable password would remain in a group granting
// "*", when the restored IKEv2 service would be on while a forward or
// another server holds its ports, and when the restored OpenVPN or IKEv2
// service is switched on without the parts its switch route asks for.
Outcome CheckRestoredRecords(const std::string& stagedRoot, const std::vector<std::string>& stores);

}  // namespace corvatel
