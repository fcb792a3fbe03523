// The skip expression of a legacy include/exclude pair, shared by the span, log and metric
// packages: true for an item that does not match include or that matches exclude.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "collection/internal/filter/expr/expr.h"
#include "core/base/result.h"

namespace kes::filter::filtermatcher {

// Builds the include matcher, then the exclude matcher (build returns nullptr for a side that
// yields no matcher; the first failure is returned), and joins Not(include) and exclude, those
// present, with Or: no expression when neither side yields a matcher.
template <class K, class Properties, class Build>
Result<expr::BoolExprPtr<K>> NewSkipExprOf(const std::optional<Properties>& include,
                                           const std::optional<Properties>& exclude, Build&& build) {
  expr::BoolExprPtr<K> include_matcher;
  if (include) {
    Result<expr::BoolExprPtr<K>> m = build(*include);
    if (!m.ok()) return m.error();
    include_matcher = std::move(*m);
  }
  expr::BoolExprPtr<K> exclude_matcher;
  if (exclude) {
    Result<expr::BoolExprPtr<K>> m = build(*exclude);
    if (!m.ok()) return m.error();
    exclude_matcher = std::move(*m);
  }
  std::vector<expr::BoolExprPtr<K>> operands;
  if (include_matcher) operands.push_back(expr::Not<K>(std::move(include_matcher)));
  if (exclude_matcher) operands.push_back(std::move(exclude_matcher));
  return expr::Or<K>(std::move(operands));
}

}  // namespace kes::filter::filtermatcher
