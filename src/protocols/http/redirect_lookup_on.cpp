/*
 * Runs one redirect lookup as a transfer on the loop's LoopMulti. Begin sets up the request,
 * attaches a connection pool and adds the handle; curl's ending then arrives in Done, which turns
 * the code into a target and passes it to the caller. If any step of the setup fails, a timer
 * delivers an empty result instead, so the caller gets its answer from the loop in both cases.
 * Destroying the object withdraws the transfer or the timer.
 */
#include "protocols/http/redirect_lookup_on.h"

#include <utility>

#include "common/cdn.h"
#include "protocols/http/loop_multi.h"
#include "protocols/http/transport.h"

namespace http {
namespace {

class LookingUp : public speedtest::Connecting, private LoopMulti::Listener {
 public:
  LookingUp(evloop::Loop& loop, LookedUp done) : loop_(loop), done_(std::move(done)) {}

  ~LookingUp() override {
    // Must run before the members go, while lookup_ still has the handle that curl is driving.
    if (added_) multi_->Remove(lookup_->easy());
  }

  void Begin(const std::string& url, const std::string& req_sn, base::Deadline deadline) {
    // A timer due at once still fires from the loop, after Begin has returned and the caller has
    // its pointer.
    if (!start(url, req_sn, deadline)) timer_ = loop_.At(evloop::SteadyClock::now(), [this] { finish(std::nullopt); });
  }

 private:
  bool start(const std::string& url, const std::string& req_sn, base::Deadline deadline) {
    lookup_ = common::RedirectLookup::New(url, req_sn, deadline);
    if (!lookup_) return false;
    base::Result<std::shared_ptr<LoopMulti>> multi = LoopMulti::Of(loop_);
    if (!multi.ok()) return false;
    multi_ = std::move(*multi);
    // A pool of its own: the loop's multi handle keeps no connection
    // between requests.
    base::Result<std::shared_ptr<const void>> pool = Transport().Attach(lookup_->easy());
    if (!pool.ok()) return false;
    pool_ = std::move(*pool);
    // Remembered so that the destructor removes the handle only if it was added.
    added_ = multi_->Add(lookup_->easy(), *this).ok();
    return added_;
  }

  void Done(CURLcode code) override { finish(lookup_->Target(code)); }
  void Woken() override {}

  // The owner may drop this within `done`.
  void finish(std::optional<std::string> target) {
    // Moved to a local first: if the callback destroys this object, the function being run is not
    // destroyed with it.
    LookedUp done = std::move(done_);
    done(std::move(target));
  }

  evloop::Loop& loop_;
  LookedUp done_;
  std::shared_ptr<LoopMulti> multi_;
  // Declared before lookup_ and so destroyed after it, which keeps the pool in place for as long
  // as the handle attached to it.
  std::shared_ptr<const void> pool_;
  std::unique_ptr<common::RedirectLookup> lookup_;
  bool added_ = false;
  evloop::Timer timer_;
};

}  // namespace

std::unique_ptr<speedtest::Connecting> LookUpRedirectOn(evloop::Loop& loop, const std::string& url,
                                                        const std::string& req_sn, base::Deadline deadline,
                                                        LookedUp done) {
  auto looking = std::make_unique<LookingUp>(loop, std::move(done));
  looking->Begin(url, req_sn, deadline);
  return looking;
}

}  // namespace http
