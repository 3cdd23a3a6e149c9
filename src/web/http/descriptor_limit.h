// The process's open-file limit and the room it leaves for connections.
// Each connection of a listener takes one descriptor; the panel's own
// record files, log, sockets and the pipes of the host programs it starts
// take the rest, and must find one free whatever clients do.
#pragma once

#include <cstddef>

namespace corvatel::web {

// Raises the soft open-file limit to the hard one (the usual soft limit
// of 1,024 is far below what the listeners may hold). Called once at the
// start; a failure leaves the limit as it was.
void RaiseOpenFileLimit();

// How many connections the listeners may hold together under the current
// soft limit: the limit less a reserve for everything else.
size_t ConnectionRoom();

}  // namespace corvatel::web
