// The global request chain of the console listener. StartWeb registers it
// on the router in this order, ahead of every route (and of the redirect
// and 404 answers for paths no route has):
//
//   SecurityHeaders, RequestLogger, Recovery, Gzip, AuditLog, MaintenanceGate
//
// Each is a plain handler: it calls Context::Next() to run what follows
// and acts before and after. None holds state of its own; they run on any
// number of request tasks at once.
#pragma once

#include "web/context.h"

namespace corvatel::web {

// Adds to every answer, once the rest of the chain has made it (a 404, a
// redirect and a recovered 500 too), the headers that keep a browser from
// framing the console, guessing a content type and leaking console URLs to
// other sites: "X-Frame-Options: DENY", "Content-Security-Policy:
// frame-ancestors 'none'", "X-Content-Type-Options: nosniff" and
// "Referrer-Policy: same-origin". No console page frames another. A header
// the handler set itself stays (the one-time-link page's nonce policy and
// its stricter referrer policy). With `strict_transport`, the console is
// served over HTTPS alone and the answer also tells the browser to keep to
// HTTPS for a year.
HandlerFunc SecurityHeaders(bool strict_transport);

// One line per request on standard output, written when the answer is
// ready: local time, status, time taken, client address, method and path
// (never the query, which may carry secrets; a one-time link's key cut to
// its first digits).
void RequestLogger(Context& context);

// A handler that throws is answered with a bare 500 and the rest of its
// chain is dropped; the report goes to standard error and the process runs
// on. Middleware between here and the handler (the audit among it) does not
// get to finish, so no audit line is written for such a request.
void Recovery(Context& context);

// Compresses the answer with gzip when the request's Accept-Encoding
// contains "gzip", unless its Connection contains "Upgrade" or its path ends
// ".png", ".gif", ".jpeg" or ".jpg". Answers of status 400 and above go out
// uncompressed, as do empty ones and those already encoded. A streamed
// answer is compressed step by step, each step flushed.
void Gzip(Context& context);

// Writes the AUDIT line of every POST, PUT and DELETE once the rest of the
// chain has answered: "[client] (user/channel) METHOD PATH → OUTCOME".
void AuditLog(Context& context);

// While the system settings' maintenance mode is on, answers 503 with the
// login page carrying the maintenance message, except for "/login" and
// paths under /api/, /vendor/, /css/, /js/ and /otl/.
void MaintenanceGate(Context& context);

}  // namespace corvatel::web
