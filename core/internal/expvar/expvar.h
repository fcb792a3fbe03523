// The process's published variables as one JSON object, keys in order: "cmdline" (the command
// line's arguments) and "memstats" (in bytes: the allocator's heap statistics from glibc, Alloc,
// HeapAlloc, HeapIdle, HeapInuse, HeapSys, which are 0 under a sanitizer's allocator; then Sys, the
// process's resident memory). Shared by zPages' "/debug/expvarz" and the profiling
// extension's "/debug/vars". Every text is JSON-escaped (invalid UTF-8 becomes U+FFFD).
#pragma once

#include <ostream>

namespace kes::expvar {

void WriteJSON(std::ostream& out);

}  // namespace kes::expvar
