/*
 * Turns lists of KTL condition texts into boolean expressions that filters evaluate per telemetry
 * item, and supplies the function tables those texts may use. Control runs one way: a
 * macro-generated constructor passes its context's parser factory to one of two templates, which
 * parse the texts and wrap the result in a condition sequence. One template parses directly; the
 * other goes through a parser collection so that bare paths can be given a context prefix. The
 * metric functions at the end come into play when a parsed condition calls them, and they share
 * one walk over the data points. Nothing here keeps state between calls.
 */
#include "collection/internal/filter/filterktl/filterktl.h"

#include <string_view>
#include <utility>

#include "collection/internal/pdatautil/metric_points.h"
#include "collection/pkg/ktl/ktlfuncs/identifiers.h"
#include "collection/pkg/ktl/ktlfuncs/registry.h"
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"
#include "collection/pkg/ktl/parsercollection/parser_collection.h"

namespace kes::filter::filterktl {

namespace dyn = ktl::dyn;

namespace {

// A plain function pointer, so a context's NewParser has to match this signature exactly and
// cannot carry captured state.
template <class K>
using NewParserFunc = Result<ktl::Parser<K>> (*)(const FunctionTable<K>&, const component::TelemetrySettings&,
                                                 const std::vector<ktl::Option<K>>&);

// Both construction paths end here, so the error mode takes effect in the same way whether or not
// paths were prefixed.
template <class K>
expr::BoolExprPtr<K> NewSequence(const std::vector<ktl::Condition<K>>& conditions, const ktl::ErrorMode& error_mode,
                                 const component::TelemetrySettings& settings) {
  return expr::FromConditionSequence<K>(
      ktl::NewConditionSequence<K>(conditions, settings, {ktl::WithConditionSequenceErrorMode(error_mode)}));
}

// Works in two stages, building the parser and then parsing, and hands back the first stage's
// error unchanged. No sequence is built unless both succeed, so a caller never receives an
// expression that covers only part of its conditions.
template <class K>
Result<expr::BoolExprPtr<K>> NewBoolExpr(NewParserFunc<K> new_parser, const std::vector<std::string>& conditions,
                                         const FunctionTable<K>& functions, const ktl::ErrorMode& error_mode,
                                         const component::TelemetrySettings& settings,
                                         const std::vector<ktl::Option<K>>& options) {
  auto parser = new_parser(functions, settings, options);
  if (!parser.ok()) return parser.error();
  auto parsed = parser->ParseConditions(conditions);
  if (!parsed.ok()) return parsed.error();
  return NewSequence<K>(*parsed, error_mode, settings);
}

// The parser accepts the context names as path prefixes; a parser collection with this one context
// puts the context name in front of every other path and logs what it rewrote.
template <class K>
Result<expr::BoolExprPtr<K>> NewBoolExprWithPathContextNames(NewParserFunc<K> new_parser,
                                                             ktl::Option<K> enable_path_context_names,
                                                             std::string context_name,
                                                             const std::vector<std::string>& conditions,
                                                             const FunctionTable<K>& functions,
                                                             const ktl::ErrorMode& error_mode,
                                                             const component::TelemetrySettings& settings) {
  using R = expr::BoolExprPtr<K>;
  // The path-name option is the only one passed, which is why the constructors of this form take
  // no options from the caller.
  auto parser = new_parser(functions, settings, {std::move(enable_path_context_names)});
  if (!parser.ok()) return parser.error();
  // The collection deals in the result type R and not in conditions of K, so this converter
  // bridges the two once parsing is done. It captures the error mode and settings by value, so the
  // stored callable does not depend on the lifetime of the references passed in.
  ktl::ParsedConditionsConverter<K, R> converter =
      [error_mode, settings](const ktl::ParserCollection<R>&, const ktl::ConditionsGetter&,
                             std::vector<ktl::Condition<K>> parsed) -> Result<R> {
    return NewSequence<K>(parsed, error_mode, settings);
  };
  // The parser is moved into the collection and must not be used afterwards. The context name is
  // passed without a move because the parse call below needs it again, and both uses must give the
  // same name for the collection to find its context.
  auto collection = ktl::NewParserCollection<R>(
      settings, {ktl::EnableParserCollectionModifiedPathsLogging<R>(true),
                 ktl::WithParserCollectionContext<R, K>(context_name, std::move(*parser),
                                                        {ktl::WithConditionConverter<K, R>(std::move(converter))})});
  if (!collection.ok()) return collection.error();
  // With the context name "span", for example, a condition on the path name is parsed as one on
  // span.name.
  return collection->ParseConditionsWithContext(context_name, ktl::NewConditionsGetter(conditions), true);
}

// Choose the data points by the metric's kind and hand the first one that carries key to decide;
// no such point: false.
template <class Decide>
Result<dyn::Value> FirstPointWithKey(const pmetric::Metric& metric, std::string_view key, Decide decide) {
  // A generic lambda, because the point list has a different type for each kind of metric.
  auto walk = [&](const auto& points) -> Result<dyn::Value> {
    for (int64_t i = 0; i < points.Len(); ++i) {
      auto [value, found] = points.At(i).Attributes().Get(key);
      // Returns on the first point that has the key even if decide says false. With points {a:
      // "x"}, {b: "1"}, {b: "2"} and a test for b being "2", the second point settles the answer
      // as false and the third is never read.
      if (found) return dyn::Value::Bool(decide(value));
    }
    // Also reached when the metric has a kind but its point list is empty, so that case is false
    // and not an error.
    return dyn::Value::Bool(false);
  };
  // The second argument is the result for a metric without data; walk declares the same return
  // type so that both outcomes fit.
  return collection::pdatautil::VisitDataPoints(metric, Result<dyn::Value>(NewError("unknown metric type")), walk);
}

// Recovers the typed record from the untyped context. This relies on the context really being a
// metric's, which holds because both callers sit in factories typed for MetricContext.
pmetric::Metric MetricOf(dyn::TCtx t) { return ktl::Record<MetricContext>(t).GetMetric(); }

template <class K>
FunctionTable<K> Converters() {
  return ktl::ktlfuncs::StandardConverters<K>();
}

// Files a factory under its own name, so the table key and the name used in conditions cannot
// drift apart. An entry already stored under that name is replaced.
template <class K>
void Add(FunctionTable<K>& table, ktl::Factory<K> f) {
  // Taken before f is moved from in the next statement.
  std::string name = f.Name();
  table.insert_or_assign(std::move(name), std::move(f));
}

}  // namespace

// ---- Constructors ----

#define KES_FILTERKTL_PLAIN(Name, K, ns)                                                                             \
  Result<expr::BoolExprPtr<K>> NewBoolExprFor##Name(const std::vector<std::string>& conditions,                    \
                                                    const FunctionTable<K>& functions,                             \
                                                    const ktl::ErrorMode& error_mode,                              \
                                                    const component::TelemetrySettings& settings) {                \
    return NewBoolExpr<K>(&ns::NewParser, conditions, functions, error_mode, settings, {});                        \
  }
