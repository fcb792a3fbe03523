/*
 * Builds the parser collection of each signal and turns statement groups into the records that run
 * them. A collection starts with the resource and scope contexts, and the caller's options add the
 * signal's item contexts and the default error mode. For a group, the collection settles the
 * context and parses the statements; the context's converter then adds the where-condition and
 * error mode and makes the record. The templates take what differs between contexts from one
 * traits struct each, so a new context needs such a struct and an option that registers it.
 */
#include "collection/processor/transformprocessor/internal/common/parser_collections.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "collection/internal/filter/expr/expr.h"
#include "collection/internal/filter/filterktl/filterktl.h"
#include "collection/pkg/ktl/ktlfuncs/registry.h"
#include "collection/processor/transformprocessor/internal/common/statements.h"

namespace kes::transformprocessor::common {

namespace {

// What the collections need of each context: its transform context, name, record, parser and the
// table its where-conditions are parsed with.
template <class Context, class Record, auto NewParserFn, auto EnablePathContextNamesFn>
struct ContextTraits {
  using K = Context;
  using RecordType = Record;
  // The parser function is a template argument, so each context is tied to its own at compile
  // time, and one with the wrong signature does not compile.
  static Result<ktl::Parser<K>> NewParser(const FunctionTable<K>& functions,
                                          const component::TelemetrySettings& settings,
                                          const std::vector<ktl::Option<K>>& options) {
    return NewParserFn(functions, settings, options);
  }
  static ktl::Option<K> EnablePathContextNames() { return EnablePathContextNamesFn(); }
};

struct ResourceContext
    : ContextTraits<ktlresource::TransformContext, ResourceStatements, &ktlresource::NewParser,
                    &ktlresource::EnablePathContextNames> {
  // ParseGroup looks parsers up by the text of a ContextID, so each kName must match the name that
  // ContextID accepts for the context.
  static constexpr std::string_view kName = "resource";
  // Conditions are parsed with this table and not with the one given to the context's parser
  // option. A function added for statements alone is therefore unknown in a where-condition.
  static FunctionTable<K> ConditionFunctions() { return filter::filterktl::StandardResourceFuncs(); }
  static constexpr auto NewBoolExpr = &filter::filterktl::NewBoolExprForResourceWithOptions;
};
struct ScopeContext : ContextTraits<ktlscope::TransformContext, ScopeStatements, &ktlscope::NewParser,
                                    &ktlscope::EnablePathContextNames> {
  static constexpr std::string_view kName = "scope";
  static FunctionTable<K> ConditionFunctions() { return filter::filterktl::StandardScopeFuncs(); }
  static constexpr auto NewBoolExpr = &filter::filterktl::NewBoolExprForScopeWithOptions;
};
struct SpanContext : ContextTraits<ktlspan::TransformContext, TraceStatements, &ktlspan::NewParser,
                                   &ktlspan::EnablePathContextNames> {
  static constexpr std::string_view kName = "span";
  static FunctionTable<K> ConditionFunctions() { return filter::filterktl::StandardSpanFuncs(); }
  static constexpr auto NewBoolExpr = &filter::filterktl::NewBoolExprForSpanWithOptions;
};
// Span events and spans both serve trace collections, but each has its own transform context,
// record and condition table.
struct SpanEventContext : ContextTraits<ktlspanevent::TransformContext, SpanEventStatements,
                                        &ktlspanevent::NewParser, &ktlspanevent::EnablePathContextNames> {
  static constexpr std::string_view kName = "spanevent";
  static FunctionTable<K> ConditionFunctions() { return filter::filterktl::StandardSpanEventFuncs(); }
  static constexpr auto NewBoolExpr = &filter::filterktl::NewBoolExprForSpanEventWithOptions;
};
struct MetricContext : ContextTraits<ktlmetric::TransformContext, MetricStatements, &ktlmetric::NewParser,
                                     &ktlmetric::EnablePathContextNames> {
  static constexpr std::string_view kName = "metric";
  static FunctionTable<K> ConditionFunctions() { return filter::filterktl::StandardMetricFuncs(); }
  static constexpr auto NewBoolExpr = &filter::filterktl::NewBoolExprForMetricWithOptions;
};
struct DataPointContext : ContextTraits<ktldatapoint::TransformContext, DataPointStatements,
                                        &ktldatapoint::NewParser, &ktldatapoint::EnablePathContextNames> {
  static constexpr std::string_view kName = "datapoint";
  static FunctionTable<K> ConditionFunctions() { return filter::filterktl::StandardDataPointFuncs(); }
  static constexpr auto NewBoolExpr = &filter::filterktl::NewBoolExprForDataPointWithOptions;
};
struct ExemplarContext : ContextTraits<ktlexemplar::TransformContext, ExemplarStatements, &ktlexemplar::NewParser,
                                       &ktlexemplar::EnablePathContextNames> {
  static constexpr std::string_view kName = "exemplar";
  static FunctionTable<K> ConditionFunctions() { return filter::filterktl::StandardExemplarFuncs(); }
  static constexpr auto NewBoolExpr = &filter::filterktl::NewBoolExprForExemplarWithOptions;
};
struct LogContext
    : ContextTraits<ktllog::TransformContext, LogStatements, &ktllog::NewParser, &ktllog::EnablePathContextNames> {
  static constexpr std::string_view kName = "log";
  static FunctionTable<K> ConditionFunctions() { return filter::filterktl::StandardLogFuncs(); }
  static constexpr auto NewBoolExpr = &filter::filterktl::NewBoolExprForLogWithOptions;
};
struct ProfileContext : ContextTraits<ktlprofile::TransformContext, ProfileStatements, &ktlprofile::NewParser,
                                      &ktlprofile::EnablePathContextNames> {
  static constexpr std::string_view kName = "profile";
  static FunctionTable<K> ConditionFunctions() { return filter::filterktl::StandardProfileFuncs(); }
  static constexpr auto NewBoolExpr = &filter::filterktl::NewBoolExprForProfileWithOptions;
};

// Gives the readable name of a type for error messages, or the raw name if demangling fails.
std::string TypeNameOf(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type.name();
  // The demangler allocates its result with malloc, so it is released here, after the copy into
  // out. On failure the pointer is null, which free accepts.
  std::free(name);
  return out;
}

// The where-condition of a group: its conditions as one "or" sequence, or the always-true matcher.
template <class C>
Result<filter::expr::BoolExprPtr<typename C::K>> NewCondition(const ContextStatements& group, const ktl::ErrorMode& mode,
                                                              const component::TelemetrySettings& settings) {
  using K = typename C::K;
  // A group without conditions still gets a matcher, so its record can be built in the same way as
  // one with conditions.
  if (group.Conditions.empty()) return filter::expr::AlwaysTrue<K>();
  std::vector<ktl::Option<K>> options;
  // Prefixes are enabled in conditions only when the context is inferred. Such a group writes
  // span.name == "x", while one that names the span context writes name == "x".
  if (group.Context.empty()) options.push_back(C::EnablePathContextNames());
  return C::NewBoolExpr(group.Conditions, C::ConditionFunctions(), mode, settings, options);
}

// The statement converter of context C for collections of R: the group and its parsed statements
// into C's record.
template <class C, class R>
ktl::ParsedStatementsConverter<typename C::K, R> ConvertStatements() {
  using K = typename C::K;
  // The collection calls this once it has parsed the group's statements. It has no parsing of
  // statements left to do, only the condition to build and the parts to put together.
  return [](const ktl::ParserCollection<R>& pc, const ktl::StatementsGetter& getter,
            std::vector<ktl::Statement<K>> statements) -> Result<R> {
    // The getter interface gives access to the statements alone, so the conditions and error mode
    // have to be read from the concrete group. The pointer form of the cast yields null for
    // another type, which becomes an error and not an exception.
    const auto* group = dynamic_cast<const ContextStatements*>(&getter);
    if (group == nullptr) {
      return NewError("invalid context statements type, expected: common.ContextStatements, got: " +
                      TypeNameOf(typeid(getter)));
    }
    // The group's own mode comes first, then the collection's, then propagate. With a collection
    // set to propagate, a group marked silent runs silently, and one without a mode propagates.
    const ktl::ErrorMode mode =
        group->ErrorMode ? group->ErrorMode->mode() : pc.error_mode().value_or(ktl::ErrorMode::Propagate());
    auto condition = NewCondition<C>(*group, mode, pc.settings());
    if (!condition.ok()) return condition.error();
    // The sequence gets the same mode as the condition, so a group treats failures in both by one
    // setting.
    auto sequence =
        ktl::NewStatementSequence<K>(statements, pc.settings(), {ktl::WithStatementSequenceErrorMode(mode)});
    // The record is made const and held by a shared pointer, since several threads may run it at
    // once. Its type must derive from the signal's consumer for the conversion to R to compile.
    return R(std::make_shared<const typename C::RecordType>(std::move(sequence), std::move(*condition)));
  };
}

// Registers context C with a parser over `functions` (paths with context names) and its converter.
template <class C, class R>
ktl::ParserCollectionOption<R> WithContextParser(FunctionTable<typename C::K> functions) {
  using K = typename C::K;
  // The option owns its function table, because it runs later, when the collection is built. The
  // parser cannot be made sooner, as it needs the collection's settings.
  return [functions = std::move(functions)](ktl::ParserCollection<R>& pc) -> Error {
    // Statement paths are always parsed with context names here, even in groups that name their
    // context. ParseGroup has the missing prefixes put in for those.
    auto parser = C::NewParser(functions, pc.settings(), {C::EnablePathContextNames()});
    if (!parser.ok()) return parser.error();
    // The inner call only makes another option, so the trailing (pc) is what registers the parser.
    // Its error becomes the result of this option.
    return ktl::WithParserCollectionContext<R, K>(std::string(C::kName), std::move(*parser),
                                                  {ktl::WithStatementConverter<K, R>(ConvertStatements<C, R>())})(pc);
  };
}

// Builds the collection of any signal. Resources and scopes occur in all of them, so their parsers
// are added here and callers pass just the item contexts and error mode.
template <class R>
Result<ktl::ParserCollection<R>> NewCollection(const component::TelemetrySettings& settings,
                                               const std::vector<ktl::ParserCollectionOption<R>>& options) {
  std::vector<ktl::ParserCollectionOption<R>> all = {
      WithContextParser<ResourceContext, R>(ResourceFunctions()),
      WithContextParser<ScopeContext, R>(ScopeFunctions()),
      ktl::EnableParserCollectionModifiedPathsLogging<R>(true),
  };
  all.insert(all.end(), options.begin(), options.end());
  return ktl::NewParserCollection<R>(settings, all);
}

// Takes one of two ways, depending on whether the group names its context. A named context must be
// registered in this collection: "metric" in a trace collection gives an unknown context error.
template <class R>
Result<R> ParseGroup(const ktl::ParserCollection<R>& pc, const ContextStatements& group) {
  // Paths without a prefix are completed with the named context, so attributes["a"] in a span
  // group is parsed as span.attributes["a"].
  if (!group.Context.empty()) return pc.ParseStatementsWithContext(group.Context.String(), group, true);
  // The conditions are passed along because they count in the inference too. A statement on
  // resource.attributes with a condition on span.name makes a span group, which a look at the
  // statements alone would have taken for a resource group.
  return pc.ParseStatements(group, {ktl::WithContextInferenceConditions(group.Conditions)});
}

}  // namespace

FunctionTable<ktlresource::TransformContext> ResourceFunctions() {
  return ktl::ktlfuncs::StandardFuncs<ktlresource::TransformContext>();
}
FunctionTable<ktlscope::TransformContext> ScopeFunctions() {
  return ktl::ktlfuncs::StandardFuncs<ktlscope::TransformContext>();
}

Result<TraceParserCollection> NewTraceParserCollection(const component::TelemetrySettings& settings,
                                                       const std::vector<TraceParserCollectionOption>& options) {
  // The signal is deduced from the type of the options, so the four builders differ in their
  // signatures alone.
  return NewCollection(settings, options);
}
Result<MetricParserCollection> NewMetricParserCollection(const component::TelemetrySettings& settings,
                                                         const std::vector<MetricParserCollectionOption>& options) {
  return NewCollection(settings, options);
}
Result<LogParserCollection> NewLogParserCollection(const component::TelemetrySettings& settings,
                                                   const std::vector<LogParserCollectionOption>& options) {
  return NewCollection(settings, options);
}
Result<ProfileParserCollection> NewProfileParserCollection(const component::TelemetrySettings& settings,
                                                           const std::vector<ProfileParserCollectionOption>& options) {
  return NewCollection(settings, options);
}

// The consumer type named here fixes which collection takes the option: a span parser cannot be
// given to a metric collection, because the types do not match.
TraceParserCollectionOption WithSpanParser(FunctionTable<ktlspan::TransformContext> functions) {
  return WithContextParser<SpanContext, TracesConsumerPtr>(std::move(functions));
}
TraceParserCollectionOption WithSpanEventParser(FunctionTable<ktlspanevent::TransformContext> functions) {
  return WithContextParser<SpanEventContext, TracesConsumerPtr>(std::move(functions));
}
// Sets the mode for groups that have none of their own. Without this option they fall back to
// propagate.
TraceParserCollectionOption WithTraceErrorMode(ktl::ErrorMode mode) {
  return ktl::WithParserCollectionErrorMode<TracesConsumerPtr>(std::move(mode));
}
MetricParserCollectionOption WithMetricParser(FunctionTable<ktlmetric::TransformContext> functions) {
  return WithContextParser<MetricContext, MetricsConsumerPtr>(std::move(functions));
}
MetricParserCollectionOption WithDataPointParser(FunctionTable<ktldatapoint::TransformContext> functions) {
  return WithContextParser<DataPointContext, MetricsConsumerPtr>(std::move(functions));
}
// Exemplars have their own context but run on metric batches, so their records are metrics
// consumers like those of metrics and data points.
MetricParserCollectionOption WithExemplarParser(FunctionTable<ktlexemplar::TransformContext> functions) {
  return WithContextParser<ExemplarContext, MetricsConsumerPtr>(std::move(functions));
}
MetricParserCollectionOption WithMetricErrorMode(ktl::ErrorMode mode) {
  return ktl::WithParserCollectionErrorMode<MetricsConsumerPtr>(std::move(mode));
}
LogParserCollectionOption WithLogParser(FunctionTable<ktllog::TransformContext> functions) {
  return WithContextParser<LogContext, LogsConsumerPtr>(std::move(functions));
}
LogParserCollectionOption WithLogErrorMode(ktl::ErrorMode mode) {
  return ktl::WithParserCollectionErrorMode<LogsConsumerPtr>(std::move(mode));
}
ProfileParserCollectionOption WithProfileParser(FunctionTable<ktlprofile::TransformContext> functions) {
  return WithContextParser<ProfileContext, ProfilesConsumerPtr>(std::move(functions));
}
ProfileParserCollectionOption WithProfileErrorMode(ktl::ErrorMode mode) {
  return ktl::WithParserCollectionErrorMode<ProfilesConsumerPtr>(std::move(mode));
}

// The overloads let callers use one name for all signals, with the collection's type choosing the
// kind of record returned.
Result<TracesConsumerPtr> ParseContextStatements(const TraceParserCollection& pc, const ContextStatements& group) {
  return ParseGroup(pc, group);
}
Result<MetricsConsumerPtr> ParseContextStatements(const MetricParserCollection& pc, const ContextStatements& group) {
  return ParseGroup(pc, group);
}
Result<LogsConsumerPtr> ParseContextStatements(const LogParserCollection& pc, const ContextStatements& group) {
  return ParseGroup(pc, group);
}
Result<ProfilesConsumerPtr> ParseContextStatements(const ProfileParserCollection& pc,
                                                   const ContextStatements& group) {
  return ParseGroup(pc, group);
}

}  // namespace kes::transformprocessor::common
