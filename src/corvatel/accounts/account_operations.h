// The account operations that span users, permission groups and API
// tokens: deleting a user takes the user's tokens with it (User::Delete is
// defined here), and the recovery resets the admin group and user together.
#pragma once

namespace corvatel {

// The action of the command-line flag `recover`: resets the admin group and
// user, printing each step's result on standard output (never the
// password). A file of either that cannot be read is moved aside, its
// bytes kept, and written afresh. False when a step failed; its line says
// why.
bool RecoverAdmin();

}  // namespace corvatel
