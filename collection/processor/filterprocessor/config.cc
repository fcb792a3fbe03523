/*
 * Decodes and validates the filter settings. Unmarshal first rewrites the context-inferred
 * condition lists into groups and then decodes the whole tree into Config. Validate works in
 * stages: it refuses conflicting styles, trial-parses the groups, refuses per-context lists beside
 * legacy sections, and last trial-parses those lists and checks the log severities. Parsing uses
 * the function tables held in Config, so they must be filled before Validate runs. One severity
 * table serves both the check of a severity text and its conversion to a number.
 */
#include "collection/processor/filterprocessor/config.h"

#include <array>
#include <string>
#include <unordered_map>
#include <utility>

#include "collection/internal/filter/filterktl/filterktl.h"
#include "core/base/text.h"
#include "core/log/logger.h"

namespace kes::filterprocessor {

namespace {

// The 48 severity texts and their numbers: "1" to "24" and the names TRACE to FATAL4.
const std::unordered_map<std::string, plog::SeverityNumber>& SeverityTable() {
  // Built once on first use, which the language makes thread-safe, and never freed, so it stays
  // usable while other static objects are being destroyed.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, plog::SeverityNumber>();
    static constexpr std::array<std::string_view, 6> kNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    for (int i = 1; i <= 24; ++i) (*t)[std::to_string(i)] = static_cast<plog::SeverityNumber>(i);
    for (size_t n = 0; n < kNames.size(); ++n) {
      // Each name owns four consecutive numbers, the bare name being the first. INFO has n = 2, so
      // base is 2 * 4 + 1 = 9, and INFO2 to INFO4 get 10 to 12.
      const int base = static_cast<int>(n) * 4 + 1;
      (*t)[std::string(kNames[n])] = static_cast<plog::SeverityNumber>(base);
      for (int k = 2; k <= 4; ++k) {
        (*t)[std::string(kNames[n]) + std::to_string(k)] = static_cast<plog::SeverityNumber>(base + k - 1);
      }
    }
    return t;
  }();
  return *table;
}

// Changes ASCII letters only and ignores the locale, so a text finds the same table key on every
// machine.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

const Error& ErrNotValidSeverity() {
  static const Error err = NewError("not a valid severity");
  return err;
}

// Settings whose logger discards everything and whose other members are empty.
component::TelemetrySettings DiscardingSettings() {
  // Used for trial parsing during validation, so that what the parsers log there does not reach
  // the real logger.
  component::TelemetrySettings s;
  s.Logger = log::NewNop();
  return s;
}

// The four context-inferred keys, in the order their lists are normalised.
constexpr std::array<std::string_view, 4> kConditionKeys = {"trace_conditions", "metric_conditions", "log_conditions",
                                                            "profile_conditions"};

// A `*_conditions` list in its advanced form: texts become one group holding them; groups stay.
Result<confmap::List> NormaliseConditions(std::string_view key, const confmap::Value& value) {
  if (!value.IsList()) {
    return Errorf("'{}' expected an array, got {}", key, confmap::TypeName(value));
  }
  const confmap::List& elements = value.AsList();
  std::vector<confmap::Value> texts;
  confmap::List groups;
  // Elements are collected until the first one of the other style ends the loop, and the size
  // check below then notices the leftovers. For a text followed by a group, texts holds 1 and
  // groups 0, which is not 2. A null is reported as an empty condition only if it comes before
  // that point.
  for (const auto& element : elements) {
    if (element.IsNull()) return NewError("condition cannot be empty");
    if (element.IsString()) {
      if (!groups.empty()) break;
      texts.push_back(element);
      continue;
    }
    if (!texts.empty()) break;
    groups.push_back(element);
  }
  if (texts.size() + groups.size() != elements.size()) {
    return NewError(
        "configuring multiple configuration styles is not supported, please use only Basic configuration or only "
        "Advanced configuration");
  }
  // An empty list leaves here as an empty list rather than as a group without conditions, so the
  // key still counts as set but there is nothing to parse.
  if (texts.empty()) return groups;
  confmap::Map group;
  group["conditions"] = confmap::Value(confmap::List(std::move(texts)));
  return confmap::List{confmap::Value(std::move(group))};
}

template <class K>
std::vector<ktl::Option<K>> NoOptions() {
  return {};
}

// Parses one list with its builder, adding the failure to errs.
template <class K, class Build>
void CheckList(const ConditionList& list, const FunctionTable<K>& functions, Build build, std::vector<Error>& errs) {
  // A list that was not given is skipped, while one that is present but empty still goes to the
  // builder.
  if (!list) return;
  // The configured error mode plays no part here. The built expression is dropped and only a
  // failure to build it is kept.
  auto built = build(*list, functions, ktl::ErrorMode::Propagate(), DiscardingSettings(), NoOptions<K>());
  if (!built.ok()) errs.push_back(built.error());
}

// Parses every group of a context-inferred list; a collection that cannot be built ends the whole
// validation with its error alone.
template <class Collection>
Error CheckGroups(const ContextConditionsList& list, const Result<Collection>& collection,
                  std::vector<Error>& errs) {
  if (!collection.ok()) return collection.error();
  // The list is dereferenced without a test, so callers must check HasGroups first. Failures are
  // gathered group by group, and one bad group does not hide the next.
  for (const auto& group : *list) {
    auto parsed = collection->ParseContextConditions(group);
    if (!parsed.ok()) errs.push_back(parsed.error());
  }
  return Error();
}

// Tests presence and not content, so a setting such as "span: []" is enough to conflict with
// another style.
bool AnySet(std::initializer_list<const ConditionList*> lists) {
  for (const auto* l : lists) {
    if (l->has_value()) return true;
  }
  return false;
}

// Stricter than AnySet: an empty list takes part in the conflict checks, but no parser collection
// is built for it.
bool HasGroups(const ContextConditionsList& list) { return list && !list->empty(); }

}  // namespace

