// The filter processor's configuration: three styles of filtering per signal, kept apart by
// validation.
//
// - Legacy match sections: spans (include/exclude), metrics.include/exclude, logs.include/exclude.
// - Per-context KTL condition lists: traces.resource/span/spanevent, metrics.resource/metric/
//   datapoint, logs.resource/log_record, profiles.resource/profile.
// - Context-inferred condition groups: trace_conditions, metric_conditions, log_conditions,
//   profile_conditions (each a list of groups, or a list of condition texts that decoding turns
//   into one group).
//
// A list counts as set when it is present, even if empty (std::optional holding an empty list).
// The seven function tables are not configuration keys: the factory copies its tables into every
// default configuration, and validation and the processor parse conditions against them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collection/internal/filter/filterconfig/filterconfig.h"
#include "collection/internal/filter/filterset/regexp/regexp.h"
#include "collection/pkg/ktl/contexts/ktldatapoint/ktldatapoint.h"
#include "collection/pkg/ktl/contexts/ktllog/ktllog.h"
#include "collection/pkg/ktl/contexts/ktlmetric/ktlmetric.h"
#include "collection/pkg/ktl/contexts/ktlprofile/ktlprofile.h"
#include "collection/pkg/ktl/contexts/ktlresource/ktlresource.h"
#include "collection/pkg/ktl/contexts/ktlspan/ktlspan.h"
#include "collection/pkg/ktl/contexts/ktlspanevent/ktlspanevent.h"
#include "collection/pkg/ktl/ktl.h"
#include "collection/processor/filterprocessor/internal/condition/condition.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/confmap/confmap.h"
#include "core/pdata/plog/enums.h"

namespace kes::filterprocessor {

// A KTL function table of one transform context: function name to factory.
template <class K>
using FunctionTable = std::map<std::string, ktl::Factory<K>>;

using ResourceFunctions = FunctionTable<ktlresource::TransformContext>;
using DataPointFunctions = FunctionTable<ktldatapoint::TransformContext>;
using LogFunctions = FunctionTable<ktllog::TransformContext>;
using MetricFunctions = FunctionTable<ktlmetric::TransformContext>;
using SpanEventFunctions = FunctionTable<ktlspanevent::TransformContext>;
using SpanFunctions = FunctionTable<ktlspan::TransformContext>;
using ProfileFunctions = FunctionTable<ktlprofile::TransformContext>;

// A list of KTL condition texts; absent when the key is not given.
using ConditionList = std::optional<std::vector<std::string>>;

// A log severity given as text: a number from "1" to "24" or a name from TRACE to FATAL4, in any
// letter case; empty means none.
class LogSeverity {
 public:
  static constexpr bool kTextKind = true;

  LogSeverity() = default;
  LogSeverity(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit like the text it holds
  LogSeverity(const char* text) : text_(text) {}             // NOLINT

  Error UnmarshalText(std::string_view t) {
    text_ = std::string(t);
    return Error();
  }
  // A number written without quotes (min: 9) is read as its decimal text.
  Error UnmarshalScalar(const confmap::ScalarValue& s);
  std::string MarshalText() const { return text_; }
  const std::string& RawText() const { return text_; }

  // Nothing for an empty text or one whose upper-case form is in the severity table, else
  // "'<text>' is not a valid severity: not a valid severity" (the text as written). Not named
  // Validate: the processor's Validate reports it once, in its own order.
  [[nodiscard]] Error ValidateText() const;
  // The severity number of the upper-case text; unspecified (0) for an empty or unknown text.
  plog::SeverityNumber Number() const;

  friend bool operator==(const LogSeverity&, const LogSeverity&) = default;

 private:
  std::string text_;
};

// The lowest severity a log record must have.
struct LogSeverityNumberMatchProperties {
  LogSeverity Min;
  // Whether a record whose severity number is unspecified matches.
  bool MatchUndefined = false;

  template <class V>
  void Visit(V& v) {
    v("min", Min);
    v("match_undefined", MatchUndefined);
  }
};

// The processor's own form of a legacy log match section.
struct LogMatchProperties {
  // "strict" or "regexp".
  std::string LogMatchType;
  std::vector<filter::filterconfig::Attribute> ResourceAttributes;
  std::vector<filter::filterconfig::Attribute> RecordAttributes;
  std::vector<std::string> SeverityTexts;
  std::optional<LogSeverityNumberMatchProperties> SeverityNumberProperties;
  std::vector<std::string> LogBodies;

  template <class V>
  void Visit(V& v) {
    v("match_type", LogMatchType);
    v("resource_attributes", ResourceAttributes);
    v("record_attributes", RecordAttributes);
    v("severity_texts", SeverityTexts);
    v("severity_number", SeverityNumberProperties);
    v("bodies", LogBodies);
  }

  // Whether nothing but the match type is given (such a section counts as absent when the
  // processor is built).
  bool IsEmpty() const;
  // The legacy match properties of the same meaning: no regexp cache; the severity number's
  // minimum from the severity table (0 for an empty text).
  filter::filterconfig::MatchProperties MatchProperties() const;
};

struct MetricFilters {
  std::optional<filter::filterconfig::MetricMatchProperties> Include;
  std::optional<filter::filterconfig::MetricMatchProperties> Exclude;
  // Accepted and used nowhere: the cache settings that apply are those inside include and exclude.
  std::optional<filter::filterset::regexp::Config> RegexpConfig;
  ConditionList ResourceConditions;
  ConditionList MetricConditions;
  ConditionList DataPointConditions;

