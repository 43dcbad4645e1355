// The CDN's redirect lookup (common::RedirectLookup) on an event loop: the
// request is one more transfer of the loop's multi handle and costs no
// thread. Used on its loop's thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/deadline.h"
#include "evloop/loop.h"
#include "speedtest/loop_conn.h"

namespace http {

using LookedUp = std::function<void(std::optional<std::string> target)>;

// Asks the CDN where `url` lives, sending `req_sn` (as common::ReqSN gave
// it); `done` gets the lookup's target, or nothing when no lookup could be
// made, on `loop`'s thread and never within this call, unless the result is
// dropped first, which cancels the request. REQUIRES: on `loop`'s thread.
std::unique_ptr<speedtest::Connecting> LookUpRedirectOn(evloop::Loop& loop, const std::string& url,
                                                        const std::string& req_sn, base::Deadline deadline,
                                                        LookedUp done);

}  // namespace http
