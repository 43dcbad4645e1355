// The process's one seedable pseudo-random source, for draws that need no
// secrecy (CDN paths, byte ranges). Seeded from the system at start; a
// caller may reseed it. Thread-safe: every draw takes the source's lock.
#pragma once

#include <cstdint>

namespace base {

// An integer drawn uniformly from [lo, hi]; REQUIRES: lo <= hi.
int64_t RandomInt(int64_t lo, int64_t hi);

// Restarts the source from `seed`: the draws that follow repeat for a seed.
void SeedRandom(uint64_t seed);

}  // namespace base