  template <class V>
  void Visit(V& v) {
    v("include", Include);
    v("exclude", Exclude);
    v("regexp", RegexpConfig);
    v("resource", ResourceConditions);
    v("metric", MetricConditions);
    v("datapoint", DataPointConditions);
  }
};

struct LogFilters {
  std::optional<LogMatchProperties> Include;
  std::optional<LogMatchProperties> Exclude;
  ConditionList ResourceConditions;
  ConditionList LogConditions;

  template <class V>
  void Visit(V& v) {
    v("include", Include);
    v("exclude", Exclude);
    v("resource", ResourceConditions);
    v("log_record", LogConditions);
  }
};

struct TraceFilters {
  ConditionList ResourceConditions;
  ConditionList SpanConditions;
  ConditionList SpanEventConditions;

  template <class V>
  void Visit(V& v) {
    v("resource", ResourceConditions);
    v("span", SpanConditions);
    v("spanevent", SpanEventConditions);
  }
};

struct ProfileFilters {
  ConditionList ResourceConditions;
  ConditionList ProfileConditions;

  template <class V>
  void Visit(V& v) {
    v("resource", ResourceConditions);
    v("profile", ProfileConditions);
  }
};

// A list of context-inferred condition groups; absent when the key is not given.
using ContextConditionsList = std::optional<std::vector<condition::ContextConditions>>;

// The printed form of a condition group: the same keys, the error mode as its word.
struct PrintedGroup {
  std::string Context;
  std::vector<std::string> Conditions;
  std::string ErrorMode;

  template <class V>
  void Visit(V& v) {
    v("context", Context, confmap::kOmitEmpty);
    v("conditions", Conditions);
    v("error_mode", ErrorMode, confmap::kOmitEmpty);
  }
};
std::optional<std::vector<PrintedGroup>> PrintGroups(const ContextConditionsList& list);

struct Config {
  ktl::ErrorMode ErrorMode = ktl::ErrorMode::Ignore();
  filter::filterconfig::MatchConfig Spans;
  MetricFilters Metrics;
  LogFilters Logs;
  TraceFilters Traces;
  ProfileFilters Profiles;
  ContextConditionsList MetricConditions;
  ContextConditionsList LogConditions;
  ContextConditionsList TraceConditions;
  ContextConditionsList ProfileConditions;

  // Not configuration keys: the factory's tables.
  ResourceFunctions resourceFunctions;
  DataPointFunctions dataPointFunctions;
  LogFunctions logFunctions;
  MetricFunctions metricFunctions;
  SpanEventFunctions spanEventFunctions;
  SpanFunctions spanFunctions;
  ProfileFunctions profileFunctions;

  template <class V>
  void Visit(V& v) {
    if constexpr (requires { v("", std::string()); }) {
      // A visitor that only reads (it takes its fields by const reference: encoding for
      // print-config, validation): the error modes are handed over as their words, since the
      // language's ErrorMode has no text form to print.
      const std::string mode = ErrorMode.String();
      const auto metric_conditions = PrintGroups(MetricConditions);
      const auto log_conditions = PrintGroups(LogConditions);
      const auto trace_conditions = PrintGroups(TraceConditions);
      const auto profile_conditions = PrintGroups(ProfileConditions);
      v("error_mode", mode);
      v("spans", std::as_const(Spans));
      v("metrics", std::as_const(Metrics));
      v("logs", std::as_const(Logs));
      v("traces", std::as_const(Traces));
      v("profiles", std::as_const(Profiles));
      v("metric_conditions", metric_conditions);
      v("log_conditions", log_conditions);
      v("trace_conditions", trace_conditions);
      v("profile_conditions", profile_conditions);
    } else {
      v("error_mode", ErrorMode);
      v("spans", Spans);
      v("metrics", Metrics);
      v("logs", Logs);
      v("traces", Traces);
      v("profiles", Profiles);
      v("metric_conditions", MetricConditions);
      v("log_conditions", LogConditions);
      v("trace_conditions", TraceConditions);
      v("profile_conditions", ProfileConditions);
    }
  }

  // Turns a `*_conditions` list of condition texts into one group holding them, then decodes the
  // tree. Fails with "condition cannot be empty" for an element without a value, with
  // "configuring multiple configuration styles is not supported, please use only Basic
  // configuration or only Advanced configuration" for texts mixed with groups, and with
  // "'<key>' expected an array, got <type>" for a value that is not a list.
  Error Unmarshal(confmap::Conf& conf);

  // The conflicts between styles (alone, at once), then every condition parsed; the failures
  // joined with "; ".
  Error Validate() const;

  // The parser collections of the context-inferred groups, over the tables and error_mode.
  Result<condition::TraceParserCollection> NewTraceParserCollection(
      const component::TelemetrySettings& settings) const;
  Result<condition::MetricParserCollection> NewMetricParserCollection(
      const component::TelemetrySettings& settings) const;
  Result<condition::LogParserCollection> NewLogParserCollection(
      const component::TelemetrySettings& settings) const;
  Result<condition::ProfileParserCollection> NewProfileParserCollection(
      const component::TelemetrySettings& settings) const;
};

}  // namespace kes::filterprocessor
