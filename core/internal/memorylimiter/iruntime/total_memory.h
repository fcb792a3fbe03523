// How many bytes of memory the process may use: the memory limit of its control group when one
// is set (version 2 or version 1), otherwise the machine's total physical memory.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/result.h"

namespace kes::memorylimiter::iruntime {

// The answer for this process, from /proc and /sys.
Result<uint64_t> TotalMemory();

// The same with every file read below root (the files of a fake /proc and /sys in tests; the
// empty root reads the live system).
Result<uint64_t> TotalMemoryUnder(std::string_view root);

// The machine's total physical memory: "MemTotal" of <root>/proc/meminfo, in bytes.
Result<uint64_t> TotalPhysicalMemory(std::string_view root = "");

}  // namespace kes::memorylimiter::iruntime
