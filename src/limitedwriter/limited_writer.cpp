/*
 * Passes writes on to another sink while they fit in the bytes left, and marks refusals by a fixed
 * text.
 */
#include "limitedwriter/limited_writer.h"

namespace limitedwriter {
namespace {

constexpr char kOutOfCapacity[] = "LimitedWriter: out of capacity ";

}  // namespace

WriteResult StringWriter::Write(const char* data, size_t size) {
  buffer_.append(data, size);
  return {size, {}};
}

base::Status ErrOutOfCapacity() { return base::Status::Error(kOutOfCapacity); }

bool IsOutOfCapacity(const base::Status& status) {
  return !status.ok() && status.message() == kOutOfCapacity;
}

WriteResult LimitedWriter::Write(const char* data, size_t size) {
  // The sign is tested first because -1 cast to uint64_t would be huge and admit the write.
  if (N < 0 || static_cast<uint64_t>(N) < size) return {0, ErrOutOfCapacity()};
  WriteResult result = W->Write(data, size);
  // Only what the sink reports as written is charged, even when it failed.
  N -= static_cast<int64_t>(result.count);
  return result;
}

}  // namespace limitedwriter
