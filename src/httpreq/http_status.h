// Status texts of HTTP answers as errors and logs print them: the code and
// its reason phrase. HTTP/2 carries no reason phrase and an HTTP/1 server
// may leave it out, so the standard phrase stands in for a missing one.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace httpreq {

// The standard reason phrase of `code` (the IANA registry of RFC 9110);
// empty for a code that has none.
std::string_view ReasonPhrase(long code);

// The status text of `line`, a status line as a libcurl header callback
// receives it ("HTTP/1.1 502 Bad Gateway\r\n", "HTTP/2 502 \r\n"): what
// follows the version, line end cut, with the standard reason phrase added
// when the server sent none ("502 Bad Gateway" both times).
std::string StatusText(std::string_view line);

}  // namespace httpreq
