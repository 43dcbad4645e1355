// Who may ask what of the collector, beyond its allow-list: the read token,
// and the source of a request that a trusted reverse proxy forwarded.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace collector {

// Whether `given` is `secret`, in a time that does not tell how much of it
// matched.
bool SameSecret(std::string_view given, std::string_view secret);

// The token an Authorization header value carries as "Bearer TOKEN"; empty
// for any other scheme.
std::string_view BearerToken(std::string_view authorization);

// The client a proxy names last in an X-Forwarded-For value (the one it
// saw; earlier entries are the client's own word); empty when that is not
// an IP address.
std::string ForwardedSource(std::string_view forwarded_for);

}  // namespace collector
