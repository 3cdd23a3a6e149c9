// The account operations that span users, permission groups and API
// tokens: deleting a user takes the user's tokens with it (User::Delete is
// defined here), and the recovery resets the admin group and user together.
#pragma once

namespace corvatel {

// The action of the command-line flag `recover`: resets the admin group and
// user, printing its progress on standard output (never the password).
void RecoverAdmin();

}  // namespace corvatel
