/*
 * Runs a CDN connect in two steps on one loop: a redirect lookup, then the GET of the URL it
 * yields. Both steps use one slot in the object handed to the caller, so dropping that object
 * drops the step under way. ConnectOn dereferences the stored SN, so Usable must have returned OK
 * first.
 */
#include "protocols/http/cdn_connect.h"

#include <optional>
#include <utility>

#include "common/cdn.h"
#include "protocols/http/redirect_lookup_on.h"

namespace http {
namespace {

// A CDN connect under way: the lookup, then the GET where it pointed.
struct CdnConnecting : speedtest::Connecting {
  std::unique_ptr<speedtest::Connecting> step;
};

}  // namespace

HTTPCdnConnect::HTTPCdnConnect(base::Deadline deadline)
    : deadline_(deadline), protocol_(deadline), req_sn_(common::ReqSN()) {}

base::Status HTTPCdnConnect::Usable() const { return req_sn_.status(); }

std::unique_ptr<speedtest::Connecting> HTTPCdnConnect::ConnectOn(evloop::Loop& loop, const std::string& local,
                                                                 const std::string& url, const std::string& nic,
                                                                 const netutil::IpProto& ipp,
                                                                 speedtest::CdnTargeted on_target) {
  auto connecting = std::make_unique<CdnConnecting>();
  // The callback refers to `step` inside a heap object, so the reference stays good when the
  // unique_ptr moves to the caller.
  connecting->step = LookUpRedirectOn(
      loop, common::GetAuthenticationURL(url), *req_sn_, deadline_,
      [this, &loop, local, nic, ipp, on_target = std::move(on_target),
       &step = connecting->step](const std::optional<std::string>& target) {
        speedtest::LoopConnected done = on_target(target);
        // None: the connect ends here, and the owner may have dropped it.
        if (!done) return;
        step = protocol_.ConnectCdnOn(loop, local, *target, nic, ipp, transport_, *req_sn_, std::move(done));
      });
  return connecting;
}

}  // namespace http