// Keeps an absent list absent and an empty one empty. A group without its own error mode gets an
// empty word, which PrintedGroup marks to be left out.
std::optional<std::vector<PrintedGroup>> PrintGroups(const ContextConditionsList& list) {
  if (!list) return std::nullopt;
  std::vector<PrintedGroup> out;
  for (const auto& g : *list) {
    out.push_back(PrintedGroup{g.Context.String(), g.Conditions, g.ErrorMode ? g.ErrorMode->String() : ""});
  }
  return out;
}

Error LogSeverity::ValidateText() const {
  if (text_.empty() || SeverityTable().contains(Upper(text_))) return Error();
  return WithCause("'" + text_ + "' is not a valid severity: " + ErrNotValidSeverity().Message(),
                   ErrNotValidSeverity());
}

// Takes integers only, so an unquoted 9 becomes "9". The range is not checked here: 25 is stored
// as it is and refused later by ValidateText.
Error LogSeverity::UnmarshalScalar(const confmap::ScalarValue& s) {
  if (!s.GetRaw().IsInt()) return confmap::ErrScalarNotApplicable();
  text_ = std::to_string(s.GetRaw().AsInt());
  return Error();
}

// Uses the same upper-case lookup as ValidateText but reports nothing: empty and unknown texts
// both come out as unspecified. A caller that must tell them apart needs ValidateText.
plog::SeverityNumber LogSeverity::Number() const {
  const auto& table = SeverityTable();
  auto it = table.find(Upper(text_));
  return it == table.end() ? plog::SeverityNumberUnspecified : it->second;
}

// LogMatchType is left out of the test, so a section with only a match type is empty. A severity
// number counts by its presence alone, even when its minimum is an empty text.
bool LogMatchProperties::IsEmpty() const {
  return ResourceAttributes.empty() && RecordAttributes.empty() && SeverityTexts.empty() && LogBodies.empty() &&
         !SeverityNumberProperties.has_value();
}

filter::filterconfig::MatchProperties LogMatchProperties::MatchProperties() const {
  filter::filterconfig::MatchProperties mp;
  mp.Config.MatchType = LogMatchType;
  mp.Resources = ResourceAttributes;
  mp.Attributes = RecordAttributes;
  mp.LogSeverityTexts = SeverityTexts;
  mp.LogBodies = LogBodies;
  // An empty minimum still sets the field, with Min = 0, so MatchUndefined is carried over in that
  // case too.
  if (SeverityNumberProperties) {
    mp.LogSeverityNumber = filter::filterconfig::LogSeverityNumberMatchProperties{
        .Min = static_cast<int32_t>(SeverityNumberProperties->Min.Number()),
        .MatchUndefined = SeverityNumberProperties->MatchUndefined,
    };
  }
  return mp;
}

