/*
 * Turns a group of filter conditions into a consumer record with one boolean expression per
 * context of the signal. The parser options register a parser per context, each tied to a list
 * index. ParseContextConditions has the collection parse the conditions, the converters put the
 * results in the list of their context, and SequenceOf makes an expression of each non-empty list,
 * using the settings and error mode carried beside the lists. The index links it all: the tuple of
 * ParsedConditions, the index in the option and the argument order of the consumer must agree.
 */
#include "collection/processor/filterprocessor/internal/condition/condition.h"

#include <algorithm>
#include <cctype>

namespace kes::filterprocessor::condition {

namespace filterktl = filter::filterktl;

// Matches the whole name after lower-casing, so "SpanEvent" is accepted as "spanevent" but
// "span_event" is refused. id_ is written only after the match, so a failed call leaves the
// earlier value in place.
Error ContextID::UnmarshalText(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: std::tolower has undefined behaviour for negative values,
  // which a plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::string_view kNames[] = {"resource", "scope", "span",      "spanevent",
                                                "metric",   "datapoint", "log", "profile"};
  if (std::find(std::begin(kNames), std::end(kNames), lower) == std::end(kNames)) {
    return NewError("unknown context " + lower);
  }
  id_ = std::move(lower);
  return Error();
}

namespace internal {
namespace {

template <class Parsed>
using Collection = ktl::ParserCollection<Parsed>;

template <class K>
using NewParserFunc = Result<ktl::Parser<K>> (*)(const FunctionTable<K>&, const component::TelemetrySettings&,
                                                 const std::vector<ktl::Option<K>>&);
template <class K>
using EnablePathContextNamesFunc = ktl::Option<K> (*)();

// The group a converter was handed: the entry given to the collection, or one of its
// one-condition entries.
ContextConditions ToContextConditions(const ktl::ConditionsGetter& getter) {
  // The cast recovers the group's own ErrorMode, which the ConditionsGetter interface does not
  // expose. Any other getter yields a group with conditions only, so ChooseErrorMode falls through
  // to the collection's mode.
  if (const auto* cc = dynamic_cast<const ContextConditions*>(&getter)) return *cc;
  ContextConditions out;
  out.Conditions = getter.GetConditions();
  return out;
}

// The group's own error mode, else the collection's.
template <class Parsed>
ktl::ErrorMode ChooseErrorMode(const ContextConditions& cc, const Collection<Parsed>& c) {
  if (cc.ErrorMode.has_value()) return *cc.ErrorMode;
  if (c.error_mode().has_value()) return *c.error_mode();
  return ktl::ErrorMode();
}

// A set with only list I (the context K) set to the parsed conditions.
template <class Parsed, size_t I, class K>
ktl::ParsedConditionsConverter<K, Parsed> ConverterFor() {
  return [](const Collection<Parsed>& c, const ktl::ConditionsGetter& getter,
            std::vector<ktl::Condition<K>> parsed) -> Result<Parsed> {
    Parsed out;
    // The other lists stay empty, and SequenceOf later gives those contexts no expression. The
    // index is a template argument, so the lambda captures nothing.
    std::get<I>(out.lists) = std::move(parsed);
    out.telemetry_settings = c.settings();
    out.error_mode = ChooseErrorMode(ToContextConditions(getter), c);
    return out;
  };
}

template <class Parsed, size_t I, class K>
Error Register(Collection<Parsed>& c, const std::string& name, ktl::Parser<K> parser) {
  // WithParserCollectionContext only makes an option; the trailing call applies it to c at once,
  // and its error becomes the result.
  return ktl::WithParserCollectionContext<Parsed, K>(name, std::move(parser),
                                                     {ktl::WithConditionConverter<K, Parsed>(ConverterFor<Parsed, I, K>())})(c);
}

// Registers `name` with a parser of K over the functions, built with the collection's settings and
// path context names on; its conditions go to list I.
template <class Parsed, size_t I, class K>
ktl::ParserCollectionOption<Parsed> WithContextParser(std::string name, NewParserFunc<K> new_parser,
                                                      EnablePathContextNamesFunc<K> enable,
                                                      FunctionTable<K> functions) {
  return [name = std::move(name), new_parser, enable, functions = std::move(functions)](Collection<Parsed>& c) {
    // The parser is built when the option is applied, not when it is made, because the settings
    // come from the collection. The lambda therefore owns its function table until then.
    auto parser = new_parser(functions, c.settings(), {enable()});
    if (!parser.ok()) return parser.error();
    return Register<Parsed, I, K>(c, name, std::move(*parser));
  };
}

// "resource" over the given table and "scope" over the standard scope functions; resource and
// scope are lists 0 and 1 of every signal's set.
template <class Parsed>
ktl::ParserCollectionOption<Parsed> WithCommonParsers(FunctionTable<ResourceContext> functions) {
  return [functions = std::move(functions)](Collection<Parsed>& c) -> Error {
    auto resource_parser = ktlresource::NewParser(functions, c.settings(), {ktlresource::EnablePathContextNames()});
    if (!resource_parser.ok()) return resource_parser.error();
    auto scope_parser =
        ktlscope::NewParser(filterktl::StandardScopeFuncs(), c.settings(), {ktlscope::EnablePathContextNames()});
    if (!scope_parser.ok()) return scope_parser.error();
    // Both parsers exist before either is registered, so a failure to build the scope parser
    // leaves the collection without a half-added pair.
    if (Error err = Register<Parsed, 0, ResourceContext>(c, "resource", std::move(*resource_parser))) return err;
    return Register<Parsed, 1, ScopeContext>(c, "scope", std::move(*scope_parser));
  };
}

template <class Parsed>
Result<Collection<Parsed>> NewCollection(const component::TelemetrySettings& settings,
                                         const std::vector<ktl::ParserCollectionOption<Parsed>>& options) {
  std::vector<ktl::ParserCollectionOption<Parsed>> all;
  all.reserve(options.size() + 1);
  // Placed ahead of the caller's options, so those are applied after it.
  all.push_back(ktl::EnableParserCollectionModifiedPathsLogging<Parsed>(true));
  all.insert(all.end(), options.begin(), options.end());
  return ktl::NewParserCollection<Parsed>(settings, all);
}

// The sequence of list I, or no expression for an empty list.
template <size_t I, class... K>
auto SequenceOf(const ParsedConditions<K...>& set) {
  using KI = std::tuple_element_t<I, std::tuple<K...>>;
  const auto& list = std::get<I>(set.lists);
  // A trace group with span conditions alone has lists 0, 1 and 3 empty, so its record carries an
  // expression for spans and none for resources, scopes or span events.
  if (list.empty()) return filter::expr::BoolExprPtr<KI>();
  return filter::expr::FromConditionSequence<KI>(ktl::NewConditionSequence<KI>(
      list, set.telemetry_settings, {ktl::WithConditionSequenceErrorMode(set.error_mode)}));
}

template <class... K>
void AppendLists(ParsedConditions<K...>& to, ParsedConditions<K...>&& from) {
  // The two nested apply calls unpack both tuples, and the fold appends each source list to the
  // target list at the same index. With sizes 1,0,2,0 and 0,0,1,0 the result is 1,0,3,0. Appending
  // at the end keeps the configured order within a context. Only the lists are taken over; the
  // settings and error mode of `from` are ignored.
  std::apply(
      [&](auto&... dst) {
        std::apply(
            [&](auto&... src) {
              (dst.insert(dst.end(), std::make_move_iterator(src.begin()), std::make_move_iterator(src.end())), ...);
            },
            from.lists);
      },
      to.lists);
}

// These overloads let the ParseContextConditions template pick the signal's factory from the type
// of its parsed set.
TracesConsumer NewConsumerOf(const ParsedTraceConditions& s) { return NewTracesConsumer(s); }
MetricsConsumer NewConsumerOf(const ParsedMetricConditions& s) { return NewMetricsConsumer(s); }
LogsConsumer NewConsumerOf(const ParsedLogConditions& s) { return NewLogsConsumer(s); }
ProfilesConsumer NewConsumerOf(const ParsedProfileConditions& s) { return NewProfilesConsumer(s); }

}  // namespace

// The indexes run in the order of the record's contexts, outer to inner: resource, scope, span,
// span event.
TracesConsumer NewTracesConsumer(const ParsedTraceConditions& set) {
  return TracesConsumer(SequenceOf<0>(set), SequenceOf<1>(set), SequenceOf<2>(set), SequenceOf<3>(set));
}
MetricsConsumer NewMetricsConsumer(const ParsedMetricConditions& set) {
  return MetricsConsumer(SequenceOf<0>(set), SequenceOf<1>(set), SequenceOf<2>(set), SequenceOf<3>(set));
}
// Logs have no context below the record, so there are three lists instead of four.
LogsConsumer NewLogsConsumer(const ParsedLogConditions& set) {
  return LogsConsumer(SequenceOf<0>(set), SequenceOf<1>(set), SequenceOf<2>(set));
}
ProfilesConsumer NewProfilesConsumer(const ParsedProfileConditions& set) {
  return ProfilesConsumer(SequenceOf<0>(set), SequenceOf<1>(set), SequenceOf<2>(set));
}

}  // namespace internal

