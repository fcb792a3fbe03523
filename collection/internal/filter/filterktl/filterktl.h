// KTL boolean expressions for filters: one boolean expression per telemetry context built from a
// list of condition texts, the function tables that filters offer to such conditions, and the
// metric functions HasAttrOnDatapoint and HasAttrKeyOnDatapoint.
//
// Every constructor parses all conditions once and returns a KTL condition sequence (as a
// expr::BoolExpr) that is true for an item as soon as one condition is true for it, conditions
// tried in the given order. An empty list gives a sequence that is false for every item. Failing
// conditions at evaluation are handled by the given error mode: "propagate" returns the failure
// from Eval ("failed to eval condition: <condition>, <cause>"), "ignore" logs the warning "failed
// to eval condition" and counts the condition as not matched, "silent" does the same quietly.
//
// Parse failures: the plain and ...WithOptions constructors report every bad condition in one
// error, one line each ("unable to parse KTL condition \"<text>\": <cause>"). The
// ...WithPathContextNames constructors put the context name in front of every path that names no
// accepted context, log the rewritten conditions once at info level ("one or more paths were
// modified to include their context prefix, please rewrite them accordingly"), and fail at the
// first condition with a syntax error ("condition has invalid syntax: <cause>").
//
// Results are immutable and may be evaluated from many threads at once, each call with its own
// transform context. Function tables are new on every call; the caller owns and may extend them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "collection/internal/filter/expr/expr.h"
#include "collection/pkg/ktl/contexts/ktldatapoint/ktldatapoint.h"
#include "collection/pkg/ktl/contexts/ktlexemplar/ktlexemplar.h"
#include "collection/pkg/ktl/contexts/ktllog/ktllog.h"
#include "collection/pkg/ktl/contexts/ktlmetric/ktlmetric.h"
#include "collection/pkg/ktl/contexts/ktlprofile/ktlprofile.h"
#include "collection/pkg/ktl/contexts/ktlresource/ktlresource.h"
#include "collection/pkg/ktl/contexts/ktlscope/ktlscope.h"
#include "collection/pkg/ktl/contexts/ktlspan/ktlspan.h"
#include "collection/pkg/ktl/contexts/ktlspanevent/ktlspanevent.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"

