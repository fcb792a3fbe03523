/*
 * Takes the heap's figures from tcmalloc when the binary links it, which is found out at run time,
 * and otherwise from glibc where the build allows it. tcmalloc is asked first because with it
 * linked glibc's own counters would not describe the program's heap. With neither source the
 * figures stay at zero and releasing memory does nothing.
 */
#include "core/base/heap.h"

#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's runtime replaces malloc, so glibc's counters would say nothing about the program's
// blocks.
#define KES_HEAP_REPLACED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KES_HEAP_REPLACED 1
#endif
#endif

// tcmalloc's C interface. Weak: null unless the binary links tcmalloc.
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace kes::heap {
namespace {

bool HaveTCMalloc() { return MallocExtension_GetNumericProperty != nullptr; }

uint64_t TCMallocProperty(const char* name) {
  size_t v = 0;
  return MallocExtension_GetNumericProperty(name, &v) ? static_cast<uint64_t>(v) : 0;
}

}  // namespace

Stats Read() {
  Stats s;
  if (HaveTCMalloc()) {
    s.in_use = TCMallocProperty("generic.current_allocated_bytes");
    const uint64_t heap = TCMallocProperty("generic.heap_size");
    const uint64_t unmapped = TCMallocProperty("tcmalloc.pageheap_unmapped_bytes");
    // The figures are read one after the other, so they may not match; clamping at 0 keeps an
    // unsigned difference from wrapping to a huge number.
    s.from_os = heap > unmapped ? heap - unmapped : 0;
    s.idle = s.from_os > s.in_use ? s.from_os - s.in_use : 0;
    return s;
  }
#if defined(__GLIBC__) && !defined(KES_HEAP_REPLACED) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  // mallinfo2 came with glibc 2.33; the older mallinfo has int fields, which overflow on large
  // heaps.
  const struct mallinfo2 mi = ::mallinfo2();
  s.in_use = static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
  s.from_os = static_cast<uint64_t>(mi.arena) + static_cast<uint64_t>(mi.hblkhd);
  s.idle = static_cast<uint64_t>(mi.fordblks);
#endif
  return s;
}

void ReleaseFree() {
  if (HaveTCMalloc()) {
    if (MallocExtension_ReleaseFreeMemory != nullptr) MallocExtension_ReleaseFreeMemory();
    return;
  }
#if defined(__GLIBC__) && !defined(KES_HEAP_REPLACED)
  ::malloc_trim(0);
#endif
}

std::string_view AllocatorName() {
  if (HaveTCMalloc()) return "tcmalloc";
#if defined(__GLIBC__) && !defined(KES_HEAP_REPLACED)
  return "glibc";
#else
  return "other";
#endif
}

}  // namespace kes::heap
