// The legacy skip expression for metrics: from optional include and exclude metric match
// properties, one boolean expression over the metric context that is true for a metric outside
// include or inside exclude. Names are compared with a filter set ("strict", "regexp"), or the
// section's expressions are evaluated per data point ("expr"). With the gate
// "filter.filtermetric.useKTLBridge" on (read when the expression is built), the same
// configuration goes through the legacy-to-KTL bridge instead.
#pragma once

#include <optional>

#include "collection/internal/filter/expr/expr.h"
#include "collection/internal/filter/filterconfig/filterconfig.h"
#include "collection/pkg/ktl/contexts/ktlmetric/ktlmetric.h"
#include "core/base/result.h"
#include "core/featuregate/gate.h"

namespace kes::filter::filtermetric {

// "filter.filtermetric.useKTLBridge", alpha; registered when the program starts.
const featuregate::Gate& UseKTLBridgeFeatureGate();

// The skip expression, or none (nullptr) when neither section yields a matcher: a section of
// type "expr" without expressions, or of another type without metric names, yields none. A
// section fails with the first expression's compile error or the filter set's error (an unknown
// match type among them). resource_attributes are left to the component that owns the sections.
// Evaluation fails only for "expr" sections, with the expression's error.
[[nodiscard]] Result<expr::BoolExprPtr<ktlmetric::TransformContext>> NewSkipExpr(
    const std::optional<filterconfig::MetricMatchProperties>& include,
    const std::optional<filterconfig::MetricMatchProperties>& exclude);

}  // namespace kes::filter::filtermetric
