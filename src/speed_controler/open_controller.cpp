#include "speed_controler/open_controller.h"

#include <algorithm>
#include <utility>

#include "ratelimit/token_bucket.h"
#include "speed_controler/take.h"

namespace speed_controler {
namespace {

// Below this a line would get so few blocks per second that the pacing
// itself, not the line, limited the test.
constexpr double kMinTokensPerS = 10;
constexpr int kBurst = 10;

// Blocks per second for `rate` bits per second in blocks of `bs` bits.
double tokensFor(double rate, double bs) { return std::max(rate / bs, kMinTokensPerS); }

class opencontroller final : public Controller {
 public:
  opencontroller(double bs, double tokens, common::Logger logger, base::Clock& clock)
      : bs_(bs), limiter_(tokens, kBurst, clock), logger_(std::move(logger)) {}

  void Take() override { takeToken(limiter_, logger_); }
  ratelimit::Grant Book(int64_t max) override { return bookTokens(limiter_, max); }
  // The pace follows at once: the loss back-off relies on it.
  void Update(double rate) override {
    const double tokens = tokensFor(rate, bs_);
    limiter_.SetRate(tokens);
    logger_.Infof("curTockenPS [%f]", tokens);
  }

 private:
  const double bs_;
  ratelimit::TokenBucket limiter_;
  common::Logger logger_;
};

}  // namespace

base::Status validateOpenSpec(const OpenControlSpec& spec) {
  if (spec.Bs <= 0) return base::Errorf("bs [%f] <= 0", spec.Bs);
  if (spec.ExpectRate <= 0) return base::Errorf("ExpectRate [%f] <= 0", spec.ExpectRate);
  return base::Status();
}

base::Result<std::shared_ptr<Controller>> NewOpenController(common::Logger logger, OpenControlSpec spec,
                                                            base::Clock& clock) {
  if (base::Status status = validateOpenSpec(spec); !status.ok()) {
    logger.Errorw(status.message());
    return status;
  }
  const double tokens = spec.ExpectRate / spec.Bs;
  if (tokens < kMinTokensPerS) logger.Warnf("tocken [%f] < 10", tokens);
  auto controller = std::make_shared<opencontroller>(spec.Bs, tokensFor(spec.ExpectRate, spec.Bs), logger, clock);
  logger.Infof("curTockenPS [%f]", tokens);
  return std::shared_ptr<Controller>(std::move(controller));
}

}  // namespace speed_controler
