// The legacy skip expression for spans: from an include/exclude match configuration, one boolean
// expression over the span context that is true for a span outside include or inside exclude.
// With the gate "filter.filterspan.useKTLBridge" on (read when the expression is built), the same
// configuration goes through the legacy-to-KTL bridge instead.
#pragma once

#include "collection/internal/filter/expr/expr.h"
#include "collection/internal/filter/filterconfig/filterconfig.h"
#include "collection/pkg/ktl/contexts/ktlspan/ktlspan.h"
#include "core/base/result.h"
#include "core/featuregate/gate.h"

namespace kes::filter::filterspan {

// "filter.filterspan.useKTLBridge", alpha; registered when the program starts.
const featuregate::Gate& UseKTLBridgeFeatureGate();

// The skip expression, or none (nullptr) when neither section yields a matcher. A section fails
// with its ValidateForSpans message, the properties matcher's error, or "error creating service
// name filters: <cause>", "error creating span name filters: <cause>", "error creating span kind
// filters: <cause>". Evaluation never fails.
[[nodiscard]] Result<expr::BoolExprPtr<ktlspan::TransformContext>> NewSkipExpr(const filterconfig::MatchConfig& mc);

}  // namespace kes::filter::filterspan