template <class Parsed, class Consumer>
Result<Consumer> SignalParserCollection<Parsed, Consumer>::ParseContextConditions(
    const ContextConditions& conditions) const {
  Parsed set;
  if (!conditions.Context.empty()) {
    // The group itself is passed as the getter, so the converter can read its error mode; the
    // returned set already has its settings and mode and needs no completion.
    auto parsed = collection_.ParseConditionsWithContext(conditions.Context.String(), conditions, true);
    if (!parsed.ok()) return parsed.error();
    set = std::move(*parsed);
  } else {
    // Each condition is placed in the context inferred from it alone, its text unchanged.
    for (const auto& text : conditions.Conditions) {
      // This one-condition entry carries no error mode, so the set parsed from it gets the
      // collection's; the group's mode is applied after the loop. One resource condition followed
      // by two span conditions ends as list sizes 1,0,2,0. The first failure returns at once and
      // discards what was gathered.
      ContextConditions one;
      one.Conditions = {text};
      auto parsed = collection_.ParseConditions(one);
      if (!parsed.ok()) return parsed.error();
      internal::AppendLists(set, std::move(*parsed));
    }
    // AppendLists does not carry these two over, so they are set here, which also covers a group
    // whose condition list is empty.
    set.telemetry_settings = collection_.settings();
    set.error_mode = internal::ChooseErrorMode(conditions, collection_);
  }
  return internal::NewConsumerOf(set);
}

