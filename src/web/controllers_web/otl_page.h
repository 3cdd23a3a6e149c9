// The public one-time-link page, GET /otl/:key, served without a login.
//
// The page carries the operator's HTML and CSS fragments as they were
// stored, so it is answered with a Content-Security-Policy under which only
// the page's own script (with this answer's nonce) runs: a fragment can
// style and show, never script, the console's origin. Neither page may be
// cached, indexed or reveal its address to the sites its buttons open.
//
// A found link is spent only once its page has been written to the
// connection whole (Response::on_sent); a viewer whose connection breaks
// first can open it again.
#pragma once

#include "web/context.h"

namespace corvatel::web {

void Otl(Context& c);

}  // namespace corvatel::web
