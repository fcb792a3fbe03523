/*
 * Drives the routing connector end to end. Batches written as text go through a connector
 * configured from YAML, and the tests compare what each recording sink received, again as text. A
 * harness joins the steps: it decodes and validates the configuration, builds a router over three
 * pipelines, creates the connector for one signal and later renders the sinks' contents as one
 * string. Tests of behaviour the signals share run once per signal type, while the item-level
 * tests are tied to one signal. A harness's sinks accumulate over its lifetime, so each table row
 * builds a new one before comparing.
 */
#include "collection/connector/routingconnector/routing_connector.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "collection/connector/routingconnector/routing_testutil.h"
#include "core/client/client.h"
#include "core/connector/router.h"
#include "tools/testmain/status_matchers.h"

namespace kes::routingconnector {
namespace {

using movers::testutil::Make;
using movers::testutil::Show;
using testutil::Sink;

// The return type differs per signal, so the choice is made at compile time: only the branch for
// Data is instantiated, and the other factories are never asked to accept a map of the wrong
// consumer type.
template <class Data>
auto NewRouterFor(const std::map<pipeline::ID, std::shared_ptr<typename consumer::SignalTraits<Data>::Consumer>>& m) {
  if constexpr (std::is_same_v<Data, ptrace::Traces>) {
    return connector::NewTracesRouter(m);
  } else if constexpr (std::is_same_v<Data, pmetric::Metrics>) {
    return connector::NewMetricsRouter(m);
  } else {
    return connector::NewLogsRouter(m);
  }
}

// "$" in a text stands for the signal's name ("$/a" is logs/a for logs).
template <class Data>
std::string ForSignal(std::string text) {
  const std::string name(consumer::SignalTraits<Data>::kName);
  // The search resumes after the inserted name, so inserted text is not scanned again. For logs,
  // "[$/a, $/d]" becomes "[logs/a, logs/d]" in two rounds. Every "$" is replaced, also one inside
  // a condition, so a test's YAML cannot carry a literal one.
  for (size_t pos = text.find('$'); pos != std::string::npos; pos = text.find('$', pos + name.size())) {
    text.replace(pos, 1, name);
  }
  return text;
}

// One connector of the signal feeding pipelines a, b (its consumer mutates data) and d.
template <class Data>
struct Harness {
  using C = typename consumer::SignalTraits<Data>::Consumer;
  Harness()
      : a(std::make_shared<Sink<Data>>()), b(std::make_shared<Sink<Data>>(true)), d(std::make_shared<Sink<Data>>()) {}

  // Builds the connector in stages and returns the first error from decoding, validation or
  // creation. conn is assigned only at the end, so after a failure it still holds whatever an
  // earlier successful Create left there. The sinks are reused, not reset, by a second call.
  Error Create(const std::string& yaml) {
    auto cfg = testutil::Decode(ForSignal<Data>(yaml));
    if (!cfg.ok()) return cfg.error();
    if (Error err = cfg->Validate()) return err;
    // These three IDs are the whole set of pipelines the router knows. A table naming another one,
    // such as "$/x", gets through the YAML decoding but fails to create a connector.
    auto router = NewRouterFor<Data>({{testutil::PipelineID(ForSignal<Data>("$/a")), a},
                                      {testutil::PipelineID(ForSignal<Data>("$/b")), b},
                                      {testutil::PipelineID(ForSignal<Data>("$/d")), d}});
    auto f = NewFactory();
    // The decoded configuration is moved away here, so validation has to come before this line.
    auto config = confmap::NewConfig(std::move(*cfg));
    // The placeholder error only gives the variable a value; whichever branch below is compiled
    // overwrites it.
    Result<std::shared_ptr<typename SignalKind<Data>::Instance>> made = NewError("unset");
    if constexpr (std::is_same_v<Data, ptrace::Traces>) {
      made = f->CreateTracesToTraces(Context(), log.settings, config, router);
    } else if constexpr (std::is_same_v<Data, pmetric::Metrics>) {
      made = f->CreateMetricsToMetrics(Context(), log.settings, config, router);
    } else {
      made = f->CreateLogsToLogs(Context(), log.settings, config, router);
    }
    if (!made.ok()) return made.error();
    conn = *made;
    return Error();
  }
  // Needs a successful Create first, since conn is dereferenced. The batch text nests resource,
  // scope and items: "r1[s1(x y)]" is resource r1 with scope s1 holding items x and y. With the
  // default context no client metadata is attached, so tenant conditions need a context from
  // WithTenant.
  Error Consume(std::string_view batch, const Context& ctx = Context()) {
    return consumer::SignalTraits<Data>::Consume(*conn, ctx, Make<Data>(batch));
  }
  // Each sink's batches, "a: ...; b: ...; d: ..." with the calls of one sink separated by " + ".
  std::string Delivered() {
    std::string out;
    for (auto [name, sink] : {std::pair{"a", a}, std::pair{"b", b}, std::pair{"d", d}}) {
      std::string calls;
      for (const auto& got : sink->Got()) calls += (calls.empty() ? "" : " + ") + got;
      // A sink that got nothing still prints its name, so an idle harness gives "a: ; b: ; d: ".
      // That makes an unexpected delivery to any sink fail the comparison, not just a missing one.
      out += std::string(out.empty() ? "" : "; ") + name + ": " + calls;
    }
    return out;
  }