// The body of ParseContextConditions is visible only in this source file, and the header declares
// these instantiations extern. A further signal needs a line in both places, or its users fail to
// link.
template class SignalParserCollection<internal::ParsedTraceConditions, TracesConsumer>;
template class SignalParserCollection<internal::ParsedMetricConditions, MetricsConsumer>;
template class SignalParserCollection<internal::ParsedLogConditions, LogsConsumer>;
template class SignalParserCollection<internal::ParsedProfileConditions, ProfilesConsumer>;

// ---- Collections ----

Result<TraceParserCollection> NewTraceParserCollection(const component::TelemetrySettings& settings,
                                                       const std::vector<TraceParserCollectionOption>& options) {
  // The set type is deduced from the option type, so the four factories share one helper and
  // differ only in the collection they wrap.
  auto c = internal::NewCollection(settings, options);
  if (!c.ok()) return c.error();
  return TraceParserCollection(std::move(*c));
}
Result<MetricParserCollection> NewMetricParserCollection(const component::TelemetrySettings& settings,
                                                         const std::vector<MetricParserCollectionOption>& options) {
  auto c = internal::NewCollection(settings, options);
  if (!c.ok()) return c.error();
  return MetricParserCollection(std::move(*c));
}
Result<LogParserCollection> NewLogParserCollection(const component::TelemetrySettings& settings,
                                                   const std::vector<LogParserCollectionOption>& options) {
  auto c = internal::NewCollection(settings, options);
  if (!c.ok()) return c.error();
  return LogParserCollection(std::move(*c));
}
Result<ProfileParserCollection> NewProfileParserCollection(const component::TelemetrySettings& settings,
                                                           const std::vector<ProfileParserCollectionOption>& options) {
  auto c = internal::NewCollection(settings, options);
  if (!c.ok()) return c.error();
  return ProfileParserCollection(std::move(*c));
}

