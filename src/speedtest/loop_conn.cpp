#include "speedtest/loop_conn.h"

namespace speedtest {
namespace {

// Large enough that one read takes what a fast peer queued.
constexpr size_t kDropBuffer = 256 << 10;

}  // namespace

std::span<char> DropBuffer() {
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kDropBuffer);
  return {buffer.get(), kDropBuffer};
}

}  // namespace speedtest
