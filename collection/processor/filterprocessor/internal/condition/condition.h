// Context-inferred filter conditions: the condition-group configuration element, the per-signal
// parser collections that read a group into one boolean expression per context, and the consumer
// records that drop what those expressions match from a batch.
//
// A group (ContextConditions) either names the context in which all its conditions are read, or
// leaves it out; then each condition is placed in the context that the parser collection infers
// from it, so one group may hold resource, scope and item conditions side by side. Each context
// that received conditions gets one KTL condition sequence ("or", conditions in configured
// order) with the group's error mode, or the collection's when the group names none.
//
// Collections are built and used while the processor is validated or created, on one thread. The
// consumer records are immutable afterwards, may be copied freely and are shared read-only by
// every thread that runs the processor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "collection/internal/filter/expr/expr.h"
#include "collection/internal/filter/filterktl/filterktl.h"
#include "collection/pkg/ktl/ktl.h"
#include "collection/pkg/ktl/parsercollection/parser_collection.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/confmap/confmap.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::filterprocessor::condition {

using filter::filterktl::DataPointContext;
using filter::filterktl::FunctionTable;
using filter::filterktl::LogContext;
using filter::filterktl::MetricContext;
using filter::filterktl::ProfileContext;
using filter::filterktl::ResourceContext;
using filter::filterktl::ScopeContext;
using filter::filterktl::SpanContext;
using filter::filterktl::SpanEventContext;

// The name of a KTL context as configured: "resource", "scope", "span", "spanevent", "metric",
// "datapoint", "log" or "profile", read in any letter case and kept lower-cased. Empty: not given.
class ContextID {
 public:
  ContextID() = default;
  // Any other name: "unknown context <lower-cased text>".
  [[nodiscard]] Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return id_; }
  const std::string& String() const { return id_; }
  bool empty() const { return id_.empty(); }
  bool IsZero() const { return id_.empty(); }
  friend bool operator==(const ContextID&, const ContextID&) = default;

 private:
  std::string id_;
};

// One element of trace_conditions, metric_conditions, log_conditions or profile_conditions.
struct ContextConditions : public ktl::ConditionsGetter {
  ContextID Context;                          // "context"; empty: inferred per condition
  std::vector<std::string> Conditions;        // "conditions", in configured order
  std::optional<ktl::ErrorMode> ErrorMode;    // "error_mode"; absent: the processor's

  std::vector<std::string> GetConditions() const override { return Conditions; }

  template <class V>
  void Visit(V& v) {
    v("context", Context, confmap::kOmitEmpty);
    v("conditions", Conditions);
    v("error_mode", ErrorMode);
  }
};

namespace internal {

// The parsed conditions of one group, one list per context of the signal (in the order of the
// signal's consumer record), with the settings and error mode their sequences receive.
template <class... K>
struct ParsedConditions {
  std::tuple<std::vector<ktl::Condition<K>>...> lists;
  component::TelemetrySettings telemetry_settings;
  ktl::ErrorMode error_mode;
};

using ParsedTraceConditions = ParsedConditions<ResourceContext, ScopeContext, SpanContext, SpanEventContext>;
using ParsedMetricConditions = ParsedConditions<ResourceContext, ScopeContext, MetricContext, DataPointContext>;
using ParsedLogConditions = ParsedConditions<ResourceContext, ScopeContext, LogContext>;
using ParsedProfileConditions = ParsedConditions<ResourceContext, ScopeContext, ProfileContext>;

}  // namespace internal

// ---- Consumer records ----
//
// Each Consume... removes in place every resource, scope, item and sub-item its expressions
// match, walking in storage order, and removes the scope and resource containers left empty. An
// element whose evaluation fails is kept whole and nothing below it is tested. The result: the
// skip-processing sentinel (processorhelper::ErrSkipRestOfPipeline) when no resource container is
// left; otherwise the evaluation errors joined with "; ", or no error.

namespace internal {

// The expressions of one record, one per context of the signal, outer to inner; the resource and
// scope ones come first for every signal.
template <class... K>
class ExprRecord {
 public:
  ExprRecord() = default;
  explicit ExprRecord(filter::expr::BoolExprPtr<K>... exprs) : exprs_(std::move(exprs)...) {}

  const filter::expr::BoolExprPtr<ResourceContext>& resource_expr() const { return std::get<0>(exprs_); }
  const filter::expr::BoolExprPtr<ScopeContext>& scope_expr() const { return std::get<1>(exprs_); }

 protected:
  std::tuple<filter::expr::BoolExprPtr<K>...> exprs_;
};

}  // namespace internal

class TracesConsumer : public internal::ExprRecord<ResourceContext, ScopeContext, SpanContext, SpanEventContext> {
 public:
  using ExprRecord::ExprRecord;
  [[nodiscard]] Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) const;
  const filter::expr::BoolExprPtr<SpanContext>& span_expr() const { return std::get<2>(exprs_); }
  const filter::expr::BoolExprPtr<SpanEventContext>& span_event_expr() const { return std::get<3>(exprs_); }
};

class MetricsConsumer : public internal::ExprRecord<ResourceContext, ScopeContext, MetricContext, DataPointContext> {
 public:
  using ExprRecord::ExprRecord;
  [[nodiscard]] Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) const;
  const filter::expr::BoolExprPtr<MetricContext>& metric_expr() const { return std::get<2>(exprs_); }
  const filter::expr::BoolExprPtr<DataPointContext>& data_point_expr() const { return std::get<3>(exprs_); }
};

