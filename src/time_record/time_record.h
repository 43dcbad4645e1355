// The run-time record: whole seconds since a test started or since the
// record was last asked. Not locked: one task uses a record at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "base/clock.h"

namespace time_record {

class TRec {
 public:
  virtual ~TRec() = default;
  // Seconds since MarkStart (since_start) or since the previous call; every
  // call moves the previous-call mark, whichever view it asks for.
  virtual int64_t GetRunSec(bool since_start) = 0;
  virtual void MarkStart() = 0;
};

class tRecImpl final : public TRec {
 public:
  explicit tRecImpl(base::UnixClock now) : now_(std::move(now)) {}

  int64_t GetRunSec(bool since_start) override;
  void MarkStart() override;

 private:
  base::UnixClock now_;
  int64_t StartAtTs_ = 0;  // when MarkStart ran
  int64_t EndAtTs_ = 0;    // the latest GetRunSec call
  int64_t GetAtTs_ = 0;    // the call before it
};

// A record on which MarkStart has already run.
std::unique_ptr<TRec> NewTRec(base::UnixClock now = base::UnixNow);

}  // namespace time_record