Error Config::Unmarshal(confmap::Conf& conf) {
  // Without a configuration the defaults already in this object stay untouched.
  if (conf.IsNil()) return Error();
  confmap::Map replaced;
  // The lists are rewritten in the tree before decoding because the fields they end up in hold
  // groups, not texts. The first key that fails, in the order of kConditionKeys, ends decoding
  // with its error.
  for (std::string_view key : kConditionKeys) {
    if (!conf.IsSet(key)) continue;
    auto list = NormaliseConditions(key, conf.Get(key));
    if (!list.ok()) return list.error();
    replaced[std::string(key)] = confmap::Value(std::move(list).value());
  }
  // Only keys that were set are merged back, so an absent list stays absent and its optional stays
  // empty.
  if (!replaced.empty()) {
    if (Error err = conf.Merge(confmap::Conf::NewFromStringMap(std::move(replaced)))) return err;
  }
  return conf.Unmarshal(*this);
}

// The order of the stages decides what the user sees. A style conflict, or a parser collection
// that cannot be built, is returned alone at once. Parse failures in the groups are gathered over
// all four signals and returned before the per-context lists are looked at, so a broken group
// hides problems in those lists and in the severities.
Error Config::Validate() const {
  // Context-inferred groups beside the other styles of their signal.
  if (TraceConditions && AnySet({&Traces.ResourceConditions, &Traces.SpanConditions, &Traces.SpanEventConditions})) {
    return NewError(
        "cannot use context inferred trace conditions \"trace_conditions\" and the settings \"traces.resource\", "
        "\"traces.span\", \"traces.spanevent\" at the same time");
  }
  // Metrics and logs count their legacy include and exclude sections as a conflict here. The trace
  // check above does not, so trace_conditions may stand beside spans.include and spans.exclude.
  if (MetricConditions &&
      (AnySet({&Metrics.ResourceConditions, &Metrics.MetricConditions, &Metrics.DataPointConditions}) ||
       Metrics.Include || Metrics.Exclude)) {
    return NewError(
        "cannot use context inferred metric conditions \"metric_conditions\" and the settings \"metrics.resource\", "
        "\"metrics.metric\", \"metrics.datapoint\", \"metrics.include\", \"metrics.exclude\" at the same time");
  }
  if (LogConditions && (AnySet({&Logs.ResourceConditions, &Logs.LogConditions}) || Logs.Include || Logs.Exclude)) {
    return NewError(
        "cannot use context inferred log conditions \"log_conditions\" and the settings \"logs.resource\", "
        "\"logs.log_record\", \"logs.include\", \"logs.exclude\" at the same time");
  }
  if (ProfileConditions && AnySet({&Profiles.ResourceConditions, &Profiles.ProfileConditions})) {
    return NewError(
        "cannot use context inferred profile conditions \"profile_conditions\" and the settings "
        "\"profiles.resource\", \"profiles.profile\" at the same time");
  }
  std::vector<Error> errs;
  const auto discard = DiscardingSettings();
  if (HasGroups(TraceConditions)) {
    if (Error err = CheckGroups(TraceConditions, NewTraceParserCollection(discard), errs)) return err;
  }
  if (HasGroups(MetricConditions)) {
    if (Error err = CheckGroups(MetricConditions, NewMetricParserCollection(discard), errs)) return err;
  }
  if (HasGroups(LogConditions)) {
    if (Error err = CheckGroups(LogConditions, NewLogParserCollection(discard), errs)) return err;
  }
  if (HasGroups(ProfileConditions)) {
    if (Error err = CheckGroups(ProfileConditions, NewProfileParserCollection(discard), errs)) return err;
  }
  if (!errs.empty()) return Join(errs, "; ");

  // Per-context lists beside the legacy sections of their signal.
  if (AnySet({&Traces.ResourceConditions, &Traces.SpanConditions, &Traces.SpanEventConditions}) &&
      (Spans.Include || Spans.Exclude)) {
    return NewError(
        "cannot use \"traces.resource\", \"traces.span\", \"traces.spanevent\" and the span settings "
        "\"spans.include\", \"spans.exclude\" at the same time");
  }
  if (AnySet({&Metrics.ResourceConditions, &Metrics.MetricConditions, &Metrics.DataPointConditions}) &&
      (Metrics.Include || Metrics.Exclude)) {
    return NewError(
        "cannot use \"metrics.resource\", \"metrics.metric\", \"metrics.datapoint\" and the settings "
        "\"metrics.include\", \"metrics.exclude\" at the same time");
  }
  if (AnySet({&Logs.ResourceConditions, &Logs.LogConditions}) && (Logs.Include || Logs.Exclude)) {
    return NewError(
        "cannot use \"logs.resource\", \"logs.log_record\" and the settings \"logs.include\", \"logs.exclude\" at the "
        "same time");
  }
  namespace fk = filter::filterktl;
  // Each list is tried even after an earlier one failed, so the joined message follows this order
  // of calls: traces, metrics, logs, profiles, with the resource list first in each signal and the
  // severities last.
  CheckList(Traces.ResourceConditions, resourceFunctions, fk::NewBoolExprForResourceWithOptions, errs);
  CheckList(Traces.SpanConditions, spanFunctions, fk::NewBoolExprForSpanWithOptions, errs);
  CheckList(Traces.SpanEventConditions, spanEventFunctions, fk::NewBoolExprForSpanEventWithOptions, errs);
  CheckList(Metrics.ResourceConditions, resourceFunctions, fk::NewBoolExprForResourceWithOptions, errs);
  CheckList(Metrics.MetricConditions, metricFunctions, fk::NewBoolExprForMetricWithOptions, errs);
  CheckList(Metrics.DataPointConditions, dataPointFunctions, fk::NewBoolExprForDataPointWithOptions, errs);
  CheckList(Logs.ResourceConditions, resourceFunctions, fk::NewBoolExprForResourceWithOptions, errs);
  CheckList(Logs.LogConditions, logFunctions, fk::NewBoolExprForLogWithOptions, errs);
  CheckList(Profiles.ResourceConditions, resourceFunctions, fk::NewBoolExprForResourceWithOptions, errs);
  CheckList(Profiles.ProfileConditions, profileFunctions, fk::NewBoolExprForProfileWithOptions, errs);
  // The loop runs over pointers to the two optionals, so *side is the optional itself. Include is
  // checked before exclude, which fixes the order of their messages.
  for (const auto* side : {&Logs.Include, &Logs.Exclude}) {
    if (*side && (*side)->SeverityNumberProperties) {
      if (Error err = (*side)->SeverityNumberProperties->Min.ValidateText()) errs.push_back(err);
    }
  }
  // With nothing gathered, the joined result is the empty error, which means valid.
  return Join(errs, "; ");
}

