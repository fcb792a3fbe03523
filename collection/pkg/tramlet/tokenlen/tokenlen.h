// The pending-length record around a split function: how many bytes were buffered when it last
// asked for more data.
#pragma once

#include <memory>

#include "collection/pkg/tramlet/split/split.h"

namespace kes::tramlet::tokenlen {

// Belongs to one reader, one call at a time.
struct State {
  int64_t MinimumLength = 0;

  // An absent state gives the split function unchanged.
  static split::SplitFunc Func(const std::shared_ptr<State>& state, split::SplitFunc fn);
};

}  // namespace kes::tramlet::tokenlen