// ---- Options ----

using internal::ParsedLogConditions;
using internal::ParsedMetricConditions;
using internal::ParsedProfileConditions;
using internal::ParsedTraceConditions;

// The 2 is the position of SpanContext in ParsedTraceConditions. The name must be spelled as
// ContextID keeps it, in lower case, since a group's context is looked up by that string.
TraceParserCollectionOption WithSpanParser(FunctionTable<SpanContext> functions) {
  return internal::WithContextParser<ParsedTraceConditions, 2, SpanContext>(
      "span", &ktlspan::NewParser, &ktlspan::EnablePathContextNames, std::move(functions));
}
TraceParserCollectionOption WithSpanEventParser(FunctionTable<SpanEventContext> functions) {
  return internal::WithContextParser<ParsedTraceConditions, 3, SpanEventContext>(
      "spanevent", &ktlspanevent::NewParser, &ktlspanevent::EnablePathContextNames, std::move(functions));
}
// One option registers two contexts, filling lists 0 and 1; the table applies to "resource" alone.
TraceParserCollectionOption WithTraceCommonParsers(FunctionTable<ResourceContext> functions) {
  return internal::WithCommonParsers<ParsedTraceConditions>(std::move(functions));
}
// Sets the fallback that ChooseErrorMode reads when a group is parsed; a group with its own error
// mode is not affected.
TraceParserCollectionOption WithTraceErrorMode(ktl::ErrorMode error_mode) {
  return ktl::WithParserCollectionErrorMode<ParsedTraceConditions>(std::move(error_mode));
}

MetricParserCollectionOption WithMetricParser(FunctionTable<MetricContext> functions) {
  return internal::WithContextParser<ParsedMetricConditions, 2, MetricContext>(
      "metric", &ktlmetric::NewParser, &ktlmetric::EnablePathContextNames, std::move(functions));
}
// Data points take list 3, after the metrics in list 2, matching the order in which
// NewMetricsConsumer passes its expressions.
MetricParserCollectionOption WithDataPointParser(FunctionTable<DataPointContext> functions) {
  return internal::WithContextParser<ParsedMetricConditions, 3, DataPointContext>(
      "datapoint", &ktldatapoint::NewParser, &ktldatapoint::EnablePathContextNames, std::move(functions));
}
MetricParserCollectionOption WithMetricCommonParsers(FunctionTable<ResourceContext> functions) {
  return internal::WithCommonParsers<ParsedMetricConditions>(std::move(functions));
}
MetricParserCollectionOption WithMetricErrorMode(ktl::ErrorMode error_mode) {
  return ktl::WithParserCollectionErrorMode<ParsedMetricConditions>(std::move(error_mode));
}

LogParserCollectionOption WithLogParser(FunctionTable<LogContext> functions) {
  return internal::WithContextParser<ParsedLogConditions, 2, LogContext>(
      "log", &ktllog::NewParser, &ktllog::EnablePathContextNames, std::move(functions));
}
LogParserCollectionOption WithLogCommonParsers(FunctionTable<ResourceContext> functions) {
  return internal::WithCommonParsers<ParsedLogConditions>(std::move(functions));
}
LogParserCollectionOption WithLogErrorMode(ktl::ErrorMode error_mode) {
  return ktl::WithParserCollectionErrorMode<ParsedLogConditions>(std::move(error_mode));
}

// Profiles are the innermost context of their signal, so samples have no parser or list of their
// own here.
ProfileParserCollectionOption WithProfileParser(FunctionTable<ProfileContext> functions) {
  return internal::WithContextParser<ParsedProfileConditions, 2, ProfileContext>(
      "profile", &ktlprofile::NewParser, &ktlprofile::EnablePathContextNames, std::move(functions));
}
ProfileParserCollectionOption WithProfileCommonParsers(FunctionTable<ResourceContext> functions) {
  return internal::WithCommonParsers<ParsedProfileConditions>(std::move(functions));
}
ProfileParserCollectionOption WithProfileErrorMode(ktl::ErrorMode error_mode) {
  return ktl::WithParserCollectionErrorMode<ParsedProfileConditions>(std::move(error_mode));
}

}  // namespace kes::filterprocessor::condition