class LogsConsumer : public internal::ExprRecord<ResourceContext, ScopeContext, LogContext> {
 public:
  using ExprRecord::ExprRecord;
  [[nodiscard]] Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) const;
  const filter::expr::BoolExprPtr<LogContext>& log_expr() const { return std::get<2>(exprs_); }
};

class ProfilesConsumer : public internal::ExprRecord<ResourceContext, ScopeContext, ProfileContext> {
 public:
  using ExprRecord::ExprRecord;
  [[nodiscard]] Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) const;
  const filter::expr::BoolExprPtr<ProfileContext>& profile_expr() const { return std::get<2>(exprs_); }
};

// ---- Parser collections ----

namespace internal {
TracesConsumer NewTracesConsumer(const ParsedTraceConditions& set);
MetricsConsumer NewMetricsConsumer(const ParsedMetricConditions& set);
LogsConsumer NewLogsConsumer(const ParsedLogConditions& set);
ProfilesConsumer NewProfilesConsumer(const ParsedProfileConditions& set);
}  // namespace internal

// The KTL parser collection of one signal, whose ParseContextConditions turns one group into the
// signal's consumer record.
template <class Parsed, class Consumer>
class SignalParserCollection {
 public:
  explicit SignalParserCollection(ktl::ParserCollection<Parsed> collection) : collection_(std::move(collection)) {}

  // Refuses the whole group when any condition fails; the error is returned unchanged:
  // "unknown context \"<name>\" for conditions: [<conditions>]" for a named context the
  // collection lacks, the inference's messages when the context is left out and cannot be
  // inferred, or the KTL parser's errors.
  [[nodiscard]] Result<Consumer> ParseContextConditions(const ContextConditions& conditions) const;

  const ktl::ParserCollection<Parsed>& collection() const { return collection_; }
  const component::TelemetrySettings& settings() const { return collection_.settings(); }

 private:
  ktl::ParserCollection<Parsed> collection_;
};

using TraceParserCollection = SignalParserCollection<internal::ParsedTraceConditions, TracesConsumer>;
using MetricParserCollection = SignalParserCollection<internal::ParsedMetricConditions, MetricsConsumer>;
using LogParserCollection = SignalParserCollection<internal::ParsedLogConditions, LogsConsumer>;
using ProfileParserCollection = SignalParserCollection<internal::ParsedProfileConditions, ProfilesConsumer>;

using TraceParserCollectionOption = ktl::ParserCollectionOption<internal::ParsedTraceConditions>;
using MetricParserCollectionOption = ktl::ParserCollectionOption<internal::ParsedMetricConditions>;
using LogParserCollectionOption = ktl::ParserCollectionOption<internal::ParsedLogConditions>;
using ProfileParserCollectionOption = ktl::ParserCollectionOption<internal::ParsedProfileConditions>;

// Build the collection with modified-path logging on, then the options in order; the first
// failing option's error is returned unchanged.
[[nodiscard]] Result<TraceParserCollection> NewTraceParserCollection(
    const component::TelemetrySettings& settings, const std::vector<TraceParserCollectionOption>& options);
[[nodiscard]] Result<MetricParserCollection> NewMetricParserCollection(
    const component::TelemetrySettings& settings, const std::vector<MetricParserCollectionOption>& options);
[[nodiscard]] Result<LogParserCollection> NewLogParserCollection(
    const component::TelemetrySettings& settings, const std::vector<LogParserCollectionOption>& options);
[[nodiscard]] Result<ProfileParserCollection> NewProfileParserCollection(
    const component::TelemetrySettings& settings, const std::vector<ProfileParserCollectionOption>& options);

// Options. Every parser is built with the collection's settings and path context names on. The
// common-parsers options register "resource" (over the given table) and "scope" (over the
// standard scope functions, whatever the caller offers). The error-mode options set the mode of
// every group that names none.
TraceParserCollectionOption WithSpanParser(FunctionTable<SpanContext> functions);
TraceParserCollectionOption WithSpanEventParser(FunctionTable<SpanEventContext> functions);
TraceParserCollectionOption WithTraceCommonParsers(FunctionTable<ResourceContext> functions);
TraceParserCollectionOption WithTraceErrorMode(ktl::ErrorMode error_mode);

MetricParserCollectionOption WithMetricParser(FunctionTable<MetricContext> functions);
MetricParserCollectionOption WithDataPointParser(FunctionTable<DataPointContext> functions);
MetricParserCollectionOption WithMetricCommonParsers(FunctionTable<ResourceContext> functions);
MetricParserCollectionOption WithMetricErrorMode(ktl::ErrorMode error_mode);

LogParserCollectionOption WithLogParser(FunctionTable<LogContext> functions);
LogParserCollectionOption WithLogCommonParsers(FunctionTable<ResourceContext> functions);
LogParserCollectionOption WithLogErrorMode(ktl::ErrorMode error_mode);

ProfileParserCollectionOption WithProfileParser(FunctionTable<ProfileContext> functions);
ProfileParserCollectionOption WithProfileCommonParsers(FunctionTable<ResourceContext> functions);
ProfileParserCollectionOption WithProfileErrorMode(ktl::ErrorMode error_mode);

extern template class SignalParserCollection<internal::ParsedTraceConditions, TracesConsumer>;
extern template class SignalParserCollection<internal::ParsedMetricConditions, MetricsConsumer>;
extern template class SignalParserCollection<internal::ParsedLogConditions, LogsConsumer>;
extern template class SignalParserCollection<internal::ParsedProfileConditions, ProfilesConsumer>;

}  // namespace kes::filterprocessor::condition
