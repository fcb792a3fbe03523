/*
 * Tests the configuration and the four connectors through the factory. Decode lays YAML over the
 * default configuration; Harness::Create validates the result, builds a connector with a fake
 * clock and a Sink as its next consumer, and keeps it in the field for its signal. A test then
 * consumes a hand-built batch, and Show renders what the Sink received as one string to compare.
 * Create has to succeed before a consume call, since the connector fields start out null.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collection/connector/countconnector/config.h"
#include "collection/connector/countconnector/factory.h"
#include "core/base/clock.h"
#include "core/confmap/confmap.h"
#include "core/consumer/consumererror/consumererror.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"
#include "core/processor/processortest/processortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::countconnector {
namespace {

// Starts from the factory's defaults, not from an empty Config, so a section the YAML leaves out
// still holds its default metric. Conditions are not checked here; that is left to Validate.
Result<Config> Decode(std::string_view yaml) {
  return processortest::DecodeOver<Config>(NewFactory()->CreateDefaultConfig(), yaml);
}

// The names come out sorted, as the map is ordered by key.
std::vector<std::string> Names(const std::map<std::string, MetricInfo>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(FactoryTest, TypeStabilitiesAndDefaults) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type(), component::MustNewType("count"));
  EXPECT_EQ(f->TracesToMetricsStability(), component::StabilityLevelAlpha);
  EXPECT_EQ(f->MetricsToMetricsStability(), component::StabilityLevelAlpha);
  EXPECT_EQ(f->LogsToMetricsStability(), component::StabilityLevelAlpha);
  EXPECT_EQ(f->ProfilesToMetricsStability(), component::StabilityLevelAlpha);
  // A sample of the signal pairs that do not end in metrics; these must report no support.
  for (auto s : {f->TracesToTracesStability(), f->MetricsToLogsStability(), f->LogsToLogsStability(),
                 f->ProfilesToProfilesStability(), f->TracesToProfilesStability()}) {
    EXPECT_EQ(s, component::StabilityLevelUndefined);
  }
  const auto holder = f->CreateDefaultConfig();
  // A reference into the holder, which therefore has to stay alive to the end of the test.
  const Config& cfg = confmap::ConfigAs<Config>(*holder);
  // Pairs a pointer to each section with its expected metric name and description, so one loop can
  // check the six sections.
  const std::vector<std::pair<const std::map<std::string, MetricInfo>*, std::pair<std::string, std::string>>> want = {
      {&cfg.Spans, {"trace.span.count", "The number of spans observed."}},
      {&cfg.SpanEvents, {"trace.span.event.count", "The number of span events observed."}},
      {&cfg.Metrics, {"metric.count", "The number of metrics observed."}},
      {&cfg.DataPoints, {"metric.datapoint.count", "The number of data points observed."}},
      {&cfg.Logs, {"log.record.count", "The number of log records observed."}},
      {&cfg.Profiles, {"profile.count", "The number of profiles observed."}},
  };
  for (const auto& [section, metric] : want) {
    // Fatal on purpose: the next line dereferences begin(), which an empty section would not
    // allow.
    ASSERT_EQ(section->size(), 1u);
    const auto& [name, info] = *section->begin();
    EXPECT_EQ(name, metric.first);
    EXPECT_EQ(info.Description, metric.second);
    EXPECT_TRUE(info.Conditions.empty());
    EXPECT_TRUE(info.Attributes.empty());
  }
  // The defaults must pass their own validation, or an empty configuration could not be used.
  EXPECT_OK(cfg.Validate());
}

TEST(ConfigTest, SectionsReplaceOnlyTheirDefault) {
  // Covers three ways a section can arrive: spans given but empty, logs given with a metric, and
  // metrics not given. The unknown top-level key must not make decoding fail.
  auto cfg = Decode(
      "spans: {}\n"
      "logs:\n  my.logs:\n    description: mine\n    condition: ['false']\n"
      "    attributes: [{key: env, default_value: prod}, {key: n, default_value: 3}]\n"
      "unknown_key: 1\n");
  ASSERT_OK(cfg);
  // An empty section counts as not given, so the default stays.
  EXPECT_EQ(Names(cfg->Spans), std::vector<std::string>{"trace.span.count"});
  // The default log.record.count is gone: a section with a metric replaces the default instead of
  // adding to it.
  EXPECT_EQ(Names(cfg->Logs), std::vector<std::string>{"my.logs"});
  EXPECT_EQ(Names(cfg->Metrics), std::vector<std::string>{"metric.count"});
  const MetricInfo& info = cfg->Logs.at("my.logs");
  EXPECT_EQ(info.Description, "mine");
  EXPECT_TRUE(info.Conditions.empty());  // "condition" is not a key: ignored
  ASSERT_EQ(info.Attributes.size(), 2u);
  EXPECT_EQ(info.Attributes[0].Key, "env");
  // The default was written as the number 3, so this shows that a value other than a string is
  // accepted.
  ASSERT_TRUE(info.Attributes[1].DefaultValue.has_value());
  EXPECT_OK(cfg->Validate());
}

// Each case holds one configuration and the start of the message Validate must give. The condition
// cases use syntax errors, unknown paths and, under metrics, the function IsRootSpan, which that
// section does not offer. An empty expected message marks a valid configuration.
TEST(ConfigTest, Validation) {
  struct Case {
    std::string yaml;
    std::string error;  // a prefix of the message
  };
  const std::vector<Case> cases = {
      {"spans: {'': {}}\n", "spans: metric name missing"},
      {"spanevents: {'': {}}\n", "spanevents: metric name missing"},
      {"metrics: {'': {}}\n", "metrics: metric name missing"},
      {"datapoints: {'': {}}\n", "datapoints: metric name missing"},
      {"logs: {'': {}}\n", "logs: metric name missing"},
      {"profiles: {'': {}}\n", "profiles: metric name missing"},
      {"spans: {s: {conditions: ['name ==']}}\n", "spans condition: metric \"s\": "},
      {"spanevents: {s: {conditions: ['nosuch == 1']}}\n", "spanevents condition: metric \"s\": "},
      {"metrics: {m: {conditions: ['IsRootSpan()']}}\n", "metrics condition: metric \"m\": "},
      {"datapoints: {d: {conditions: ['x(']}}\n", "datapoints condition: metric \"d\": "},
      {"logs: {l: {conditions: ['body ==']}}\n", "logs condition: metric \"l\": "},
      {"profiles: {p: {conditions: ['nosuch == 1']}}\n", "profiles condition: metric \"p\": "},
      {"metrics: {m: {attributes: [{key: a}]}}\n", "metrics attributes not supported: metric \"m\""},
      {"spans: {s: {attributes: [{default_value: x}]}}\n", "spans attributes: metric \"s\": attribute key missing"},
      {"datapoints: {d: {attributes: [{key: ''}]}}\n", "datapoints attributes: metric \"d\": attribute key missing"},
      {"logs: {l: {attributes: [{key: ''}]}}\n", "logs attributes: metric \"l\": attribute key missing"},
      // Sections are checked in their order: spans before logs.
      {"logs: {'': {}}\nspans: {'': {}}\n", "spans: metric name missing"},
      // Conditions that name their own or a higher context, and the section's functions.
      {"spans: {s: {conditions: ['span.name == \"a\" and resource.attributes[\"x\"] == \"y\"', 'IsRootSpan()']}}\n"
       "metrics: {m: {conditions: ['HasAttrOnDatapoint(\"k\", \"v\")']}}\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = Decode(c.yaml);
    // Decoding has to succeed even for the bad cases, which shows that the problem is reported by
    // Validate.
    ASSERT_OK(cfg);
    Error err = cfg->Validate();
    // An empty prefix would match any message, so the valid case has to be handled before the
    // prefix comparison.
    if (c.error.empty()) {
      EXPECT_OK(err);
      continue;
    }
    ASSERT_TRUE(err);
    // Only the start is compared, since the parser's own wording follows the prefix for a
    // condition that does not parse. The full message is printed on failure.
    EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error) << err.Message();
  }
}

// Keeps every metrics batch it is given.
class Sink final : public consumer::Metrics {
 public:
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeMetrics(const Context&, const pmetric::Metrics& md) override {
    // Needed for ConcurrentBatches, where eight threads deliver to the same Sink.
    std::lock_guard lk(mu);
    got.push_back(md);
    // The batch is kept even when an error is returned, so a test can set err and still look at
    // got.
    return err;
  }
  std::mutex mu;
  std::vector<pmetric::Metrics> got;
  // Empty by default, so the Sink accepts batches until a test sets it.
  Error err;
};

// The output as text: per resource "{attrs} <metric>=<point>,<point> ..." with points
// "[k=v ...]count@start-end", metrics in name order, points in attribute order.
std::string Show(const pmetric::Metrics& md) {
  std::string out;
  for (int64_t r = 0; r < md.ResourceMetrics().Len(); ++r) {
    const auto rm = md.ResourceMetrics().At(r);
    if (!out.empty()) out += " | ";
    // Resources are told apart by their "id" attribute. A test resource with any attributes has to
    // carry one, while a resource without attributes shows as {}.
    out += rm.Resource().Attributes().Len() > 0
               ? "{" + std::string(rm.Resource().Attributes().Get("id").first.Str()) + "}"
               : "{}";
    // The checks in this function are of the EXPECT kind because the ASSERT macros need a function
    // that returns void.
    EXPECT_EQ(rm.ScopeMetrics().Len(), 1);
    const auto sm = rm.ScopeMetrics().At(0);
    EXPECT_EQ(sm.Scope().Name(), "kescol/collection/connector/countconnector");
    // An ordered map, so the text does not depend on the order in which the connector appended its
    // metrics.
    std::map<std::string, std::string> metrics;
    for (int64_t m = 0; m < sm.Metrics().Len(); ++m) {
      const auto metric = sm.Metrics().At(m);
      EXPECT_EQ(metric.Type(), pmetric::MetricTypeSum);
      EXPECT_TRUE(metric.Sum().IsMonotonic());
      EXPECT_EQ(metric.Sum().AggregationTemporality(), pmetric::AggregationTemporalityDelta);
      std::vector<std::string> points;
      for (int64_t p = 0; p < metric.Sum().DataPoints().Len(); ++p) {
        const auto dp = metric.Sum().DataPoints().At(p);
        std::string attrs;
        // Attributes keep the order of the map they are in; only the points are sorted. A
        // two-attribute point reads like [a=1 b=2].
        dp.Attributes().Range([&](std::string_view k, pcommon::Value v) {
          attrs += (attrs.empty() ? "" : " ") + std::string(k) + "=" + v.AsString();
          return true;
        });
        points.push_back("[" + attrs + "]" + std::to_string(dp.IntValue()) + "@" +
                         std::to_string(static_cast<uint64_t>(dp.StartTimestamp())) + "-" +
                         std::to_string(static_cast<uint64_t>(dp.Timestamp())));
      }
      // Sorting the finished strings gives a stable order, for example [env=dev] before
      // [env=prod], whatever order the points were appended in.
      std::sort(points.begin(), points.end());
      std::string joined;
      for (const auto& p : points) joined += (joined.empty() ? "" : ",") + p;
      metrics[std::string(metric.Name())] = joined;
    }
    for (const auto& [name, points] : metrics) out += " " + name + "=" + points;
  }
  return out;
}

// The time expected where no item time was seen. No test sets the fake clock, so this has to equal
// the clock's initial reading.
constexpr uint64_t kNow = 1'700'000'000'000'000'000ULL;

// Owns the clock, the Sink and the connectors for one test case. A new Harness per case keeps
// batches of an earlier case out of Last().
struct Harness {
  // Returns a decoding, validation or factory error to the caller. On success the connector is
  // also stored under its own type, because the returned component pointer has no consume methods.
  Result<std::shared_ptr<component::Component>> Create(const std::string& yaml, pipeline::Signal signal) {
    auto cfg = Decode(yaml);
    if (!cfg.ok()) return cfg.error();
    // Comes before the factory call, so a configuration with a bad condition ends here with
    // Validate's message.
    if (Error err = cfg->Validate()) return err;
    auto f = NewFactory();
    auto config = confmap::NewConfig(std::move(*cfg));
    connector::Settings set;
    set.ID = component::MustNewID("count");
    // The fake clock is handed over at creation only. The consume calls below pass a plain
    // Context, so the connector has to hold on to the clock it was built with.
    const Context ctx = WithClock(Context(), clock);
    if (signal == pipeline::SignalTraces) return Keep(f->CreateTracesToMetrics(ctx, set, config, sink), traces);
    if (signal == pipeline::SignalMetrics) return Keep(f->CreateMetricsToMetrics(ctx, set, config, sink), metrics);
    if (signal == pipeline::SignalLogs) return Keep(f->CreateLogsToMetrics(ctx, set, config, sink), logs);
    // Any signal other than the three above ends up here, so the tests pass SignalProfiles for it.
    return Keep(f->CreateProfilesToMetrics(ctx, set, config, sink), profiles);
  }
  template <class T>
  static Result<std::shared_ptr<component::Component>> Keep(Result<std::shared_ptr<T>> r, std::shared_ptr<T>& into) {
    // On failure the target field is left as it was.
    if (!r.ok()) return r.error();
    into = *r;
    return std::shared_ptr<component::Component>(into);
  }
  std::string Last() {
    EXPECT_FALSE(sink->got.empty());
    // The expectation above does not stop the test, so the empty case is tested again before
    // back(), which must not be called on an empty vector.
    return sink->got.empty() ? "<none>" : Show(sink->got.back());
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<connector::Traces> traces;
  std::shared_ptr<connector::Metrics> metrics;
  std::shared_ptr<connector::Logs> logs;
  std::shared_ptr<xconnector::Profiles> profiles;
};

// Each section keeps its own time window. Two resources: r1 with spans a (100-200, attr env=prod) and b (150-300,
// env=dev, two events), r2 with span c (times zero, no attributes; scope attribute env=scope).
ptrace::Traces SampleTraces() {
  ptrace::Traces td = ptrace::NewTraces();
  auto r1 = td.ResourceSpans().AppendEmpty();
  r1.Resource().Attributes().PutStr("id", "r1");
  // Present on r1 only, so a split by region can count r1's spans but none of r2's.
  r1.Resource().Attributes().PutStr("region", "eu");
  auto spans = r1.ScopeSpans().AppendEmpty().Spans();
  auto a = spans.AppendEmpty();
  a.SetName("a");
  a.SetStartTimestamp(pcommon::Timestamp(100));
  a.SetEndTimestamp(pcommon::Timestamp(200));
  a.Attributes().PutStr("env", "prod");
  auto b = spans.AppendEmpty();
  b.SetName("b");
  b.SetStartTimestamp(pcommon::Timestamp(150));
  b.SetEndTimestamp(pcommon::Timestamp(300));
  b.Attributes().PutStr("env", "dev");
  // Later than the end of its span (300), so a mix-up of the span and event windows would show in
  // the output.
  auto e1 = b.Events().AppendEmpty();
  e1.SetTimestamp(pcommon::Timestamp(400));
  e1.Attributes().PutStr("k", "x");
  // Has no timestamp. The expected event window of 400-400 shows that a zero time is skipped and
  // does not become the start.
  b.Events().AppendEmpty().Attributes().PutStr("k", "y");
  auto r2 = td.ResourceSpans().AppendEmpty();
  r2.Resource().Attributes().PutStr("id", "r2");
  auto ss2 = r2.ScopeSpans().AppendEmpty();
  // Span c has no env of its own, so a split by env must find the value "scope" here.
  ss2.Scope().Attributes().PutStr("env", "scope");
  ss2.Spans().AppendEmpty().SetName("c");
  return td;
}

// Runs the same two resources through different configurations. In r1 the span window is 100-300,
// from the earliest start and the latest end of a and b; r2 has no times, so its points carry the
// clock's time at both ends.
TEST(CountConnectorTest, TracesCounts) {
  const std::string now = std::to_string(kNow);
  struct Case {
    std::string yaml;
    std::string out;
  };
  // In the case with two conditions, a matches by attribute and c by name, so each resource counts
  // one span. The point of r1 still reads 100-300 although a itself ended at 200.
  const std::vector<Case> cases = {
      // Defaults: spans per resource, span events only where there are some; r2 saw no time.
      {"", "{r1} trace.span.count=[]2@100-300 trace.span.event.count=[]2@400-400 | {r2} trace.span.count=[]1@" + now +
               "-" + now},
      {"spans: {by.env: {attributes: [{key: env}]}}\nspanevents: {by.k: {attributes: [{key: k}]}}\n",
       "{r1} by.env=[env=dev]1@100-300,[env=prod]1@100-300 by.k=[k=x]1@400-400,[k=y]1@400-400 | {r2} "
       "by.env=[env=scope]1@" +
           now + "-" + now},
      // Span events do not see their span's attributes; a default stands in.
      {"spans: {}\nspanevents: {e: {attributes: [{key: env, default_value: none}]}}\n",
       "{r1} e=[env=none]2@400-400 trace.span.count=[]2@100-300 | {r2} trace.span.count=[]1@" + now + "-" + now},
      // Found on the resource; missing everywhere without default: not counted.
      {"spans: {by.region: {attributes: [{key: region}]}}\nspanevents: {none: {attributes: [{key: nope}]}}\n",
       "{r1} by.region=[region=eu]2@100-300"},
      {"spans: {prod: {conditions: ['attributes[\"env\"] == \"prod\"', 'name == \"c\"']}}\n"
       "spanevents: {x: {conditions: ['spanevent.attributes[\"k\"] == \"x\"']}}\n",
       "{r1} prod=[]1@100-300 x=[]1@400-400 | {r2} prod=[]1@" + now + "-" + now},
      {"spans: {roots: {conditions: ['IsRootSpan() and resource.attributes[\"id\"] == \"r2\"']}}\nspanevents: "
       "{x: {conditions: ['false']}}\n",
       "{r2} roots=[]1@" + now + "-" + now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Harness h;
    ASSERT_OK(h.Create(c.yaml, pipeline::SignalTraces));
    // The connector must declare that it leaves its input unchanged.
    EXPECT_FALSE(h.traces->Capabilities().MutatesData);
    ASSERT_OK(h.traces->ConsumeTraces(Context(), SampleTraces()));
    // The whole string is compared, so an extra resource, metric or point fails the case as well
    // as a missing one.
    EXPECT_EQ(h.Last(), c.out);
  }
}

TEST(CountConnectorTest, EqualAttributeSetsInAnyOrderShareAPoint) {
  Harness h;
  // Both keys lack a default, so a record needs both attributes to be counted.
  ASSERT_OK(h.Create("logs: {l: {attributes: [{key: a}, {key: b}]}}\n", pipeline::SignalLogs));
  plog::Logs ld = plog::NewLogs();
  auto records = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  auto first = records.AppendEmpty();
  first.Attributes().PutStr("a", "1");
  first.Attributes().PutStr("b", "2");
  first.SetTimestamp(pcommon::Timestamp(10));
  // Earlier than the record's own time. If observed times were used, the window would start at 5
  // and not at 10.
  first.SetObservedTimestamp(pcommon::Timestamp(5));
  // Holds the same two pairs as the first record but inserted in reverse; it must raise the first
  // point to 2, not open a second one.
  auto second = records.AppendEmpty();
  second.Attributes().PutStr("b", "2");
  second.Attributes().PutStr("a", "1");
  // The record's only time is the observed one, which must not push the end of the window to 50.
  second.SetObservedTimestamp(pcommon::Timestamp(50));
  ASSERT_OK(h.logs->ConsumeLogs(Context(), ld));
  EXPECT_EQ(h.Last(), "{} l=[a=1 b=2]2@10-10");
}

// The one record fails the condition, so the resource is left out of the output, yet the next
// consumer is still called once.
TEST(CountConnectorTest, NothingCountedStillSendsABatch) {
  Harness h;
  ASSERT_OK(h.Create("logs: {l: {conditions: ['false']}}\n", pipeline::SignalLogs));
  plog::Logs ld = plog::NewLogs();
  ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  ASSERT_OK(h.logs->ConsumeLogs(Context(), ld));
  ASSERT_EQ(h.sink->got.size(), 1u);
  EXPECT_EQ(h.sink->got[0].ResourceMetrics().Len(), 0);
}

// Sends one data point of each of the five kinds, so that each kind is shown to be visited, and
// checks two data point metrics next to the default metric count.
TEST(CountConnectorTest, MetricsCounts) {
  Harness h;
  // The first metric splits by k and falls back to the number 0; the second, with an empty body,
  // counts each point.
  ASSERT_OK(
      h.Create("datapoints: {dp: {attributes: [{key: k, default_value: 0}]}, all: {}}\n", pipeline::SignalMetrics));
  pmetric::Metrics md = pmetric::NewMetrics();
  auto ms = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
  auto g = ms.AppendEmpty();
  g.SetName("g");
  auto p1 = g.SetEmptyGauge().DataPoints().AppendEmpty();
  // The start time of an input point must be ignored: if it were used, the window would begin at 1
  // instead of 20.
  p1.SetStartTimestamp(pcommon::Timestamp(1));
  p1.SetTimestamp(pcommon::Timestamp(20));
  p1.Attributes().PutStr("k", "v");
  auto h1 = ms.AppendEmpty();
  h1.SetName("h");
  h1.SetEmptyHistogram().DataPoints().AppendEmpty().SetTimestamp(pcommon::Timestamp(30));
  auto e = ms.AppendEmpty();
  e.SetEmptyExponentialHistogram().DataPoints().AppendEmpty().SetTimestamp(pcommon::Timestamp(25));
  // A summary point without a time: it is counted but does not move the window.
  ms.AppendEmpty().SetEmptySummary().DataPoints().AppendEmpty();
  ms.AppendEmpty().SetEmptySum().DataPoints().AppendEmpty().SetTimestamp(pcommon::Timestamp(40));
  ASSERT_OK(h.metrics->ConsumeMetrics(Context(), md));
  const std::string now = std::to_string(kNow);
  // The times 20, 30, 25 and 40 give the window 20-40. Only the gauge point has k=v, so the other
  // four fall under k=0. The metric count of 5 carries the clock's time, as metrics report no time
  // of their own.
  EXPECT_EQ(h.Last(), "{} all=[]5@20-40 dp=[k=0]4@20-40,[k=v]1@20-40 metric.count=[]5@" + now + "-" + now);
}

// Each batch mixes a good item with a bad one, which shows that the good item's count is withheld
// as well.
TEST(CountConnectorTest, BatchErrorsArePermanentAndSendNothing) {
  struct Case {
    std::string yaml;
    pipeline::Signal signal;
    std::string error;
  };
  // The logs message names log.body although the YAML says body, so the condition is reported with
  // its context spelled out. The profiles range [0, 0) comes from an empty attribute table.
  const std::vector<Case> cases = {
      {"", pipeline::SignalMetrics, "Permanent error: metric \"empty\": invalid metric type: Empty"},
      {"logs: {l: {conditions: ['ParseJSON(body)[\"k\"] == 1']}}\n", pipeline::SignalLogs,
       "Permanent error: failed to eval condition: ParseJSON(log.body)[\"k\"] == 1, "},
      {"", pipeline::SignalProfiles, "Permanent error: attribute index 7 out of bounds [0, 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Harness h;
    ASSERT_OK(h.Create(c.yaml, c.signal));
    Error err;
    if (c.signal == pipeline::SignalMetrics) {
      pmetric::Metrics md = pmetric::NewMetrics();
      auto ms = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
      // A name but no kind set, which is the case ForEachDataPoint answers with false.
      ms.AppendEmpty().SetName("empty");
      ms.AppendEmpty().SetEmptyGauge().DataPoints().AppendEmpty();
      err = h.metrics->ConsumeMetrics(Context(), md);
    } else if (c.signal == pipeline::SignalLogs) {
      plog::Logs ld = plog::NewLogs();
      auto records = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
      records.AppendEmpty().Body().SetStr("{\"k\":1}");
      // Parses as a condition input only at run time: the configuration is valid, and the failure
      // appears when this body is evaluated.
      records.AppendEmpty().Body().SetStr("not json");
      err = h.logs->ConsumeLogs(Context(), ld);
    } else {
      pprofile::Profiles pd = pprofile::NewProfiles();
      auto profiles = pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles();
      profiles.AppendEmpty();
      // No dictionary entries were added to this batch, so index 7 cannot resolve.
      profiles.AppendEmpty().AttributeIndices().Append(7);
      err = h.profiles->ConsumeProfiles(Context(), pd);
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error) << err.Message();
    // Permanent, because sending the same batch again would fail in the same way.
    EXPECT_TRUE(consumererror::IsPermanent(err));
    // Not even an empty batch may arrive, unlike in NothingCountedStillSendsABatch.
    EXPECT_TRUE(h.sink->got.empty());
  }
}

TEST(CountConnectorTest, ProfilesCounts) {
  Harness h;
  ASSERT_OK(h.Create("profiles: {p: {attributes: [{key: thread}]}}\n", pipeline::SignalProfiles));
  pprofile::Profiles pd = pprofile::NewProfiles();
  auto dict = pd.Dictionary();
  // Puts the empty string at index 0 and "thread" at index 1, the index the attribute entry uses
  // below for its key.
  dict.StringTable().Append("", "thread");
  auto entry = dict.AttributeTable().AppendEmpty();
  entry.SetKeyStrindex(1);
  entry.Value().SetStr("main");
  auto rp = pd.ResourceProfiles().AppendEmpty();
  rp.Resource().Attributes().PutStr("id", "r");
  auto profiles = rp.ScopeProfiles().AppendEmpty().Profiles();
  auto p = profiles.AppendEmpty();
  // Points to entry 0 of the attribute table, so this profile resolves to thread=main.
  p.AttributeIndices().Append(0);
  p.SetTime(pcommon::Timestamp(77));
  profiles.AppendEmpty().SetTime(pcommon::Timestamp(99));  // no thread attribute: not counted
  ASSERT_OK(h.profiles->ConsumeProfiles(Context(), pd));
  // The count is 1 but the window runs to 99: the second profile reported its time before it was
  // found to lack the attribute.
  EXPECT_EQ(h.Last(), "{r} p=[thread=main]1@77-99");
}

// Uses a batch that counts without errors, so the only failure is the one the Sink returns. It
// must come back with its message unchanged and not marked permanent, leaving the decision to
// retry with the caller.
TEST(CountConnectorTest, DownstreamErrorIsReturnedAsIs) {
  Harness h;
  ASSERT_OK(h.Create("", pipeline::SignalTraces));
  h.sink->err = NewError("downstream");
  Error err = h.traces->ConsumeTraces(Context(), SampleTraces());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "downstream");
  EXPECT_FALSE(consumererror::IsPermanent(err));
  // Start ignores its host, so a null one will do, and neither call is needed for consuming, as
  // the other tests show.
  EXPECT_OK(h.traces->Start(Context(), nullptr));
  EXPECT_OK(h.traces->Shutdown(Context()));
}

// One connector counting from several threads at once, each with its own batch.
TEST(CountConnectorTest, ConcurrentBatches) {
  Harness h;
  // The condition drops span c, the only item of r2, so r2 must be absent from the results. Span
  // events keep their default metric.
  ASSERT_OK(h.Create("spans: {by.env: {attributes: [{key: env}], conditions: ['span.name != \"c\"']}}\n",
                     pipeline::SignalTraces));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // A new batch is built on each round, so the threads share the connector and the Sink but no
      // input.
      for (int i = 0; i < 25; ++i) EXPECT_OK(h.traces->ConsumeTraces(Context(), SampleTraces()));
    });
  }
  // Joining first is what allows got to be read below without taking the lock.
  for (auto& t : threads) t.join();
  // 8 threads with 25 batches each make 200; a batch lost or sent twice would change the number.
  ASSERT_EQ(h.sink->got.size(), 200u);
  for (const auto& md : h.sink->got) {
    // The order of arrival is not fixed, so the batches have to be identical. Counts leaking
    // between calls would show here as numbers above 1 for the spans or above 2 for the events.
    EXPECT_EQ(Show(md), "{r1} by.env=[env=dev]1@100-300,[env=prod]1@100-300 trace.span.event.count=[]2@400-400");
  }
}

}  // namespace
}  // namespace kes::countconnector
