// The CDN helpers of a CDN download: signing an object URL with the CDN key
// and asking the CDN where the signed object really lives. The settings
// (key, service host) come from settings::Current(); the key is never
// logged. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/deadline.h"
#include "base/status.h"

namespace common {

// The device SN as the "req_sn" header carries it: without the line breaks
// that end an SN file written the usual way. Fails, saying why without
// showing the SN, when it still holds a character a header cannot carry.
base::Result<std::string> ReqSN();

// `url` followed by "?sign=<md5>&t=<hex time>". The signed text is the CDN
// key, the URL from its 46th character on (a CDN URL is "http://", a
// 38-character host, then the path, so that is the path with its "/"), then
// t. A shorter URL signs an empty path.
std::string GetAuthenticationURL(const std::string& url);
// The same at the Unix time `unix_seconds`.
std::string GetAuthenticationURL(const std::string& url, int64_t unix_seconds);

// Asks for `url` with the CDN service host as Host header and the device SN
// as "req_sn", without following a redirect. The redirect's Location,
// resolved against `url`; nothing for any other answer, a failed request or
// one still unanswered at `deadline`.
std::optional<std::string> GetRedirectUrl(const std::string& url, base::Deadline deadline = base::kNoDeadline);

}  // namespace common