#define KES_FILTERKTL_WITH_OPTIONS(Name, K, ns)                                                                      \
  Result<expr::BoolExprPtr<K>> NewBoolExprFor##Name##WithOptions(                                                   \
      const std::vector<std::string>& conditions, const FunctionTable<K>& functions,                               \
      const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings,                              \
      const std::vector<ktl::Option<K>>& options) {                                                                \
    return NewBoolExpr<K>(&ns::NewParser, conditions, functions, error_mode, settings, options);                   \
  }
// Context is the text used both to register the parser and to select it, so it has to be a prefix
// that the parser of ns accepts.
#define KES_FILTERKTL_WITH_PATH_CONTEXT_NAMES(Name, K, ns, context)                                                  \
  Result<expr::BoolExprPtr<K>> NewBoolExprFor##Name##WithPathContextNames(                                          \
      const std::vector<std::string>& conditions, const FunctionTable<K>& functions,                               \
      const ktl::ErrorMode& error_mode, const component::TelemetrySettings& settings) {                            \
    return NewBoolExprWithPathContextNames<K>(&ns::NewParser, ns::EnablePathContextNames(), context, conditions,   \
                                              functions, error_mode, settings);                                    \
  }

// Each line defines one constructor by pasting Name into the function name, so this one yields
// NewBoolExprForSpan. The lines must stay in step with the header's declarations: Exemplar and
// Scope have only the options form, and Resource has no path-context form.
KES_FILTERKTL_PLAIN(Span, SpanContext, ktlspan)
KES_FILTERKTL_WITH_OPTIONS(Span, SpanContext, ktlspan)
KES_FILTERKTL_WITH_PATH_CONTEXT_NAMES(Span, SpanContext, ktlspan, "span")

KES_FILTERKTL_PLAIN(SpanEvent, SpanEventContext, ktlspanevent)
KES_FILTERKTL_WITH_OPTIONS(SpanEvent, SpanEventContext, ktlspanevent)
KES_FILTERKTL_WITH_PATH_CONTEXT_NAMES(SpanEvent, SpanEventContext, ktlspanevent, "spanevent")

KES_FILTERKTL_PLAIN(Metric, MetricContext, ktlmetric)
KES_FILTERKTL_WITH_OPTIONS(Metric, MetricContext, ktlmetric)
KES_FILTERKTL_WITH_PATH_CONTEXT_NAMES(Metric, MetricContext, ktlmetric, "metric")

KES_FILTERKTL_PLAIN(DataPoint, DataPointContext, ktldatapoint)
KES_FILTERKTL_WITH_OPTIONS(DataPoint, DataPointContext, ktldatapoint)
KES_FILTERKTL_WITH_PATH_CONTEXT_NAMES(DataPoint, DataPointContext, ktldatapoint, "datapoint")

