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

#include <cstdint>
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

// Whether a head HeadRefusal let through announces a chunked body (it has a
// Transfer-Encoding field, which can then only say "chunked").
bool DeclaresChunkedBody(std::string_view head);

// The size a chunk-size line of a chunked body gives, the line ending in
// CRLF: one to 15 hexadecimal digits, then nothing or an extension (blanks,
// ";" and text without control characters but tabs). None for any other
// line. The library's own reading takes whatever its number parser makes
// of a line ("0x2", "+2", " 2", "2zz" as 2, "-2" as a size past any body),
// so the body would end elsewhere than where a front end ends it.
std::optional<uint64_t> ChunkSize(std::string_view line);

}  // namespace corvatel::web
