// An output sink with a fixed capacity: a write that does not fit is refused
// whole with the out-of-capacity error and the writer stays usable for
// smaller writes. Not locked: one task writes at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"

namespace limitedwriter {

struct [[nodiscard]] WriteResult {
  size_t count = 0;
  base::Status status;
};

// Where bytes go.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(const char* data, size_t size) = 0;
};

// Appends everything to an in-memory buffer; never fails.
class StringWriter final : public Writer {
 public:
  WriteResult Write(const char* data, size_t size) override;
  const std::string& str() const { return buffer_; }

 private:
  std::string buffer_;
};

// The error of every refused write: "LimitedWriter: out of capacity ".
base::Status ErrOutOfCapacity();
bool IsOutOfCapacity(const base::Status& status);

class LimitedWriter final : public Writer {
 public:
  // `w` must outlive the writer.
  LimitedWriter(Writer* w, int64_t n) : W(w), N(n) {}

  WriteResult Write(const char* data, size_t size) override;
  int64_t Rest() const { return N; }

  Writer* W;
  int64_t N;  // bytes that may still be written
};

}  // namespace limitedwriter