// Takes the settings as a parameter so that Validate can pass discarding ones while the function
// tables and the top-level error mode still come from this object. The resource functions go in as
// the common parsers, next to the span and span event parsers.
Result<condition::TraceParserCollection> Config::NewTraceParserCollection(
    const component::TelemetrySettings& settings) const {
  return condition::NewTraceParserCollection(
      settings, {condition::WithSpanParser(spanFunctions), condition::WithSpanEventParser(spanEventFunctions),
                 condition::WithTraceErrorMode(ErrorMode), condition::WithTraceCommonParsers(resourceFunctions)});
}

Result<condition::MetricParserCollection> Config::NewMetricParserCollection(
    const component::TelemetrySettings& settings) const {
  return condition::NewMetricParserCollection(
      settings, {condition::WithMetricParser(metricFunctions), condition::WithDataPointParser(dataPointFunctions),
                 condition::WithMetricErrorMode(ErrorMode), condition::WithMetricCommonParsers(resourceFunctions)});
}

// Logs have a single context of their own, so one parser is registered beside the common resource
// one; profiles below follow the same pattern.
Result<condition::LogParserCollection> Config::NewLogParserCollection(
    const component::TelemetrySettings& settings) const {
  return condition::NewLogParserCollection(
      settings, {condition::WithLogParser(logFunctions), condition::WithLogErrorMode(ErrorMode),
                 condition::WithLogCommonParsers(resourceFunctions)});
}

Result<condition::ProfileParserCollection> Config::NewProfileParserCollection(
    const component::TelemetrySettings& settings) const {
  return condition::NewProfileParserCollection(
      settings, {condition::WithProfileParser(profileFunctions), condition::WithProfileErrorMode(ErrorMode),
                 condition::WithProfileCommonParsers(resourceFunctions)});
}

}  // namespace kes::filterprocessor
