// libFuzzer target: one line of a watch stream.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collection/pkg/k8sclient/dynamic/watch_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ev = kes::k8sclient::DecodeWatchEvent(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ev.ok() && ev->object == nullptr) __builtin_trap();
  return 0;
}
