// The process's heap allocator as the collector's own telemetry and the memory limiter see it.
//
// Release builds of the collector link a thread-caching allocator (tcmalloc, see cmake/deps.cmake
// `kes_fast_allocator`): many small objects are made on one thread and freed on another for every
// request, which the default allocator serves with lock traffic, consolidation of its free lists
// and heap trimming that gives pages back only to fault them in again on the next request.
// Everything here works with whichever allocator the binary ended up with.
#pragma once

#include <cstdint>
#include <string_view>

namespace kes::heap {

struct Stats {
  uint64_t in_use = 0;    // bytes handed out to the program and not yet freed
  uint64_t from_os = 0;   // bytes the allocator holds from the operating system (mapped, not returned)
  uint64_t idle = 0;      // bytes of from_os that are free inside the allocator
};

// The allocator's own figures; all zero when the allocator offers none (a sanitizer's runtime).
Stats Read();

// Gives memory the allocator holds free back to the operating system.
void ReleaseFree();

// "tcmalloc" or "glibc" (or "other": a sanitizer's runtime, or an allocator without statistics).
std::string_view AllocatorName();

}  // namespace kes::heap
