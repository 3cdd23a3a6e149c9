// Whether a panel process runs on the data directory. Every panel holds an
// exclusive advisory lock (flock) on the data directory itself for the
// whole of its life; the lock goes with the process, so a panel that was
// killed leaves none behind, and the descriptor is closed on exec, so the
// daemons a panel starts never keep it.
//
// A start and the administrator recovery ask for it before they read or
// write anything below the data directory, and stop without doing so while
// a panel holds it: a running panel keeps the records it has read in
// memory (the accounts: it would go on taking the old password), writes
// its copies back over whatever another process changed, and may be in the
// middle of a restore or a conversion that a second process would finish
// under it.
#pragma once

namespace corvatel {

// Takes the lock on Config.DataDir (made when missing) for the rest of the
// process's life. False when another process holds it, or the directory
// cannot be opened.
bool HoldDataDirectory();

}  // namespace corvatel
