// The account operations that span users, permission groups and API
// tokens: deleting a user takes the user's tokens with it (User::Delete is
// defined here), and the recovery resets the admin group and user together.
#pragma once

#include <optional>
#include <string>

namespace corvatel {

// The hash of the initial administrator password (InitialAdminPasswordHash,
// accounts.h). When there is none, says why on standard error, naming the
// setting and the rule it breaks (a password over 72 bytes, say), and
// answers nullopt: the caller stores nothing and ends non-zero.
std::optional<std::string> InitialAdminPasswordHashOrSayWhy();

// The action of the command-line flag `recover`: resets the admin group and
// user, printing each step's result on standard output (never the
// password). A file of either that cannot be read is moved aside, its
// bytes kept, and written afresh. False when a step failed; its line says
// why. An initial administrator password that cannot be stored is refused
// before the first step, and nothing is changed.
bool RecoverAdmin();

}  // namespace corvatel
