/*
 * Builds logs routers from YAML and checks the routes, consumers, log entries and errors that come
 * out. Each test, or each case of a table, makes its own Fixture, whose Build decodes the YAML and
 * passes the table, the default pipelines and a consumer lookup to the router's New. Nothing is
 * consumed here: the sinks serve only as identifiable consumers. Routes are compared as "context |
 * statement text", which shows both where a row was placed and which prefixes were added.
 */
#include "collection/connector/routingconnector/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection/connector/routingconnector/routing_testutil.h"
#include "core/connector/router.h"
#include "tools/testmain/status_matchers.h"

namespace kes::routingconnector {
namespace {

using testutil::Decode;
using testutil::Observed;
using testutil::Sink;
using LogsRouter = Router<consumer::Logs>;

// Three sinks registered under logs/a, logs/b and logs/d; any other pipeline name is unknown to
// the connector router and makes Build fail. The sinks stay reachable as members so that tests can
// compare consumer pointers.
struct Fixture {
  Fixture() {
    a = std::make_shared<Sink<plog::Logs>>();
    b = std::make_shared<Sink<plog::Logs>>();
    d = std::make_shared<Sink<plog::Logs>>();
    router = connector::NewLogsRouter({{testutil::PipelineID("logs/a"), a},
                                       {testutil::PipelineID("logs/b"), b},
                                       {testutil::PipelineID("logs/d"), d}});
  }
  // Returns a decoding error as it is, so a failure may come from the configuration or from the
  // router. The lookup captures the fixture by reference, which is sound because New calls it only
  // while building and does not store it. Log output goes to log, where the tests read it back.
  Result<std::shared_ptr<const LogsRouter>> Build(std::string_view yaml) {
    auto cfg = Decode(yaml);
    if (!cfg.ok()) return cfg.error();
    return LogsRouter::New(
        cfg->Table, cfg->DefaultPipelines, [&](const auto& ids) { return router->Consumer(ids); }, log.settings);
  }
  Observed log;
  std::shared_ptr<Sink<plog::Logs>> a, b, d;
  std::shared_ptr<connector::LogsRouterAndConsumer> router;
};

// Joins context and text of each accepted row in table order, for example "resource | route()".
std::vector<std::string> Routes(const LogsRouter& r) {
  std::vector<std::string> out;
  for (const auto& item : r.routes()) out.push_back(item.route.statement_context + " | " + item.route.statement_text);
  return out;
}

// Where each row lands, and the statement text it runs.
TEST(RouterTest, ContextsAndInference) {
  struct Case {
    std::string row;
    std::string route;
  };
  const std::vector<Case> cases = {
      {"{context: span, condition: 'name == \"a\"'}", "span | route() where span.name == \"a\""},
      {"{context: datapoint, statement: 'route() where metric.name == \"m\"'}",
       "datapoint | route() where metric.name == \"m\""},
      {"{context: kescol, condition: 'kescol.client.metadata[\"t\"] == \"x\"'}",
       "kescol | route() where kescol.client.metadata[\"t\"] == \"x\""},
      {"{context: metric, statement: 'delete_key(resource.attributes, \"k\") where name == \"m\"'}",
       "metric | delete_key(resource.attributes, \"k\") where metric.name == \"m\""},
      // Without context: inference from the prefixes, the lowest context first.
      {"{condition: 'span.name == \"a\"'}", "span | route() where span.name == \"a\""},
      {"{condition: 'log.body == \"x\" and resource.attributes[\"a\"] == \"b\"'}",
       "log | route() where log.body == \"x\" and resource.attributes[\"a\"] == \"b\""},
      {"{condition: 'resource.attributes[\"a\"] == \"b\" and IsRootSpan()'}",
       "span | route() where resource.attributes[\"a\"] == \"b\" and IsRootSpan()"},
      // No prefix, or no path at all: the resource context with prefixes added.
      {"{condition: 'attributes[\"env\"] == \"prod\"'}",
       "resource | route() where resource.attributes[\"env\"] == \"prod\""},
      {"{statement: 'route()'}", "resource | route()"},
      {"{context: request, condition: 'request[\"X-Tenant\"] == \"blue\"'}",
       "request | request[\"X-Tenant\"] == \"blue\""},
  };
  // A new fixture per row keeps each table at exactly one route, so no case can be dropped as a
  // repeat of another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    Fixture f;
    std::string row = c.row;
    // Puts the pipelines before the closing brace: {statement: 'route()'} becomes {statement:
    // 'route()', pipelines: [logs/a]}. This relies on the brace being the last character of every
    // row above.
    row.insert(row.size() - 1, ", pipelines: [logs/a]");
    auto r = f.Build("table: [" + row + "]\n");
    ASSERT_OK(r);
    EXPECT_EQ(Routes(**r), std::vector<std::string>{c.route});
    // These tables set no default pipelines, and the router then leaves the default consumer null.
    EXPECT_EQ((*r)->default_consumer(), nullptr);
  }
}

// The first row triggers the deprecation warning. The second has no context and an unprefixed
// path, so inference fails, the resource context is tried, and the added prefix is logged.
TEST(RouterTest, LogEntries) {
  Fixture f;
  auto r = f.Build(
      "table:\n"
      "  - {context: request, condition: 'request[\"t\"] == \"x\"', pipelines: [logs/a]}\n"
      "  - {condition: 'attributes[\"env\"] == \"prod\"', pipelines: [logs/a]}\n");
  ASSERT_OK(r);
  const auto warn = f.log.Messages(log::Level::kWarn);
  // Exactly one warning: the second row's fallback is logged at debug level and its changed path
  // at info level.
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0],
            "The 'request' context is deprecated. Use 'kescol.client.metadata[\"key\"]' (HTTP/client metadata) or "
            "'kescol.grpc.metadata[\"key\"]' (gRPC metadata) instead.");
  // The condition travels as a structured field and not inside the message, so the message text is
  // the same for every request row.
  const auto fields = f.log.observed->FilterMessage(warn[0])[0].ContextMap();
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].first, "condition");
  const auto debug = f.log.Messages(log::Level::kDebug);
  // Searched for instead of compared with the whole list, since other debug entries may be
  // present.
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "Failed to parse statement with context inference, retrying with 'resource' context."),
            debug.end());
  const auto info = f.log.Messages(log::Level::kInfo);
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "one or more paths were modified to include their context prefix, please rewrite them "
                      "accordingly"),
            info.end());
}

