/*
 * Checks a configuration's limits in a fixed order, the stale time first, and reports just the
 * first one that fails, together with its value.
 */
#include "collection/processor/deltatocumulativeprocessor/config.h"

#include "core/base/text.h"

namespace kes::deltatocumulativeprocessor {

Error Config::Validate() const {
  if (MaxStale <= std::chrono::nanoseconds::zero()) {
    return NewError("max_stale must be a positive duration (got " + text::FormatDuration(MaxStale) + ")");
  }
  if (MaxStreams < 0) return Errorf("max_streams must be a positive number (got {})", MaxStreams);
  return {};
}

}  // namespace kes::deltatocumulativeprocessor
