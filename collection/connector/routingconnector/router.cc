/*
 * Turns a routing table row into a parsed statement, or into a request condition, together with
 * the context it runs in. RouteParser::New builds one parser per context, gives each its function
 * map and joins them in a single parser collection, which Parse then uses for every row outside
 * the request context. Such rows must have gone through NormalizeConditions first, because Parse
 * reads their Statement and not their Condition. The variant alternative that comes back records
 * the chosen context, and the name and text of the route are read from it.
 */
#include "collection/connector/routingconnector/router.h"

#include "collection/pkg/ktl/ktlfuncs/identifiers.h"
#include "collection/pkg/ktl/ktlfuncs/map_key_editors.h"
#include "collection/pkg/ktl/ktlfuncs/registry.h"
#include "collection/pkg/ktl/parsercollection/parser_collection.h"
#include "core/log/field.h"

namespace kes::routingconnector {

namespace {

// route(): true; the function of a statement whose where clause alone decides the match.
ktl::dyn::FactoryPtr NewRouteFactory() {
  // The null second argument goes with a function that takes no arguments. The returned function
  // ignores its context, so the outcome of a route() statement rests on the where clause.
  return ktl::dyn::NewFactory("route", nullptr, [](const ktl::dyn::FunctionContext&, const ktl::dyn::Arguments*) {
    return Result<ktl::dyn::ExprFunc>(ktl::dyn::ExprFunc(
        [](const Context&, ktl::dyn::TCtx) -> Result<ktl::Value> { return ktl::Value::Bool(true); }));
  });
}

using Collection = ktl::ParserCollection<ParsedStatement>;

// The one statement of a row, or "expected exactly one statement: got N".
template <class K>
ktl::ParserCollectionContextOption<K, ParsedStatement> SingleStatement() {
  // The collection calls this converter with the statements parsed for one context. It wraps the
  // single one in ParsedStatement, the type common to all six contexts, and the wrapped type then
  // tells which context it was.
  return ktl::WithStatementConverter<K, ParsedStatement>(
      [](const Collection&, const ktl::StatementsGetter&,
         std::vector<ktl::Statement<K>> statements) -> Result<ParsedStatement> {
        if (statements.size() != 1) {
          return NewError("expected exactly one statement: got " + std::to_string(statements.size()));
        }
        return ParsedStatement(std::move(statements.front()));
      });
}

// Builds the parser of one context and packs it with its name and converter into an option for the
// collection. Path context names are switched on so that prefixed paths such as span.name can be
// used. A parser failure is returned as an error for New to report.
template <class K, class NewParser, class Option>
Result<ktl::ParserCollectionOption<ParsedStatement>> Registration(const std::string& name, NewParser new_parser,
                                                                  Option enable_names,
                                                                  std::map<std::string, ktl::Factory<K>> functions,
                                                                  const component::TelemetrySettings& settings) {
  auto parser = new_parser(functions, settings, {enable_names()});
  if (!parser.ok()) return parser.error();
  return ktl::WithParserCollectionContext<ParsedStatement, K>(name, std::move(*parser), {SingleStatement<K>()});
}

// The context name of a parsed statement; empty for none.
std::string ContextOf(const ParsedStatement& s) {
  // The position is the variant index, so this list must keep the order of the alternatives of
  // ParsedStatement: index 3 is the span statement and gives "span". Adding or moving an
  // alternative there needs the same change here.
  static constexpr std::string_view kNames[] = {"", "kescol", "resource", "span", "metric", "datapoint", "log"};
  return std::string(kNames[s.index()]);
}

std::string StatementText(const ParsedStatement& s) {
  return std::visit(
      [](const auto& st) -> std::string {
        // The test must be if constexpr: std::monostate has no String(), so the other branch would
        // not compile for it.
        if constexpr (std::is_same_v<std::decay_t<decltype(st)>, std::monostate>) {
          return std::string();
        } else {
          return st.String();
        }
      },
      s);
}

}  // namespace

// Starts from the standard converters and adds the three functions that a routing statement may
// call in front of its where clause. The map is keyed by function name.
template <class K>
std::map<std::string, ktl::Factory<K>> StandardFunctions() {
  auto functions = ktl::ktlfuncs::StandardConverters<K>();
  for (auto f :
       {ktl::ktlfuncs::NewDeleteKeyFactory(), ktl::ktlfuncs::NewDeleteMatchingKeysFactory(), NewRouteFactory()}) {
    // An entry already present under the same name is replaced, so the functions listed here win
    // over the standard converters.
    functions.insert_or_assign(f->Name(), ktl::FactoryOf<K>(f));
  }
  return functions;
}
// The template body lives in this source file, so these instantiations supply the definitions that
// the header declares as extern. Span has no line here because SpanFunctions below instantiates
// it. A new context needs a line both here and in the header.
template std::map<std::string, ktl::Factory<ktlkescol::TransformContext>> StandardFunctions();
template std::map<std::string, ktl::Factory<ktlresource::TransformContext>> StandardFunctions();
template std::map<std::string, ktl::Factory<ktlmetric::TransformContext>> StandardFunctions();
template std::map<std::string, ktl::Factory<ktldatapoint::TransformContext>> StandardFunctions();
template std::map<std::string, ktl::Factory<ktllog::TransformContext>> StandardFunctions();

std::map<std::string, ktl::Factory<ktlspan::TransformContext>> SpanFunctions() {
  auto functions = StandardFunctions<ktlspan::TransformContext>();
  auto is_root = ktl::ktlfuncs::NewIsRootSpanFactory<ktlspan::TransformContext>();
  functions.insert_or_assign(is_root.Name(), is_root);
  return functions;
}

// Immutable once built: RouteParser holds it through a shared pointer to const, so copies of a
// RouteParser share one collection.
struct RouteParser::Impl {
  Collection collection;
  log::Logger logger;
};

Result<RouteParser> RouteParser::New(const component::TelemetrySettings& settings) {
  std::vector<ktl::ParserCollectionOption<ParsedStatement>> options = {
      ktl::EnableParserCollectionModifiedPathsLogging<ParsedStatement>(true)};
  // Results are gathered first and checked in one loop afterwards. All six parsers are therefore
  // built even if one fails, and the error returned is the first in the order kescol, resource,
  // span, metric, datapoint, log.
  std::vector<Result<ktl::ParserCollectionOption<ParsedStatement>>> registrations;
  registrations.push_back(
      Registration<ktlkescol::TransformContext>("kescol", ktlkescol::NewParser, ktlkescol::EnablePathContextNames,
                                                StandardFunctions<ktlkescol::TransformContext>(), settings));
  registrations.push_back(Registration<ktlresource::TransformContext>(
      "resource", ktlresource::NewParser, ktlresource::EnablePathContextNames,
      StandardFunctions<ktlresource::TransformContext>(), settings));
  registrations.push_back(Registration<ktlspan::TransformContext>(
      "span", ktlspan::NewParser, ktlspan::EnablePathContextNames, SpanFunctions(), settings));
  registrations.push_back(
      Registration<ktlmetric::TransformContext>("metric", ktlmetric::NewParser, ktlmetric::EnablePathContextNames,
                                                StandardFunctions<ktlmetric::TransformContext>(), settings));
  registrations.push_back(Registration<ktldatapoint::TransformContext>(
      "datapoint", ktldatapoint::NewParser, ktldatapoint::EnablePathContextNames,
      StandardFunctions<ktldatapoint::TransformContext>(), settings));
  registrations.push_back(
      Registration<ktllog::TransformContext>("log", ktllog::NewParser, ktllog::EnablePathContextNames,
                                             StandardFunctions<ktllog::TransformContext>(), settings));
  for (auto& r : registrations) {
    if (!r.ok()) return r.error();
    options.push_back(std::move(*r));
  }
  auto collection = ktl::NewParserCollection<ParsedStatement>(settings, options);
  if (!collection.ok()) return collection.error();
  return RouteParser(std::make_shared<const Impl>(Impl{std::move(*collection), settings.Logger}));
}

// Request rows return early and never reach the parser collection. For the rest, the statement is
// parsed in the named context or placed by inference, and context and text are then taken from the
// parsed result instead of the row.
Result<ParsedRoute> RouteParser::Parse(const RoutingTableItem& row) const {
  ParsedRoute out;
  if (row.Context == "request") {
    impl_->logger.Warn(
        "The 'request' context is deprecated. Use 'kescol.client.metadata[\"key\"]' (HTTP/client metadata) or "
        "'kescol.grpc.metadata[\"key\"]' (gRPC metadata) instead.",
        log::String("condition", row.Condition));
    auto condition = ParseRequestCondition(row.Condition);
    if (!condition.ok()) return condition.error();
    out.request_condition = std::move(*condition);
    out.statement_context = "request";
    // The condition is kept as configured, without normalizing. Router::New uses this text,
    // together with the context, as the key for finding repeated rows.
    out.statement_text = row.Condition;
    return out;
  }
  const auto getter = ktl::NewStatementsGetter({row.Statement});
  Result<ParsedStatement> parsed = ParsedStatement();
  if (!row.Context.empty()) {
    // The final true asks for missing context prefixes to be added: in span, name == "a" becomes
    // span.name == "a".
    parsed = impl_->collection.ParseStatementsWithContext(row.Context, getter, true);
  } else {
    parsed = impl_->collection.ParseStatements(getter);
    if (!parsed.ok()) {
      impl_->logger.Debug("Failed to parse statement with context inference, retrying with 'resource' context.",
                          log::Err(parsed.error()));
      auto fallback = impl_->collection.ParseStatementsWithContext("resource", getter, true);
      // The fallback replaces the result only when it succeeds. Otherwise parsed still holds the
      // inference error, and that is the one returned below.
      if (fallback.ok()) parsed = std::move(fallback);
    }
  }
  if (!parsed.ok()) return parsed.error();
  // An empty variant has neither a context name nor a text, so it is turned into an error before
  // either is read.
  if (std::holds_alternative<std::monostate>(*parsed)) return NewError("unexpected statement type: <nil>");
  out.statement = std::move(*parsed);
  out.statement_context = ContextOf(out.statement);
  // Taken from the parsed statement, so it includes added prefixes. Two rows that differ only in a
  // prefix thus end up with the same text.
  out.statement_text = StatementText(out.statement);
  return out;
}

// A condition replaces any statement the row already had: name == "a" gives "route() where name ==
// "a"". Rows of the request context are rewritten too; Parse ignores that statement, but the
// warning about repeated rows quotes it.
std::vector<RoutingTableItem> NormalizeConditions(std::vector<RoutingTableItem> table) {
  for (auto& row : table) {
    if (!row.Condition.empty()) row.Statement = "route() where " + row.Condition;
  }
  return table;
}

std::string PipelineList(const std::vector<pipeline::ID>& ids) {
  std::string out;
  for (const auto& id : ids) {
    // The separator goes in front of every entry but the first, so one pipeline gives "logs/a",
    // two give "logs/b, logs/a", and an empty list gives an empty string.
    if (!out.empty()) out += ", ";
    out += id.String();
  }
  return out;
}

}  // namespace kes::routingconnector
