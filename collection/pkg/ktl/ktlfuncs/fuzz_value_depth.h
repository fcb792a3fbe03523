// Fuzz-only: the check that a parsed value nests no deeper than the data model decodes.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "collection/pkg/ktl/functions.h"
#include "core/base/fatal.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pcommon/slice.h"
#include "core/pdata/pcommon/value.h"

namespace kes::ktl::ktlfuncs::fuzz {

// Stops the process when the map or list v nests deeper than pcommon::kMaxValueNestingDepth.
inline void CheckNesting(const dyn::Value& v) {
  std::vector<std::pair<pcommon::Value, int>> stack;
  int deepest = 1;
  auto push_map = [&](pcommon::Map m, int level) {
    for (auto [k, e] : m.All()) stack.emplace_back(e, level);
  };
  auto push_slice = [&](pcommon::Slice s, int level) {
    for (auto [i, e] : s.All()) stack.emplace_back(e, level);
  };
  if (v.kind() == ktlcommon::Kind::kPMap) push_map(v.AsPMap(), 1);
  if (v.kind() == ktlcommon::Kind::kPSlice) push_slice(v.AsPSlice(), 1);
  while (!stack.empty()) {
    auto [e, level] = stack.back();
    stack.pop_back();
    if (e.Type() == pcommon::ValueType::Map) push_map(e.Map(), level + 1);
    if (e.Type() == pcommon::ValueType::Slice) push_slice(e.Slice(), level + 1);
    if (e.Type() == pcommon::ValueType::Map || e.Type() == pcommon::ValueType::Slice)
      deepest = std::max(deepest, level + 1);
  }
  if (deepest > pcommon::kMaxValueNestingDepth) Fatal("parsed value nests deeper than the data model decodes");
}

}  // namespace kes::ktl::ktlfuncs::fuzz
