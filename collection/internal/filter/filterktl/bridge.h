// The legacy-to-KTL bridge: a legacy include/exclude match configuration translated into KTL
// conditions, built into one condition sequence that is true for exactly the items to skip
// (those outside include or inside exclude). Components use it in place of the legacy matchers
// when the filter.filter{span,log,metric}.useKTLBridge gates are on.
//
// Every configured text is inserted as a KTL string literal with `"` and `\` escaped, so a value
// can never change the shape of a condition and a regular expression keeps its backslashes.
// Strict attribute values that are not texts are written as KTL literals of their kind: integers
// in decimal, booleans as true/false, floats always with a decimal point ("3.0", "1.0e+06") so
// that they never equal an integer; NaN, infinities, and values without a literal form (null,
// lists, maps, durations) fail the build.
//
// The sequences use error mode "propagate" and a logger that discards everything; they are
// immutable and may be evaluated from many threads at once.
#pragma once

#include <optional>
#include <string>

#include "collection/internal/filter/expr/expr.h"
#include "collection/internal/filter/filterconfig/filterconfig.h"
#include "collection/internal/filter/filterktl/filterktl.h"
#include "core/base/result.h"

namespace kes::filter::filterktl {

// Conditions over spans: "not (<include statement>)", then "<exclude statement>", each present
// side giving one. Neither side: an expression that is false for every span. A match type other
// than exactly "strict" or "regexp" fails with filterset::NewUnrecognizedMatchTypeError.
[[nodiscard]] Result<expr::BoolExprPtr<SpanContext>> NewSpanSkipExprBridge(const filterconfig::MatchConfig& mc);

// The same over log records; each side is first checked with ValidateForLogs (include first).
[[nodiscard]] Result<expr::BoolExprPtr<LogContext>> NewLogSkipExprBridge(const filterconfig::MatchConfig& mc);

// The same over resources: each side's `resources` are matched as the resource's own attributes.
[[nodiscard]] Result<expr::BoolExprPtr<ResourceContext>> NewResourceSkipExprBridge(
    const filterconfig::MatchConfig& mc);

// Conditions over metric names. A side of match type "expr" with expressions fails ("expressions
// configuration cannot be converted to KTL - see ... for KTL configuration"); a side without
// metric names gives no condition. No condition at all: no expression (nullptr) and no error.
[[nodiscard]] Result<expr::BoolExprPtr<MetricContext>> NewMetricSkipExprBridge(
    const std::optional<filterconfig::MetricMatchProperties>& include,
    const std::optional<filterconfig::MetricMatchProperties>& exclude);

// The statement one side translates to (the parts of its members joined by " and "); exposed for
// the tests and for callers that report what a legacy configuration means in KTL.
[[nodiscard]] Result<std::string> CreateStatement(const filterconfig::MatchProperties& mp);

// A text as a KTL string literal: in double quotes, with `"` and `\` escaped.
std::string QuoteKTLString(std::string_view text);

}  // namespace kes::filter::filterktl