KES_FILTERKTL_WITH_OPTIONS(Exemplar, ExemplarContext, ktlexemplar)

KES_FILTERKTL_PLAIN(Log, LogContext, ktllog)
KES_FILTERKTL_WITH_OPTIONS(Log, LogContext, ktllog)
KES_FILTERKTL_WITH_PATH_CONTEXT_NAMES(Log, LogContext, ktllog, "log")

KES_FILTERKTL_PLAIN(Profile, ProfileContext, ktlprofile)
KES_FILTERKTL_WITH_OPTIONS(Profile, ProfileContext, ktlprofile)
KES_FILTERKTL_WITH_PATH_CONTEXT_NAMES(Profile, ProfileContext, ktlprofile, "profile")

KES_FILTERKTL_PLAIN(Resource, ResourceContext, ktlresource)
KES_FILTERKTL_WITH_OPTIONS(Resource, ResourceContext, ktlresource)

KES_FILTERKTL_WITH_OPTIONS(Scope, ScopeContext, ktlscope)

#undef KES_FILTERKTL_PLAIN
#undef KES_FILTERKTL_WITH_OPTIONS
#undef KES_FILTERKTL_WITH_PATH_CONTEXT_NAMES

// ---- Function tables ----

FunctionTable<SpanContext> StandardSpanFuncs() {
  auto t = Converters<SpanContext>();
  // Added after the converters, so this factory wins if the names ever coincide.
  Add(t, ktl::ktlfuncs::NewIsRootSpanFactory<SpanContext>());
  return t;
}

FunctionTable<MetricContext> StandardMetricFuncs() {
  auto t = Converters<MetricContext>();
  Add(t, NewHasAttrOnDatapointFactory());
  Add(t, NewHasAttrKeyOnDatapointFactory());
  return t;
}

FunctionTable<SpanEventContext> StandardSpanEventFuncs() { return Converters<SpanEventContext>(); }
FunctionTable<DataPointContext> StandardDataPointFuncs() { return Converters<DataPointContext>(); }
FunctionTable<ExemplarContext> StandardExemplarFuncs() { return Converters<ExemplarContext>(); }
FunctionTable<LogContext> StandardLogFuncs() { return Converters<LogContext>(); }
FunctionTable<ProfileContext> StandardProfileFuncs() { return Converters<ProfileContext>(); }
FunctionTable<ResourceContext> StandardResourceFuncs() { return Converters<ResourceContext>(); }
FunctionTable<ScopeContext> StandardScopeFuncs() { return Converters<ScopeContext>(); }

// ---- Metric functions ----

ktl::Factory<MetricContext> NewHasAttrOnDatapointFactory() {
  // The outer lambda builds the function from its arguments, and the inner one runs at each
  // evaluation. The indexes given to args.Get follow the order of the parameter list, 0 for Key
  // and 1 for ExpectedVal, so reordering one means reordering the other.
  return ktl::FactoryOf<MetricContext>(ktl::ktlfuncs::NewStandardFactory(
      "HasAttrOnDatapoint", {{"Key", dyn::ParamKind::kString}, {"ExpectedVal", dyn::ParamKind::kString}},
      "hasAttributeOnDatapointFactory args must be of type *hasAttributeOnDatapointArguments",
      [](const dyn::FunctionContext&, const dyn::Arguments& args) -> Result<dyn::ExprFunc> {
        // The function owns copies of the arguments.
        return dyn::ExprFunc([key = args.Get<std::string>(0), expected = args.Get<std::string>(1)](
                                 const Context&, dyn::TCtx t) -> Result<dyn::Value> {
          // The comparison can refer to expected by reference because the walk calls it before
          // returning. It compares text only: an integer attribute 200 does not match an expected
          // "200".
          return FirstPointWithKey(MetricOf(t), key,
                                   [&](const pcommon::Value& v) { return v.Str() == expected; });
        });
      }));
}

// Shares the walk with HasAttrOnDatapoint but accepts whatever value it finds, so an integer
// attribute 200 counts here. Since the first point with the key always answers true, the result is
// simply whether such a point exists.
ktl::Factory<MetricContext> NewHasAttrKeyOnDatapointFactory() {
  return ktl::FactoryOf<MetricContext>(ktl::ktlfuncs::NewStandardFactory(
      "HasAttrKeyOnDatapoint", {{"Key", dyn::ParamKind::kString}},
      "hasAttributeKeyOnDatapointFactory args must be of type *hasAttributeKeyOnDatapointArguments",
      [](const dyn::FunctionContext&, const dyn::Arguments& args) -> Result<dyn::ExprFunc> {
        return dyn::ExprFunc([key = args.Get<std::string>(0)](const Context&, dyn::TCtx t) -> Result<dyn::Value> {
          return FirstPointWithKey(MetricOf(t), key, [](const pcommon::Value&) { return true; });
        });
      }));
}

}  // namespace kes::filter::filterktl
