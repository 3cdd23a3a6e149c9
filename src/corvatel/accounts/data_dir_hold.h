// Whether a panel process runs on the data directory. Every panel holds an
// exclusive advisory lock (flock) on the data directory itself for the
// whole of its life; the lock goes with the process, so a panel that was
// killed leaves none behind, and the descriptor is closed on exec, so the
// daemons a panel starts never keep it.
//
// The administrator recovery asks for the same lock and changes nothing
// while a panel holds it: a running panel keeps the accounts it has read
// in memory, goes on taking the old password, and writes its copies back
// over the recovered ones at its next change of them.
#pragma once

namespace corvatel {

// Takes the lock on Config.DataDir (made when missing) for the rest of the
// process's life. False when another process holds it, or the directory
// cannot be opened.
bool HoldDataDirectory();

}  // namespace corvatel
