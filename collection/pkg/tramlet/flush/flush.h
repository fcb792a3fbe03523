// The forced flush around a split function: an incomplete token is released once the buffer has
// not grown for a period.
#pragma once

#include <chrono>
#include <memory>

#include "collection/pkg/tramlet/split/split.h"
#include "core/base/clock.h"

namespace kes::tramlet::flush {

// Belongs to one reader: its wrapper writes it without a lock, one call at a time.
struct State {
  Clock::TimePoint LastDataChange{};
  int64_t LastDataLength = 0;

  // An absent state or a period of 0 or less gives the split function unchanged.
  static split::SplitFunc Func(const std::shared_ptr<State>& state, split::SplitFunc fn,
                               std::chrono::nanoseconds period, std::shared_ptr<const Clock> clock = nullptr);
};

}  // namespace kes::tramlet::flush
