// The console's login and logout pages. Both are open routes: they look at
// the caller's session themselves.
#pragma once

#include "web/context.h"
#include "web/router.h"

namespace corvatel::web {

// GET and POST /login. With a non-empty `submit` field it logs the user in
// (Authorization) and sends them on: to "/change_password" while their
// password must be changed, else to "/". Otherwise, and after a refusal, a
// caller who already has a session goes to "/", anyone else gets the login
// page with the refusal message. Fields come from a form body or the query.
void Login(Context& c);

// GET /logout: ends the caller's console session, if any, and sends them to
// "/login".
void Logout(Context& c);

// Registers Login (GET and POST /login) and Logout (GET /logout).
void RegisterLoginRoutes(const Router& router);

}  // namespace corvatel::web
