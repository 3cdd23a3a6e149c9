// Putting the interfaces file into effect, and the backups that an apply
// can fall back to.
//
// Where ifupdown2 is installed the apply runs `ifreload -a` and waits for
// it. Otherwise it starts a bash script, detached from the panel in a
// session of its own, that takes every interface down and up again: the
// panel's own connection may drop while it runs. The script and its log
// live in a folder made for the run, readable by root only, and are created
// without following links. On a netplan host nothing is applied from here:
// its configuration is read-only (see kNetplanReadOnly).
//
// `InterfacesFileMutex` serialises every read-modify-write of the file,
// restores included. Lock order: the rollback state's lock, then this one,
// then the pre-edit backup's.
#pragma once

#include <mutex>
#include <string>

#include "base/result.h"

namespace corvatel {

// The answer to every change of a netplan host's network configuration:
// `netplan apply` reads the netplan files, which this panel does not write.
inline constexpr const char* kNetplanReadOnly =
    "This host is configured by netplan: its network configuration is read-only here";

std::mutex& InterfacesFileMutex();

// Copies the interfaces file to "<file>.bak.YYYYMMDD-HHMMSS" (local time,
// mode 0644) and returns that path. The caller holds InterfacesFileMutex.
Result<std::string> BackupInterfacesFile();

// Applies the interfaces file; the output text of `ifreload`, or "apply
// script started (pid N)". Errors: "ifreload failed: why — output", "cannot
// write apply script: why", "cannot start apply script: why".
Result<std::string> ApplyNetworkConfig();

// Copies `backup` over the interfaces file (under InterfacesFileMutex) and
// applies it. A missing backup or an unwritable file ends it before
// anything is applied.
Result<void> RestoreBackup(const std::string& backup);

}  // namespace corvatel
