// The delta-to-cumulative processor's configuration: how long an idle stream is kept and how many
// streams are tracked at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "core/base/error.h"

namespace kes::deltatocumulativeprocessor {

struct Config {
  std::chrono::nanoseconds MaxStale{0};
  int64_t MaxStreams = 0;

  template <class V>
  void Visit(V& v) {
    v("max_stale", MaxStale);
    v("max_streams", MaxStreams);
  }

  // max_stale must be positive, max_streams not negative (0 admits no stream).
  Error Validate() const;
};

}  // namespace kes::deltatocumulativeprocessor
