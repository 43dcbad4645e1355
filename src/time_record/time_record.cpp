/*
 * Measures elapsed seconds by shifting marks on each query.
 */
#include "time_record/time_record.h"

namespace time_record {

int64_t tRecImpl::GetRunSec(bool since_start) {
  const int64_t now = base::UnixNow(clock_);
  // Started at 100, asked at 103 then 106: this mark becomes 103, so the second call gives 3.
  GetAtTs_ = EndAtTs_;
  EndAtTs_ = now;
  return since_start ? now - StartAtTs_ : now - GetAtTs_;
}

void tRecImpl::MarkStart() {
  const int64_t now = base::UnixNow(clock_);
  StartAtTs_ = now;
  EndAtTs_ = now;
  GetAtTs_ = now;
}

std::unique_ptr<TRec> NewTRec(base::Clock& clock) {
  auto rec = std::make_unique<tRecImpl>(clock);
  rec->MarkStart();
  return rec;
}

}  // namespace time_record
