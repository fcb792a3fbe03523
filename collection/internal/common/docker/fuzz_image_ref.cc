// libFuzzer target: image references from untrusted text (container labels, configurations).
// Beyond not crashing: a parsed reference has a repository and a tag, and a canonical reference
// is itself canonical and parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collection/internal/common/docker/docker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kes::docker::ParseImageName(text);
  if (parsed.ok() && (parsed.value().Repository.empty() || parsed.value().Tag.empty())) std::abort();
  auto canonical = kes::docker::CanonicalImageRef(text);
  if (canonical.ok()) {
    auto again = kes::docker::CanonicalImageRef(canonical.value());
    if (!again.ok() || again.value() != canonical.value()) std::abort();
    if (!kes::docker::ParseImageName(canonical.value()).ok()) std::abort();
  }
  return 0;
}
