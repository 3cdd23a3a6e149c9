// The edits of the settings stores a restore replaces (the system, the
// firewall settings and rules, the WireGuard, OpenVPN and IKEv2 settings
// and PKI, the one-time links' page settings, traffic logging, peerings and
// upstreams) against the restore itself.
//
// Such an edit copies the live record of the process, binds the request over
// the copy and writes it whole; the live record is read from the files only
// by the next reload. An edit that copied the record before a restore's swap
// and wrote it after would put back, beside its own change, every value the
// restore had just replaced. So each of these edits holds the gate shared
// from its copy to its answer, and a restore holds it alone from before its
// staging until the replaced stores have been read from their new files into
// memory: an edit either ends before the swap (and the restore replaces its
// result) or copies the restored values.
//
// The DNS settings need no gate: every DNS change reads the file again under
// the DNS mutex, which a restore holds across its swap. Networks, clients,
// the accounts, the API tokens and the one-time link list have their own
// locks (the change lock, the account lock, the stores' locks), which a
// restore holds around its swap too.
//
// Lock order: the archive lock (backup_archives.h), then this gate, then the
// change lock (network_operations.h), the account lock and each store's own
// lock. An edit takes the gate first, holding no lock; nothing waits for the
// gate while it holds any other lock, and an edit never takes the archive
// lock.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace corvatel {

// Held by an API edit of one of those stores while it runs.
std::shared_lock<std::shared_mutex> HoldSettingsEdit();

// Held by a restore: no such edit runs meanwhile.
std::unique_lock<std::shared_mutex> LockSettingsEditsOut();

}  // namespace corvatel
