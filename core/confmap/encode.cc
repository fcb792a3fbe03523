/*
 * Provides the option that turns on clear-text secrets and the two error wrappers that the
 * encoding templates call on failure.
 */
#include "core/confmap/encode.h"

namespace kes::confmap {

MarshalOption WithUnredacted() {
  return {[](MarshalOptions& o) { o.OpaqueUnredacted = true; }};
}

namespace internal {

Error HookError(const Error& cause) { return Wrap(cause, "error running encode hook"); }

Error Prefixed(std::string prefix, const Error& cause) { return Wrap(cause, prefix); }

}  // namespace internal
}  // namespace kes::confmap
