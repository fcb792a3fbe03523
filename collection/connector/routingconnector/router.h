// The routing table as the connector runs it: built once per connector from the configuration,
// read-only afterwards and shared by every consume call.
//
// Building resolves the default pipelines and every row's pipelines into consumers (through the
// connector router's Consumer), turns each condition into the statement
// "route() where <condition>", and parses every statement with a parser collection over the six
// contexts kescol, resource, span, metric, datapoint and log. A row with a context is parsed there
// with missing context prefixes added; a row without one is placed by context inference and,
// when that fails, parsed in resource with prefixes added (the inference error is reported when
// that fails too). Rows of the request context keep their parsed request condition instead.
// A row whose context and statement repeat an earlier row is left out with a warning.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "collection/connector/routingconnector/config.h"
#include "collection/connector/routingconnector/request_condition.h"
#include "collection/pkg/ktl/contexts/ktldatapoint/ktldatapoint.h"
#include "collection/pkg/ktl/contexts/ktlkescol/ktlkescol.h"
#include "collection/pkg/ktl/contexts/ktllog/ktllog.h"
#include "collection/pkg/ktl/contexts/ktlmetric/ktlmetric.h"
#include "collection/pkg/ktl/contexts/ktlresource/ktlresource.h"
#include "collection/pkg/ktl/contexts/ktlspan/ktlspan.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/base/result.h"
#include "core/base/text.h"
#include "core/component/telemetry.h"
#include "core/pipeline/pipeline.h"

namespace kes::routingconnector {

// A parsed statement of one of the six contexts; the alternative tells the context.
using ParsedStatement =
    std::variant<std::monostate, ktl::Statement<ktlkescol::TransformContext>,
                 ktl::Statement<ktlresource::TransformContext>, ktl::Statement<ktlspan::TransformContext>,
                 ktl::Statement<ktlmetric::TransformContext>, ktl::Statement<ktldatapoint::TransformContext>,
                 ktl::Statement<ktllog::TransformContext>>;

// What one accepted row becomes, apart from its consumer.
struct ParsedRoute {
  std::optional<RequestCondition> request_condition;  // request rows only
  ParsedStatement statement;                          // every other row
  std::string statement_text;                         // as parsed (with prefixes added), or the request condition
  std::string statement_context;                      // resource, span, metric, datapoint, log, kescol or request
};

// The functions of statements: the standard converters, delete_key, delete_matching_keys and
// route (no arguments, true: the function of statements made from conditions).
template <class K>
std::map<std::string, ktl::Factory<K>> StandardFunctions();
extern template std::map<std::string, ktl::Factory<ktlkescol::TransformContext>> StandardFunctions();
extern template std::map<std::string, ktl::Factory<ktlresource::TransformContext>> StandardFunctions();
extern template std::map<std::string, ktl::Factory<ktlmetric::TransformContext>> StandardFunctions();
extern template std::map<std::string, ktl::Factory<ktldatapoint::TransformContext>> StandardFunctions();
extern template std::map<std::string, ktl::Factory<ktllog::TransformContext>> StandardFunctions();
// StandardFunctions plus IsRootSpan.
std::map<std::string, ktl::Factory<ktlspan::TransformContext>> SpanFunctions();

// The parser collection over the six contexts and the parse of one row.
class RouteParser {
 public:
  // The first failure of a context parser or of a registration.
  static Result<RouteParser> New(const component::TelemetrySettings& settings);
  // Parses a row whose condition, if any, has already become its statement.
  Result<ParsedRoute> Parse(const RoutingTableItem& row) const;

 private:
  struct Impl;
  explicit RouteParser(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Every row with a condition gets the statement "route() where <condition>".
std::vector<RoutingTableItem> NormalizeConditions(std::vector<RoutingTableItem> table);

// "signal[/name], ..." of a row's pipelines.
std::string PipelineList(const std::vector<pipeline::ID>& ids);

template <class C>
struct RoutingItem {
  std::shared_ptr<C> consumer;
  ParsedRoute route;
  Action action;
};

// C is the signal's consumer type (consumer::Traces, consumer::Metrics, consumer::Logs).
template <class C>
class Router {
 public:
  using ConsumerProvider = std::function<Result<std::shared_ptr<C>>(const std::vector<pipeline::ID>&)>;

  // Errors: the parsers' and registrations', "pipeline not found: <provider's message>", a
  // request condition's, a statement's (for rows without context, the inference error).
  static Result<std::shared_ptr<const Router>> New(const std::vector<RoutingTableItem>& table,
                                                   const std::vector<pipeline::ID>& default_pipelines,
                                                   const ConsumerProvider& provider,
                                                   const component::TelemetrySettings& settings) {
    auto parser = RouteParser::New(settings);
    if (!parser.ok()) return parser.error();
    auto router = std::shared_ptr<Router>(new Router());
    if (!default_pipelines.empty()) {
      auto c = provider(default_pipelines);
      if (!c.ok()) return WithCause("pipeline not found: " + c.error().Message(), c.error());
      router->default_consumer_ = std::move(*c);
    }
    std::set<std::string> keys;
    for (const auto& row : NormalizeConditions(table)) {
      auto parsed = parser->Parse(row);
      if (!parsed.ok()) return parsed.error();
      std::string key = "[" + parsed->statement_context + "] " + parsed->statement_text;
      if (keys.contains(key)) {
        settings.Logger.Warn("Statement " + text::Quote(row.Statement) +
                             " already exists in the routing table, the route with target pipeline(s) " +
                             text::Quote(PipelineList(row.Pipelines)) + " will be ignored.");
        continue;
      }
      auto c = provider(row.Pipelines);
      if (!c.ok()) return WithCause("pipeline not found: " + c.error().Message(), c.error());
      keys.insert(std::move(key));
      router->routes_.push_back(RoutingItem<C>{std::move(*c), std::move(*parsed), row.Action});
    }
    return std::shared_ptr<const Router>(std::move(router));
  }

  // The accepted rows in table order.
  const std::vector<RoutingItem<C>>& routes() const { return routes_; }
  // The consumer of the default pipelines, or null.
  const std::shared_ptr<C>& default_consumer() const { return default_consumer_; }

 private:
  Router() = default;
  std::shared_ptr<C> default_consumer_;
  std::vector<RoutingItem<C>> routes_;
};

}  // namespace kes::routingconnector