  testutil::Observed log;
  std::shared_ptr<Sink<Data>> a, b, d;
  std::shared_ptr<typename SignalKind<Data>::Instance> conn;
};

// The fixture is empty because each test makes its own harness. GoogleTest registers the typed
// suite under indexed names such as RoutingConnectorTest/0, so the plain TESTs further down can
// use the unindexed name without a fixture clash.
template <class Data>
class RoutingConnectorTest : public ::testing::Test {};
using Signals = ::testing::Types<ptrace::Traces, pmetric::Metrics, plog::Logs>;
TYPED_TEST_SUITE(RoutingConnectorTest, Signals);

// One row of a shared table: yaml may use "$" for the signal, and delivered is the exact string
// expected from Harness::Delivered.
struct RouteCase {
  std::string name;
  std::string yaml;
  std::string delivered;
};

// The key is stored as "X-Tenant" while the conditions ask for "x-tenant", so the rows expected to
// match also depend on the metadata lookup ignoring case.
Context WithTenant(std::string tenant) {
  client::Info info;
  info.Metadata = client::NewMetadata({{"X-Tenant", {std::move(tenant)}}});
  return client::NewContext(Context(), std::move(info));
}

// The rows every signal shares: resource, kescol and request contexts, actions, default pipelines
// and grouping by consumer.
TYPED_TEST(RoutingConnectorTest, RoutesBySharedContexts) {
  const std::string batch = "r1[s1(x y)] r2[s2(z)]";
  // The outer single quotes make the condition one YAML scalar, which lets the double quotes
  // inside reach the condition parser untouched.
  const std::string r1 = "'resource.attributes[\"id\"] == \"r1\"'";
  const std::string r2 = "'resource.attributes[\"id\"] == \"r2\"'";
  // Expected strings follow from running the rows in order on what is left of the batch. In "copy
  // then move", r1 is copied to a and stays, the second row matches it again and moves it to b,
  // and only r2 remains for d. In "request copy goes on", the whole batch is copied to a, then r1
  // moves to b and r2 falls to d.
  const std::vector<RouteCase> cases = {
      {"no match, default", "default_pipelines: [$/d]\ntable: [{condition: 'false', pipelines: [$/a]}]",
       "a: ; b: ; d: r1[s1(x y)] r2[s2(z)]"},
      {"no match, no default", "table: [{condition: 'false', pipelines: [$/a]}]", "a: ; b: ; d: "},
      {"move one resource", "default_pipelines: [$/d]\ntable: [{condition: " + r1 + ", pipelines: [$/a]}]",
       "a: r1[s1(x y)]; b: ; d: r2[s2(z)]"},
      {"without context the resource context",
       "default_pipelines: [$/d]\ntable: [{condition: 'attributes[\"id\"] == \"r2\"', pipelines: [$/a]}]",
       "a: r2[s2(z)]; b: ; d: r1[s1(x y)]"},
      {"copy then move",
       "default_pipelines: [$/d]\ntable:\n  - {condition: " + r1 +
           ", action: copy, pipelines: [$/a]}\n"
           "  - {condition: 'attributes[\"id\"] != \"r2\"', context: resource, pipelines: [$/b]}",
       "a: r1[s1(x y)]; b: r1[s1(x y)]; d: r2[s2(z)]"},
      {"copy reaches the default too",
       "default_pipelines: [$/d]\ntable: [{condition: " + r1 + ", action: copy, pipelines: [$/a]}]",
       "a: r1[s1(x y)]; b: ; d: r1[s1(x y)] r2[s2(z)]"},
      {"two move rows: the first wins",
       "table:\n  - {condition: " + r1 +
           ", pipelines: [$/a]}\n  - {statement: 'route() where "
           "resource.attributes[\"id\"] != \"\"', pipelines: [$/b]}",
       "a: r1[s1(x y)]; b: r2[s2(z)]; d: "},
      // Rows naming one pipeline share its consumer: one call, rows in order; default pipelines
      // of that pipeline join the same call.
      {"one consumer, one call",
       "default_pipelines: [$/a]\ntable:\n  - {condition: " + r2 +
           ", pipelines: [$/a]}\n"
           "  - {condition: " +
           r1 + ", pipelines: [$/a]}",
       "a: r2[s2(z)] r1[s1(x y)]; b: ; d: "},
      // Two pipelines: a new fan-out per row, so a call per row.
      {"fan-outs per row",
       "table:\n  - {condition: " + r2 + ", pipelines: [$/a, $/d]}\n  - {condition: " + r1 + ", pipelines: [$/a, $/d]}",
       "a: r2[s2(z)] + r1[s1(x y)]; b: ; d: r2[s2(z)] + r1[s1(x y)]"},
      {"request move takes everything",
       "default_pipelines: [$/d]\ntable:\n  - {context: request, condition: 'request[\"x-tenant\"] == \"blue\"', "
       "pipelines: [$/a]}\n  - {condition: " +
           r1 + ", pipelines: [$/b]}",
       "a: r1[s1(x y)] r2[s2(z)]; b: ; d: "},
      {"request copy goes on",
       "default_pipelines: [$/d]\ntable:\n  - {context: request, condition: 'request[\"x-tenant\"] == \"blue\"', "
       "action: copy, pipelines: [$/a]}\n  - {condition: " +
           r1 + ", pipelines: [$/b]}",
       "a: r1[s1(x y)] r2[s2(z)]; b: r1[s1(x y)]; d: r2[s2(z)]"},
      {"request no match",
       "default_pipelines: [$/d]\ntable:\n  - {context: request, condition: 'request[\"x-tenant\"] == \"red\"', "
       "pipelines: [$/a]}",
       "a: ; b: ; d: r1[s1(x y)] r2[s2(z)]"},
      {"kescol move",
       "default_pipelines: [$/d]\ntable:\n  - {context: kescol, condition: 'kescol.client.metadata[\"x-tenant\"] "
       "== [\"blue\"]', pipelines: [$/b]}\n  - {condition: " +
           r1 + ", pipelines: [$/a]}",
       "a: ; b: r1[s1(x y)] r2[s2(z)]; d: "},
      {"kescol no match",
       "default_pipelines: [$/d]\ntable:\n  - {context: kescol, condition: 'kescol.client.metadata[\"x-tenant\"] "
       "== [\"red\"]', pipelines: [$/b]}",
       "a: ; b: ; d: r1[s1(x y)] r2[s2(z)]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sinks keep all they receive, so a harness shared between rows would mix their deliveries.
    Harness<TypeParam> h;
    ASSERT_OK(h.Create(c.yaml + "\n"));
    // Every row is sent as tenant blue. Resource rows take no notice of it, and the rows asking
    // for "red" show that a request or kescol condition can miss.
    EXPECT_OK(h.Consume(batch, WithTenant("blue")));
    EXPECT_EQ(h.Delivered(), c.delivered);
  }
}

TYPED_TEST(RoutingConnectorTest, CreationAndCapabilities) {
  Harness<TypeParam> h;
  ASSERT_OK(h.Create("table: [{statement: route(), pipelines: [$/a]}]\n"));
  EXPECT_TRUE(h.conn->Capabilities().MutatesData);
  EXPECT_OK(h.conn->Start(Context(), nullptr));
  EXPECT_OK(h.conn->Shutdown(Context()));

  // The same harness is used again: this Create fails before conn is replaced, and only its error
  // matters.
  Error err = h.Create("table: [{statement: route(), pipelines: [$/x]}]\n");
  ASSERT_TRUE(err);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
  // rest of the message is left open.
  EXPECT_EQ(err.Message().rfind("pipeline not found: ", 0), 0u) << err.Message();

  // The next consumer must be a connector router.
  auto f = NewFactory();
  // The steps of Harness::Create are repeated by hand because that method always passes a router,
  // and this check needs a next consumer that is not one.
  auto cfg = testutil::Decode(ForSignal<TypeParam>("table: [{statement: route(), pipelines: [$/a]}]\n"));
  ASSERT_OK(cfg);
  auto config = confmap::NewConfig(std::move(*cfg));
  // A sink implements the consumer interface of the signal, so the call compiles; the refusal has
  // to come at run time.
  auto sink = std::make_shared<Sink<TypeParam>>();
  Error refused;
  if constexpr (std::is_same_v<TypeParam, ptrace::Traces>) {
    refused = f->CreateTracesToTraces(Context(), h.log.settings, config, sink).error();
  } else if constexpr (std::is_same_v<TypeParam, pmetric::Metrics>) {
    refused = f->CreateMetricsToMetrics(Context(), h.log.settings, config, sink).error();
  } else {
    refused = f->CreateLogsToLogs(Context(), h.log.settings, config, sink).error();
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "expected consumer to be a connector router");
}

// Every failing delivery is reported, and the others are delivered all the same.
TYPED_TEST(RoutingConnectorTest, DeliveryErrorsAreJoined) {
  Harness<TypeParam> h;
  ASSERT_OK(
      h.Create("default_pipelines: [$/d]\ntable:\n"
               "  - {condition: 'resource.attributes[\"id\"] == \"r1\"', pipelines: [$/a]}\n"
               "  - {condition: 'resource.attributes[\"id\"] == \"r2\"', pipelines: [$/b]}\n"));
  // A sink records the batch before it answers with err, so the refused batches still show up in
  // Delivered below. Resource r3 matches neither row and reaches d, which accepts it.
  h.a->err = NewError("a refused");
  h.b->err = NewError("b refused");
  Error err = h.Consume("r1[s1(x)] r2[s2(y)] r3[s3(z)]");
  ASSERT_TRUE(err);
  // Each message is searched for separately, so neither the order nor the separator of the joined
  // error is fixed by this test.
  EXPECT_NE(err.Message().find("a refused"), std::string::npos);
  EXPECT_NE(err.Message().find("b refused"), std::string::npos);
  EXPECT_EQ(h.Delivered(), "a: r1[s1(x)]; b: r2[s2(y)]; d: r3[s3(z)]");
}

// Item contexts of each signal; the rows of other signals' contexts match nothing.
struct ItemCase {
  // Only the table's rows, each indented by two spaces, because RunItemCases puts the default
  // pipeline and the "table:" line in front.
  std::string yaml;
  std::string delivered;
};

// Runs each row set on one fixed batch, with d as the default so that unrouted items stay visible.
// Item x occurs under both r1 and r2, which shows whether moved items keep their own resource and
// scope, and s2 has a single item, which shows whether an emptied scope disappears.
template <class Data>
void RunItemCases(const std::vector<ItemCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Harness<Data> h;
    ASSERT_OK(h.Create("default_pipelines: [$/d]\ntable:\n" + c.yaml));
    EXPECT_OK(h.Consume("r1[s1(x y) s2(z)] r2[s3(x)]"));
    EXPECT_EQ(h.Delivered(), c.delivered);
  }
}

// In the second case both x spans are copied to a and stay in the batch; the next row then moves x
// and z to b. Only y is left, so d gets r1[s1(y)] with neither s2 nor r2, as both have been
// emptied.
TEST(RoutingConnectorTest, SpanContext) {
  RunItemCases<ptrace::Traces>({
      {"  - {context: span, condition: 'name == \"x\"', pipelines: [$/a]}\n",
       "a: r1[s1(x)] r2[s3(x)]; b: ; d: r1[s1(y) s2(z)]"},
      {"  - {condition: 'span.name == \"x\"', action: copy, pipelines: [$/a]}\n"
       "  - {condition: 'span.name == \"x\" or span.name == \"z\"', pipelines: [$/b]}\n",
       "a: r1[s1(x)] r2[s3(x)]; b: r1[s1(x) s2(z)] r2[s3(x)]; d: r1[s1(y)]"},
      {"  - {context: log, condition: 'true', pipelines: [$/a]}\n"
       "  - {context: metric, condition: 'true', pipelines: [$/a]}\n"
       "  - {context: datapoint, condition: 'true', pipelines: [$/a]}\n",
       "a: ; b: ; d: r1[s1(x y) s2(z)] r2[s3(x)]"},
  });
}

// The second case gives no context key; the "log." prefix of the path makes it a record-level row.
// Its condition also reads the enclosing resource, so the x under r1 stays behind and only the one
// under r2 moves.
TEST(RoutingConnectorTest, LogContext) {
  RunItemCases<plog::Logs>({
      {"  - {context: log, condition: 'body == \"y\"', pipelines: [$/a]}\n",
       "a: r1[s1(y)]; b: ; d: r1[s1(x) s2(z)] r2[s3(x)]"},
      {"  - {condition: 'log.body == \"x\" and resource.attributes[\"id\"] == \"r2\"', pipelines: [$/a]}\n",
       "a: r2[s3(x)]; b: ; d: r1[s1(x y) s2(z)]"},
      {"  - {context: span, condition: 'true', pipelines: [$/a]}\n"
       "  - {context: metric, condition: 'true', pipelines: [$/a]}\n",
       "a: ; b: ; d: r1[s1(x y) s2(z)] r2[s3(x)]"},
  });
}

// Metric rows move whole metrics, while data point rows look at the points' own attributes. The
// second case works because the metrics made from text carry a point whose "id" equals the
// metric's name.
TEST(RoutingConnectorTest, MetricAndDataPointContexts) {
  RunItemCases<pmetric::Metrics>({
      {"  - {context: metric, condition: 'name == \"z\"', pipelines: [$/a]}\n",
       "a: r1[s2(z)]; b: ; d: r1[s1(x y)] r2[s3(x)]"},
      {"  - {context: datapoint, condition: 'attributes[\"id\"] == \"x\"', pipelines: [$/a]}\n",
       "a: r1[s1(x)] r2[s3(x)]; b: ; d: r1[s1(y) s2(z)]"},
      {"  - {context: span, condition: 'true', pipelines: [$/a]}\n"
       "  - {context: log, condition: 'true', pipelines: [$/a]}\n",
       "a: ; b: ; d: r1[s1(x y) s2(z)] r2[s3(x)]"},
  });
}

// A data point row splits a gauge: each side gets a gauge with its own points.
TEST(RoutingConnectorTest, DataPointsSplitAMetric) {
  Harness<pmetric::Metrics> h;
  ASSERT_OK(
      h.Create("default_pipelines: [$/d]\ntable:\n"
               "  - {context: datapoint, condition: 'attributes[\"keep\"] == true', pipelines: [$/a]}\n"));
  pmetric::Metrics md = Make<pmetric::Metrics>("r1[s1(g)]");
  // Changes made through g land in md, so the points and metadata added here are part of the batch
  // that is sent.
  auto g = md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0);
  g.Metadata().PutStr("m", "v");
  auto pts = g.Gauge().DataPoints();
  // With the point that came from the text form, g now has three: one without "keep", one true and
  // one false. Only the true one meets the condition, so the split must be one point to a and two
  // to d.
  pts.AppendEmpty().Attributes().PutBool("keep", true);
  pts.AppendEmpty().Attributes().PutBool("keep", false);
  ASSERT_OK(h.conn->ConsumeMetrics(Context(), md));
  ASSERT_EQ(h.a->Batches().size(), 1u);
  ASSERT_EQ(h.d->Batches().size(), 1u);
  auto routed = h.a->Batches()[0].ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0);
  ASSERT_EQ(routed.Type(), pmetric::MetricTypeGauge);
  EXPECT_EQ(routed.Name(), "g");
  // The routed gauge is a separate metric, so its name and metadata have to be carried over along
  // with the point.
  EXPECT_EQ(routed.Metadata().Get("m").first.Str(), "v");
  ASSERT_EQ(routed.Gauge().DataPoints().Len(), 1);
  EXPECT_TRUE(routed.Gauge().DataPoints().At(0).Attributes().Get("keep").first.Bool());
  auto rest = h.d->Batches()[0].ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0);
  EXPECT_EQ(rest.Gauge().DataPoints().Len(), 2);  // the label point and keep=false
}

