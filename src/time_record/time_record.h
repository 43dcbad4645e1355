// The run-time record: whole seconds since a test started or since the
// record was last asked. Not locked: one task uses a record at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace time_record {

// Current Unix time in seconds; replaceable so tests need not sleep.
using Clock = std::function<int64_t()>;
int64_t UnixNow();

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
  explicit tRecImpl(Clock now) : now_(std::move(now)) {}

  int64_t GetRunSec(bool since_start) override;
  void MarkStart() override;

 private:
  Clock now_;
  int64_t StartAtTs_ = 0;  // when MarkStart ran
  int64_t EndAtTs_ = 0;    // the latest GetRunSec call
  int64_t GetAtTs_ = 0;    // the call before it
};

// A record on which MarkStart has already run.
std::unique_ptr<TRec> NewTRec(Clock now = UnixNow);

}  // namespace time_record