// Rows one and two become the same text once the prefix is added to the first, so the second is
// dropped although its pipelines differ. Row three has that text too but runs in log, and the
// context is part of the key.
TEST(RouterTest, DuplicatesAreLeftOut) {
  Fixture f;
  auto r = f.Build(
      "table:\n"
      "  - {context: resource, condition: 'attributes[\"a\"] == \"b\"', pipelines: [logs/a]}\n"
      "  - {context: resource, condition: 'resource.attributes[\"a\"] == \"b\"', pipelines: [logs/b, logs/a]}\n"
      "  - {context: log, condition: 'resource.attributes[\"a\"] == \"b\"', pipelines: [logs/b]}\n");
  ASSERT_OK(r);
  EXPECT_EQ(Routes(**r), (std::vector<std::string>{"resource | route() where resource.attributes[\"a\"] == \"b\"",
                                                   "log | route() where resource.attributes[\"a\"] == \"b\""}));
  // The warning quotes the dropped row's own statement, already rewritten from its condition, and
  // its own pipelines in their configured order. Quoting escapes the inner quotation marks, which
  // accounts for the doubled escapes in this literal.
  EXPECT_EQ(f.log.Messages(log::Level::kWarn),
            std::vector<std::string>{"Statement \"route() where resource.attributes[\\\"a\\\"] == \\\"b\\\"\" already "
                                     "exists in the routing table, the route with target pipeline(s) \"logs/b, "
                                     "logs/a\" will be ignored."});
}

// The three rows share the text route() but run in resource, log and span, so none counts as a
// repeat. The first has no path to infer a context from and falls back to resource.
TEST(RouterTest, Consumers) {
  Fixture f;
  auto r = f.Build(
      "default_pipelines: [logs/d]\n"
      "table:\n"
      "  - {statement: route(), pipelines: [logs/a]}\n"
      "  - {context: log, statement: route(), pipelines: [logs/a]}\n"
      "  - {context: span, statement: route(), pipelines: [logs/a, logs/b]}\n");
  ASSERT_OK(r);
  // The span row is kept in a logs router as well: building does not reject contexts of another
  // signal.
  ASSERT_EQ((*r)->routes().size(), 3u);
  // One pipeline whose consumer leaves data alone: that consumer itself, shared by both rows.
  EXPECT_EQ((*r)->default_consumer(), std::static_pointer_cast<consumer::Logs>(f.d));
  EXPECT_EQ((*r)->routes()[0].consumer, std::static_pointer_cast<consumer::Logs>(f.a));
  EXPECT_EQ((*r)->routes()[1].consumer, (*r)->routes()[0].consumer);
  // The third row names two pipelines, so its consumer has to reach both sinks and cannot be the
  // plain logs/a sink.
  EXPECT_NE((*r)->routes()[2].consumer, (*r)->routes()[0].consumer);
  // An action that is not configured stays an empty string after the copy from the row into the
  // route.
  EXPECT_TRUE((*r)->routes()[0].action.String().empty());
}

TEST(RouterTest, Errors) {
  struct Case {
    std::string yaml;
    std::string error;  // a prefix of the message
  };
  // The cases follow the order of building: default pipelines are resolved before any row, and a
  // row is parsed before its own pipelines are looked up. In the second case logs/a exists, yet
  // one unknown name is enough to fail the whole row.
  const std::vector<Case> cases = {
      {"default_pipelines: [logs/x]\ntable: [{statement: route(), pipelines: [logs/a]}]\n",
       "pipeline not found: missing consumer: \"logs/x\""},
      {"table: [{statement: route(), pipelines: [logs/a, logs/y]}]\n",
       "pipeline not found: missing consumer: \"logs/y\""},
      {"table: [{context: request, condition: 'request[\"a\"] == b', pipelines: [logs/a]}]\n",
       "condition must have format 'request[\"<name>\"] <comparator> \"<value>\"'"},
      {"table: [{context: log, condition: 'nosuch.path == 1', pipelines: [logs/a]}]\n", ""},
      {"table: [{context: log, statement: 'route() route()', pipelines: [logs/a]}]\n", ""},
      // Without context the inference error is reported, not the resource attempt's.
      {"table: [{statement: 'Nope() where span.name == \"x\"', pipelines: [logs/a]}]\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Fixture f;
    auto r = f.Build(c.yaml);
    ASSERT_FALSE(r.ok());
    // Only the start of the message is compared, which leaves room for trailing detail. With an
    // empty expected text both sides are empty, so those cases check only that building fails.
    EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error);
  }
}

}  // namespace
}  // namespace kes::routingconnector