// A statement's editor runs on every item it matches before the item travels.
TEST(RoutingConnectorTest, EditsTravelWithTheData) {
  Harness<plog::Logs> h;
  ASSERT_OK(
      h.Create("default_pipelines: [$/d]\ntable:\n"
               "  - {context: log, action: copy, statement: 'delete_key(attributes, \"secret\") where body == "
               "\"x\"', pipelines: [$/a]}\n"));
  plog::Logs ld = Make<plog::Logs>("r1[s1(x y)]");
  // Both records get the key, so the one whose body is y shows that the edit is limited to records
  // the where clause matches.
  for (int i = 0; i < 2; ++i)
    ld.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(i).Attributes().PutStr("secret", "s");
  ASSERT_OK(h.conn->ConsumeLogs(Context(), ld));
  auto routed = h.a->Batches().at(0).ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
  EXPECT_FALSE(routed.At(0).Attributes().Get("secret").second);
  auto rest = h.d->Batches().at(0).ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
  ASSERT_EQ(rest.Len(), 2);
  EXPECT_FALSE(rest.At(0).Attributes().Get("secret").second);  // copied: the edit stays in the batch
  EXPECT_TRUE(rest.At(1).Attributes().Get("secret").second);
}

// A record whose statement fails stays in the batch; only "propagate" fails the call, and then
// nothing is delivered.
TEST(RoutingConnectorTest, ErrorModes) {
  // The resource row comes first and takes r2 out of the batch, so its record y never reaches
  // ParseJSON. Under "propagate" that earlier match must be held back as well once the log row
  // fails.
  const std::string table =
      "default_pipelines: [$/d]\ntable:\n"
      "  - {context: resource, condition: 'attributes[\"id\"] == \"r2\"', pipelines: [$/b]}\n"
      "  - {context: log, condition: 'ParseJSON(body)[\"k\"] == \"v\"', pipelines: [$/a]}\n";
  // The three bodies under r1 cover the outcomes of the log row: the first parses and matches, x
  // is not JSON and makes the condition fail, and the last parses but holds "w", so it does not
  // match.
  const std::string batch = "r1[s1({\"k\":\"v\"} x {\"k\":\"w\"})] r2[s2(y)]";
  // An empty mode leaves the error_mode line out, which checks that the default also lets the call
  // succeed.
  for (const std::string mode : {"ignore", "silent", ""}) {
    SCOPED_TRACE(mode);
    Harness<plog::Logs> h;
    ASSERT_OK(h.Create((mode.empty() ? "" : "error_mode: " + mode + "\n") + table));
    EXPECT_OK(h.Consume(batch));
    EXPECT_EQ(h.Delivered(), "a: r1[s1({\"k\":\"v\"})]; b: r2[s2(y)]; d: r1[s1(x {\"k\":\"w\"})]");
  }
  Harness<plog::Logs> h;
  ASSERT_OK(h.Create("error_mode: propagate\n" + table));
  Error err = h.Consume(batch);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("JSON"), std::string::npos) << err.Message();
  EXPECT_EQ(h.Delivered(), "a: ; b: ; d: ");
}

// One connector, many threads, each with its own batch.
TEST(RoutingConnectorTest, ConcurrentBatches) {
  Harness<plog::Logs> h;
  ASSERT_OK(
      h.Create("default_pipelines: [$/d]\ntable:\n"
               "  - {context: log, condition: 'body == \"x\"', pipelines: [$/a]}\n"
               "  - {context: log, condition: 'body == \"y\"', action: copy, pipelines: [$/a, $/b]}\n"));
  // Eight threads with 50 batches each make 400 calls to Consume. Every batch moves x to a and
  // copies y to a and b, so a is called twice per batch (800), b once (400), and d once (400) with
  // the remaining y and z.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_OK(h.Consume("r1[s1(x y z)]"));
    });
  }
  // Joining before any count is read makes the totals final, and it keeps h alive for as long as
  // the threads refer to it.
  for (auto& t : threads) t.join();
  const auto a = h.a->Got();
  ASSERT_EQ(a.size(), 800u);
  EXPECT_EQ(h.b->Got().size(), 400u);
  EXPECT_EQ(h.d->Got().size(), 400u);
  for (const auto& got : h.d->Got()) EXPECT_EQ(got, "r1[s1(y z)]");
}

}  // namespace
}  // namespace kes::routingconnector
