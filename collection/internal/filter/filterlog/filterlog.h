// The legacy skip expression for log records: from an include/exclude match configuration, one
// boolean expression over the log context that is true for a record outside include or inside
// exclude. With the gate "filter.filterlog.useKTLBridge" on (read when the expression is built),
// the same configuration goes through the legacy-to-KTL bridge instead.
#pragma once

#include "collection/internal/filter/expr/expr.h"
#include "collection/internal/filter/filterconfig/filterconfig.h"
#include "collection/pkg/ktl/contexts/ktllog/ktllog.h"
#include "core/base/result.h"
#include "core/featuregate/gate.h"

namespace kes::filter::filterlog {

// "filter.filterlog.useKTLBridge", alpha; registered when the program starts.
const featuregate::Gate& UseKTLBridgeFeatureGate();

// The skip expression, or none (nullptr) when neither section yields a matcher. A section fails
// with its ValidateForLogs message, the properties matcher's error, or "error creating log record
// body filters: <cause>", "error creating log record severity text filters: <cause>". Evaluation
// never fails.
[[nodiscard]] Result<expr::BoolExprPtr<ktllog::TransformContext>> NewSkipExpr(const filterconfig::MatchConfig& mc);

}  // namespace kes::filter::filterlog
