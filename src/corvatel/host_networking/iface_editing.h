// Changes of the host's interfaces and static routes.
//
// Interface changes only rewrite the interfaces file and wait for the next
// apply (network_rollback.h); route changes act on the running system at
// once and are persisted as up lines of an interface. Each change reads the
// whole configuration, changes it and writes it back under
// InterfacesFileMutex, so two changes never lose each other's work.
//
// The first change since the last confirmed apply takes a backup of the
// file (the pre-edit backup), to which every apply until the next
// confirmation rolls back. It is kept in memory only, under its own lock.
//
// A change is refused, and nothing written, when the interfaces file is
// missing or unreadable, when ifupdown would not read it, or when the change
// would rewrite an interface whose lines the records cannot hold
// (interfaces_file.h, EditRefusal). On a netplan host every change is
// refused with kNetplanReadOnly.
//
// A refusal of a deletion is about no form field and carries no hint; the
// other changes name the field they are about, or leave it to their words.
#pragma once

#include <cstdint>
#include <string>

#include "base/outcome.h"
#include "corvatel/host_networking/net_iface.h"

namespace corvatel {

// Takes the pre-edit backup unless one is held; a failure is logged and the
// change goes on.
void EnsurePreEditBackup();
std::string GetPreEditBackup();
void ClearPreEditBackup();

// Adds an interface at the end of the main file. A VLAN with a raw device
// and an id is named RAW.ID. `may_run_commands`: the caller holds "*" and
// may set hook commands.
Outcome AddNetIface(NetIface iface, bool may_run_commands);

// Replaces the interface `name` whole, in its place and its file; the name
// never changes.
Outcome EditNetIface(const std::string& name, NetIface iface, bool may_run_commands);

// Removes a configured interface from the file (not an "eth" or "loopback"
// one; the running link stays until the next apply), or an unconfigured
// alias or VLAN from the running system at once.
Outcome DeleteNetIface(const std::string& name);

// Adds the route live, then persists it on the interface named by `device`,
// or else on the first interface with a gateway. A route that cannot be
// persisted is taken out of the running system again: refused when the
// file cannot take it (missing, no interface to hold it), failed when the
// write fails.
Outcome AddStaticRoute(const std::string& destination, const std::string& gateway, const std::string& device,
                         int64_t metric);

// Deletes the route live, then every persisted route of that destination and
// every pre-up, up and post-up line that adds it (a host without an
// interfaces file has none). When the file cannot be changed, the route is
// put back into the running system.
Outcome DeleteStaticRoute(const std::string& destination, const std::string& gateway, const std::string& device);

}  // namespace corvatel
