#include "speed_controler/open_controller.h"

#include <utility>

#include "ratelimit/token_bucket.h"
#include "speed_controler/take.h"

namespace speed_controler {
namespace {

// Below this a line would get so few blocks per second that the pacing
// itself, not the line, limited the test.
constexpr double kMinTokensPerS = 10;
constexpr int kBurst = 10;

class opencontroller final : public Controller {
 public:
  opencontroller(double tokens, common::Logger logger, base::Clock& clock)
      : limiter_(tokens, kBurst, clock), logger_(std::move(logger)) {}

  void Take() override { takeToken(limiter_, logger_); }
  ratelimit::Grant Book(int64_t max) override { return bookTokens(limiter_, max); }
  void Update(double) override {}

 private:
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
  double rate = tokens;
  if (rate < kMinTokensPerS) {
    logger.Warnf("tocken [%f] < 10", tokens);
    rate = kMinTokensPerS;
  }
  auto controller = std::make_shared<opencontroller>(rate, logger, clock);
  logger.Infof("curTockenPS [%f]", tokens);
  return std::shared_ptr<Controller>(std::move(controller));
}

}  // namespace speed_controler
