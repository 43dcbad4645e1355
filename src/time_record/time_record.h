// The run-time record: whole seconds since a test started or since the
// record was last asked, as Unix seconds of a clock's wall time tell them.
// Not locked: one task uses a record at a time.
#pragma once

#include <cstdint>
#include <memory>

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
  // `clock` must outlive the record.
  explicit tRecImpl(base::Clock& clock) : clock_(clock) {}

  int64_t GetRunSec(bool since_start) override;
  void MarkStart() override;

 private:
  base::Clock& clock_;
  int64_t StartAtTs_ = 0;  // when MarkStart ran
  int64_t EndAtTs_ = 0;    // the latest GetRunSec call
  int64_t GetAtTs_ = 0;    // the call before it
};

// A record on which MarkStart has already run.
std::unique_ptr<TRec> NewTRec(base::Clock& clock = base::RealClock());

}  // namespace time_record
