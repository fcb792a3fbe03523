// What the memory limiter measures and what it does to lower the measure, on this process's
// allocator.
#pragma once

#include <cstdint>

namespace kes::memorylimiter {

// Bytes of memory the process's allocator has handed out and not yet taken back: the allocator's
// in-use bytes (kes::heap). Where the allocator's own statistics do
// not describe the process's heap (a replacing allocator, as under the sanitizers), the resident
// memory of the process is read instead. 0 when nothing can be read.
uint64_t ReadMemoryInUse();

// Gives memory that the allocator holds free back to the system, which may lower the resident
// memory of the process: the allocator's release (kes::heap), or under a sanitizer its runtime's purge (the quarantine of
// freed blocks drained, free pages returned). Does nothing where the allocator offers neither.
void ReleaseFreeMemory();

// Resident memory of the process in bytes, from /proc/self/statm; 0 when it cannot be read.
uint64_t ReadResidentMemory();

}  // namespace kes::memorylimiter