namespace kes::filter::filterktl {

template <class K>
using FunctionTable = std::map<std::string, ktl::Factory<K>>;

using SpanContext = ktlspan::TransformContext;
using SpanEventContext = ktlspanevent::TransformContext;
using MetricContext = ktlmetric::TransformContext;
using DataPointContext = ktldatapoint::TransformContext;
using ExemplarContext = ktlexemplar::TransformContext;
using LogContext = ktllog::TransformContext;
using ProfileContext = ktlprofile::TransformContext;
using ResourceContext = ktlresource::TransformContext;
using ScopeContext = ktlscope::TransformContext;

// ---- Constructors, by context ----

// span
[[nodiscard]] Result<expr::BoolExprPtr<SpanContext>> NewBoolExprForSpan(const std::vector<std::string>& conditions,
                                                                         const FunctionTable<SpanContext>& functions,
                                                                         const ktl::ErrorMode& error_mode,
                                                                         const component::TelemetrySettings& settings);
[[nodiscard]] Result<expr::BoolExprPtr<SpanContext>> NewBoolExprForSpanWithOptions(
    const std::vector<std::string>& conditions, const FunctionTable<SpanContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const std::vector<ktl::Option<SpanContext>>& options);
[[nodiscard]] Result<expr::BoolExprPtr<SpanContext>> NewBoolExprForSpanWithPathContextNames(
    const std::vector<std::string>& conditions, const FunctionTable<SpanContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings);

// span event
[[nodiscard]] Result<expr::BoolExprPtr<SpanEventContext>> NewBoolExprForSpanEvent(
    const std::vector<std::string>& conditions, const FunctionTable<SpanEventContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings);
[[nodiscard]] Result<expr::BoolExprPtr<SpanEventContext>> NewBoolExprForSpanEventWithOptions(
    const std::vector<std::string>& conditions, const FunctionTable<SpanEventContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const std::vector<ktl::Option<SpanEventContext>>& options);
[[nodiscard]] Result<expr::BoolExprPtr<SpanEventContext>> NewBoolExprForSpanEventWithPathContextNames(
    const std::vector<std::string>& conditions, const FunctionTable<SpanEventContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings);

// metric
[[nodiscard]] Result<expr::BoolExprPtr<MetricContext>> NewBoolExprForMetric(
    const std::vector<std::string>& conditions, const FunctionTable<MetricContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings);
[[nodiscard]] Result<expr::BoolExprPtr<MetricContext>> NewBoolExprForMetricWithOptions(
    const std::vector<std::string>& conditions, const FunctionTable<MetricContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const std::vector<ktl::Option<MetricContext>>& options);
[[nodiscard]] Result<expr::BoolExprPtr<MetricContext>> NewBoolExprForMetricWithPathContextNames(
    const std::vector<std::string>& conditions, const FunctionTable<MetricContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings);

// data point
[[nodiscard]] Result<expr::BoolExprPtr<DataPointContext>> NewBoolExprForDataPoint(
    const std::vector<std::string>& conditions, const FunctionTable<DataPointContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings);
[[nodiscard]] Result<expr::BoolExprPtr<DataPointContext>> NewBoolExprForDataPointWithOptions(
    const std::vector<std::string>& conditions, const FunctionTable<DataPointContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const std::vector<ktl::Option<DataPointContext>>& options);
[[nodiscard]] Result<expr::BoolExprPtr<DataPointContext>> NewBoolExprForDataPointWithPathContextNames(
    const std::vector<std::string>& conditions, const FunctionTable<DataPointContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings);

// exemplar
[[nodiscard]] Result<expr::BoolExprPtr<ExemplarContext>> NewBoolExprForExemplarWithOptions(
    const std::vector<std::string>& conditions, const FunctionTable<ExemplarContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const std::vector<ktl::Option<ExemplarContext>>& options);

// log
[[nodiscard]] Result<expr::BoolExprPtr<LogContext>> NewBoolExprForLog(const std::vector<std::string>& conditions,
                                                                       const FunctionTable<LogContext>& functions,
                                                                       const ktl::ErrorMode& error_mode,
                                                                       const component::TelemetrySettings& settings);
[[nodiscard]] Result<expr::BoolExprPtr<LogContext>> NewBoolExprForLogWithOptions(
    const std::vector<std::string>& conditions, const FunctionTable<LogContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const std::vector<ktl::Option<LogContext>>& options);
[[nodiscard]] Result<expr::BoolExprPtr<LogContext>> NewBoolExprForLogWithPathContextNames(
    const std::vector<std::string>& conditions, const FunctionTable<LogContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings);

// profile
[[nodiscard]] Result<expr::BoolExprPtr<ProfileContext>> NewBoolExprForProfile(
    const std::vector<std::string>& conditions, const FunctionTable<ProfileContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings);
[[nodiscard]] Result<expr::BoolExprPtr<ProfileContext>> NewBoolExprForProfileWithOptions(
    const std::vector<std::string>& conditions, const FunctionTable<ProfileContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const std::vector<ktl::Option<ProfileContext>>& options);
[[nodiscard]] Result<expr::BoolExprPtr<ProfileContext>> NewBoolExprForProfileWithPathContextNames(
    const std::vector<std::string>& conditions, const FunctionTable<ProfileContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings);

// resource
[[nodiscard]] Result<expr::BoolExprPtr<ResourceContext>> NewBoolExprForResource(
    const std::vector<std::string>& conditions, const FunctionTable<ResourceContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings);
[[nodiscard]] Result<expr::BoolExprPtr<ResourceContext>> NewBoolExprForResourceWithOptions(
    const std::vector<std::string>& conditions, const FunctionTable<ResourceContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const std::vector<ktl::Option<ResourceContext>>& options);

// scope
[[nodiscard]] Result<expr::BoolExprPtr<ScopeContext>> NewBoolExprForScopeWithOptions(
    const std::vector<std::string>& conditions, const FunctionTable<ScopeContext>& functions,
    const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const std::vector<ktl::Option<ScopeContext>>& options);

// ---- Function tables ----

// The standard converters of the span context plus IsRootSpan.
FunctionTable<SpanContext> StandardSpanFuncs();
// The standard converters of the metric context plus HasAttrOnDatapoint and HasAttrKeyOnDatapoint.
FunctionTable<MetricContext> StandardMetricFuncs();
// Exactly the standard converters of the context.
FunctionTable<SpanEventContext> StandardSpanEventFuncs();
FunctionTable<DataPointContext> StandardDataPointFuncs();
FunctionTable<ExemplarContext> StandardExemplarFuncs();
FunctionTable<LogContext> StandardLogFuncs();
FunctionTable<ProfileContext> StandardProfileFuncs();
FunctionTable<ResourceContext> StandardResourceFuncs();
FunctionTable<ScopeContext> StandardScopeFuncs();

// ---- Metric functions ----

// HasAttrOnDatapoint(Key, ExpectedVal): among the metric's data points, the first that carries the
// attribute Key decides: true when its value is exactly the text ExpectedVal (a value that is not
// a string reads as the empty text). No data point with Key: false. A metric without data fails
// with "unknown metric type". Both arguments are string literals.
ktl::Factory<MetricContext> NewHasAttrOnDatapointFactory();
// HasAttrKeyOnDatapoint(Key): true when some data point of the metric carries the attribute Key.
ktl::Factory<MetricContext> NewHasAttrKeyOnDatapointFactory();

}  // namespace kes::filter::filterktl
