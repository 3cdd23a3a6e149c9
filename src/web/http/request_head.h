// The check of an HTTP/1.1 request head as it came off the wire, before the
// library parses it. The library's reading leaves room for a front end and
// the panel to frame one request differently (request smuggling): it takes
// the first of two Content-Length values, skips a field line it cannot
// parse (one ended by a bare LF, one without a colon), keeps a name with
// blanks before the colon as a name of its own, and reads a chunked body
// only when Transfer-Encoding is exactly "chunked". A head the check
// refuses never reaches the library: it is answered and its connection
// ends.
#pragma once

#include <optional>
#include <string_view>

namespace corvatel::web {

// `head` is the request line and the field lines up to and including the
// empty line that ends them. None when the library may read the request;
// else the status to answer it with:
//   400  a line not ended by CRLF, or holding a control character (TAB
//        aside, in a field value); a request line that is not "method
//        target HTTP/1.0|1.1"; a field line without a colon or with a
//        name that is not a token (blanks before the colon, a folded
//        line); a Content-Length that is not digits, or two that differ;
//        Transfer-Encoding beside Content-Length, on HTTP/1.0, or whose
//        last coding is not "chunked"; no Host on HTTP/1.1, or more than
//        one Host
//   501  a transfer coding before "chunked" (the panel decodes none)
std::optional<int> HeadRefusal(std::string_view head);

}  // namespace corvatel::web
