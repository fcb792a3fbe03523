#include "core/internal/memorylimiter/allocator.h"

#include <unistd.h>

#include <cstdio>

#include "core/base/heap.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KES_MALLOC_REPLACED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KES_MALLOC_REPLACED 1
#endif
#endif

#if defined(KES_MALLOC_REPLACED)
// The sanitizer runtimes' allocator: drains the quarantine of freed blocks and gives free memory
// back to the system. Weak, so a runtime without it leaves the symbol null.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));
#endif

namespace kes::memorylimiter {

uint64_t ReadResidentMemory() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return 0;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
}

uint64_t ReadMemoryInUse() {
#if !defined(KES_MALLOC_REPLACED)
  if (const uint64_t in_use = heap::Read().in_use; in_use > 0) return in_use;
#endif
  return ReadResidentMemory();
}

void ReleaseFreeMemory() {
#if defined(KES_MALLOC_REPLACED)
  // The reading is resident memory here; without this, freed blocks stay in the quarantine and
  // the allocator's free lists and keep counting, so usage never falls back below the limits.
  if (__sanitizer_purge_allocator != nullptr) __sanitizer_purge_allocator();
#else
  heap::ReleaseFree();
#endif
}

}  // namespace kes::memorylimiter
