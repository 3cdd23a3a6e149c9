// The console's way in and out: the login page, the forced password change
// and logout. Their routes carry no guard; each handler looks at the
// caller's session itself (WebAuthorize), so that a caller outside the
// address allow-list gets that check's redirect from all three.
#pragma once

#include "web/context.h"
#include "web/router.h"

namespace corvatel::web {

// GET and POST /login. A POST with a non-empty `submit` field logs the user
// in (Authorization) and sends them on: to "/change_password" while their
// password must be changed, else to "/". Otherwise, and after a refusal, a
// caller who already has a session goes to "/", anyone else gets the login
// page with the refusal message. Fields come from a url-encoded body only;
// a POST whose Origin names another site is refused (403).
void Login(Context& c);

// GET /change_password: the page on which a user flagged to change the
// password sets a new one (the page itself calls PUT
// /api/v1/change_password). Any other logged-in user goes to "/", a caller
// without a session to "/login".
void ChangePassword(Context& c);

// POST /logout (the page header's logout button posts a form): ends the
// caller's console session, if any, and sends them to "/login". The cookie
// stays in the browser but names no session. A request from a page of
// another site with the session is refused (403): a link or an image
// cannot end a session.
void Logout(Context& c);

}  // namespace corvatel::web
