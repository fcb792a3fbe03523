#include "collection/processor/filterprocessor/filter_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collection/processor/filterprocessor/factory.h"
#include "collection/processor/filterprocessor/filter_test_util.h"
#include "core/consumer/consumer.h"
#include "core/consumer/xconsumer.h"
#include "core/featuregate/registry.h"
#include "core/processor/processorhelper/processorhelper.h"
#include "tools/testmain/status_matchers.h"

namespace kes::filterprocessor {
namespace {

using testutil::Decode;
using testutil::Harness;

constexpr std::string_view kNothing = "<nothing passed on>";

// Per signal: the batch from text, the processor from the factory with a consumer that renders
// what it receives, the counter's name.
template <class Data>
struct SignalOf;

template <>
struct SignalOf<ptrace::Traces> {
  static constexpr std::string_view kCounter = "kescol_processor_filter_spans.filtered";
  static ptrace::Traces Make(std::string_view t) { return testutil::Traces(t); }
  static auto Create(const processor::Settings& set, const component::ConfigPtr& cfg, std::string* out) {
    auto next = consumer::NewTraces([out](const Context&, const ptrace::Traces& td) {
      *out = testutil::Render(td);
      return Error();
    });
    return NewFactory()->CreateTraces(Context(), set, cfg, *next);
  }
  template <class P>
  static Error Consume(P& p, const ptrace::Traces& d) {
    return p.ConsumeTraces(Context(), d);
  }
};

template <>
struct SignalOf<pmetric::Metrics> {
  static constexpr std::string_view kCounter = "kescol_processor_filter_datapoints.filtered";
  static pmetric::Metrics Make(std::string_view t) { return testutil::Metrics(t); }
  static auto Create(const processor::Settings& set, const component::ConfigPtr& cfg, std::string* out) {
    auto next = consumer::NewMetrics([out](const Context&, const pmetric::Metrics& md) {
      *out = testutil::Render(md);
      return Error();
    });
    return NewFactory()->CreateMetrics(Context(), set, cfg, *next);
  }
  template <class P>
  static Error Consume(P& p, const pmetric::Metrics& d) {
    return p.ConsumeMetrics(Context(), d);
  }
};

template <>
struct SignalOf<plog::Logs> {
  static constexpr std::string_view kCounter = "kescol_processor_filter_logs.filtered";
  static plog::Logs Make(std::string_view t) { return testutil::Logs(t); }
  static auto Create(const processor::Settings& set, const component::ConfigPtr& cfg, std::string* out) {
    auto next = consumer::NewLogs([out](const Context&, const plog::Logs& ld) {
      *out = testutil::Render(ld);
      return Error();
    });
    return NewFactory()->CreateLogs(Context(), set, cfg, *next);
  }
  template <class P>
  static Error Consume(P& p, const plog::Logs& d) {
    return p.ConsumeLogs(Context(), d);
  }
};

template <>
struct SignalOf<pprofile::Profiles> {
  static constexpr std::string_view kCounter = "kescol_processor_filter_profiles.filtered";
  static pprofile::Profiles Make(std::string_view t) { return testutil::Profiles(t); }
  static auto Create(const processor::Settings& set, const component::ConfigPtr& cfg, std::string* out) {
    auto next = xconsumer::NewProfiles([out](const Context&, const pprofile::Profiles& pd) {
      *out = testutil::Render(pd);
      return Error();
    });
    return NewFactory()->CreateProfiles(Context(), set, cfg, *next);
  }
  template <class P>
  static Error Consume(P& p, const pprofile::Profiles& d) {
    return p.ConsumeProfiles(Context(), d);
  }
};

struct Outcome {
  Error err;
  std::string passed{kNothing};  // what the next consumer received
  int64_t counted = 0;
};

// Creates the processor for yaml through the factory and sends it the batch written as text.
template <class Data>
Outcome RunBatch(std::string_view yaml, std::string_view batch, Harness& h) {
  using S = SignalOf<Data>;
  Outcome o;
  auto cfg = Decode(yaml);
  EXPECT_OK(cfg);
  if (!cfg.ok()) return o;
  EXPECT_OK(cfg->Validate()) << yaml;
  auto p = S::Create(h.settings(), confmap::NewConfig(*cfg), &o.passed);
  EXPECT_OK(p) << yaml;
  if (!p.ok()) return o;
  o.err = S::Consume(**p, S::Make(batch));
  o.counted = h.Counter(S::kCounter);
  return o;
}

struct FormCase {
  std::string name;
  std::string yaml;
  std::string batch;
  std::string want;  // what passes on
  int64_t counted;   // -1: nothing recorded
};

template <class Data>
void RunForms(const std::vector<FormCase>& cases) {
  for (const auto& c : cases) {
    Harness h;
    Outcome o = RunBatch<Data>(c.yaml, c.batch, h);
    EXPECT_OK(o.err) << c.name;
    EXPECT_EQ(o.passed, c.want) << c.name;
    EXPECT_EQ(o.counted, c.counted) << c.name;
  }
}

TEST(FilterProcessor, TraceForms) {
  const std::string batch = "a: keep,drop-me / drop-me | b: other{e1,e2}";
  RunForms<ptrace::Traces>({
      {"per-context span list", "traces:\n  span: ['name == \"drop-me\"']\n", batch, "a: keep | b: other{e1,e2}", 2},
      {"context-inferred group", "trace_conditions: ['span.name == \"drop-me\"']\n", batch,
       "a: keep | b: other{e1,e2}", 2},
      {"context-inferred group, prefix added by context",
       "trace_conditions:\n  - context: span\n    conditions: ['name == \"drop-me\"']\n", batch,
       "a: keep | b: other{e1,e2}", 2},
      {"legacy exclude", "spans:\n  exclude:\n    match_type: strict\n    span_names: [drop-me]\n", batch,
       "a: keep | b: other{e1,e2}", 2},
      {"legacy include", "spans:\n  include:\n    match_type: regexp\n    span_names: ['^o']\n", batch,
       "b: other{e1,e2}", 3},
      {"resource removed with its spans", "traces:\n  resource: ['attributes[\"service.name\"] == \"a\"']\n", batch,
       "b: other{e1,e2}", 3},
      {"events dropped, span kept", "traces:\n  spanevent: ['name != \"\"']\n", batch,
       "a: keep,drop-me / drop-me | b: other", 0},
      {"one event dropped", "traces:\n  spanevent: ['name == \"e1\"']\n", batch,
       "a: keep,drop-me / drop-me | b: other{e2}", 0},
      {"nothing matched still counts 0", "traces:\n  span: ['name == \"none\"']\n", batch, batch, 0},
      {"no filter: untouched, not counted", "", "a: keep | b: ", "a: keep | b: ", -1},
      {"resource without scopes removed by the walk", "traces:\n  span: ['name == \"none\"']\n", "a: keep | b: ",
       "a: keep", 0},
      {"resource-only walk keeps empty scopes", "traces:\n  resource: ['attributes[\"x\"] == \"y\"']\n",
       "a: - | b: ", "a: -", 0},
      {"conditions win over spans", "trace_conditions: ['span.name == \"keep\"']\nspans:\n  exclude:\n"
       "    match_type: strict\n    span_names: [drop-me]\n", batch, "a: drop-me / drop-me | b: other{e1,e2}", 1},
  });
}

TEST(FilterProcessor, MetricForms) {
  const std::string batch = "a: m1{x,y},m2{x} / empty | b: m3{z}";
  RunForms<pmetric::Metrics>({
      {"metric list", "metrics:\n  metric: ['name == \"m1\"']\n", batch, "a: m2{x} / empty | b: m3{z}", 2},
      {"data point list; emptied and point-less gauges removed",
       "metrics:\n  datapoint: ['attributes[\"p\"] == \"x\"']\n", batch, "a: m1{y} | b: m3{z}", 2},
      {"context-inferred group; point-less gauges removed", "metric_conditions: ['datapoint.attributes[\"p\"] == \"z\"']\n",
       batch, "a: m1{x,y},m2{x}", 1},
      {"legacy exclude names", "metrics:\n  exclude:\n    match_type: strict\n    metric_names: [m1, m3]\n", batch,
       "a: m2{x} / empty", 3},
      {"legacy exclude resource attributes only",
       "metrics:\n  exclude:\n    match_type: strict\n    resource_attributes: [{key: service.name, value: b}]\n",
       batch, "a: m1{x,y},m2{x} / empty", 1},
      {"legacy include resource attributes only",
       "metrics:\n  include:\n    match_type: strict\n    resource_attributes: [{key: service.name, value: b}]\n",
       batch, "b: m3{z}", 3},
      {"kind-less metric kept by a data point list", "metrics:\n  datapoint: ['attributes[\"p\"] == \"q\"']\n",
       "a: ~bare,g{q}", "a: ~bare", 1},
      {"HasAttrOnDatapoint", "metrics:\n  metric: ['HasAttrOnDatapoint(\"p\", \"y\")']\n", batch,
       batch, 0},
      {"HasAttrKeyOnDatapoint", "metrics:\n  metric: ['HasAttrKeyOnDatapoint(\"p\")']\n", "a: m1{x},g", "a: g",
       1},
  });
}

// The legacy metric sections give the same result with the bridge gate on: resources through the
// resource bridge (only for the sides that have resource attributes), names through the metric
// bridge.
TEST(FilterProcessor, LegacyMetricsThroughTheBridge) {
  const std::string batch = "a: m1{x,y},m2{x} | b: m3{z}";
  const std::vector<FormCase> cases = {
      {"exclude names", "metrics:\n  exclude:\n    match_type: strict\n    metric_names: [m1]\n", batch,
       "a: m2{x} | b: m3{z}", 2},
      {"exclude resources", "metrics:\n  exclude:\n    match_type: strict\n    resource_attributes: "
       "[{key: service.name, value: a}]\n", batch, "b: m3{z}", 3},
      {"include resources by pattern, exclude names",
       "metrics:\n  include:\n    match_type: regexp\n    resource_attributes: [{key: service.name, value: '^b'}]\n"
       "  exclude:\n    match_type: strict\n    metric_names: [m3]\n", batch, kNothing.data(), 4},
  };
  for (bool gate : {false, true}) {
    ASSERT_OK(featuregate::GlobalRegistry().Set("filter.filtermetric.useKTLBridge", gate));
    RunForms<pmetric::Metrics>(cases);
  }
  ASSERT_OK(featuregate::GlobalRegistry().Set("filter.filtermetric.useKTLBridge", false));
}

TEST(FilterProcessor, LogForms) {
  const std::string batch = "a: keep,drop / drop | b: drop";
  RunForms<plog::Logs>({
      {"log_record list", "logs:\n  log_record: ['body == \"drop\"']\n", batch, "a: keep", 3},
      {"context-inferred group", "log_conditions: ['log.body == \"drop\"']\n", batch, "a: keep", 3},
      {"resource group", "log_conditions:\n  - context: resource\n    conditions: ['attributes[\"service.name\"] == \"b\"']\n",
       batch, "a: keep,drop / drop", 1},
      {"legacy exclude bodies", "logs:\n  exclude:\n    match_type: strict\n    bodies: [drop]\n", batch, "a: keep", 3},
      {"legacy include with only a match type is no include",
       "logs:\n  include:\n    match_type: strict\n  exclude:\n    match_type: regexp\n    bodies: ['^k']\n", batch,
       "a: drop / drop | b: drop", 1},
  });
}

TEST(FilterProcessor, ProfileForms) {
  const std::string batch = "a: keep{s},drop{s,s,s,s,s,s,s} | b: keep{s}";
  RunForms<pprofile::Profiles>({
      {"profile list counts samples", "profiles:\n  profile: ['original_payload_format == \"drop\"']\n", batch,
       "a: keep | b: keep", 7},
      {"context-inferred group", "profile_conditions: ['profile.original_payload_format == \"drop\"']\n", batch,
       "a: keep | b: keep", 7},
      {"resource list", "profiles:\n  resource: ['attributes[\"service.name\"] == \"b\"']\n", batch,
       "a: keep,drop", 1},
  });
}

// Every signal: a batch that ends up empty is not passed on and the call succeeds; an empty batch
// reaching a filter is answered the same way, with 0 counted.
TEST(FilterProcessor, EmptiedBatchIsNotPassedOn) {
  {
    Harness h;
    Outcome o = RunBatch<ptrace::Traces>("traces:\n  span: ['name != \"\"']\n", "a: x,y / z | b: w", h);
    EXPECT_OK(o.err);
    EXPECT_EQ(o.passed, kNothing);
    EXPECT_EQ(o.counted, 4);
  }
  {
    Harness h;
    Outcome o = RunBatch<pmetric::Metrics>("metric_conditions: ['metric.name != \"\"']\n", "a: m{x}", h);
    EXPECT_OK(o.err);
    EXPECT_EQ(o.passed, kNothing);
    EXPECT_EQ(o.counted, 1);
  }
  {
    Harness h;
    Outcome o = RunBatch<plog::Logs>("logs:\n  log_record: ['body == \"x\"']\n", "", h);
    EXPECT_OK(o.err);
    EXPECT_EQ(o.passed, kNothing);
    EXPECT_EQ(o.counted, 0);
  }
  {
    // Without any filter an empty batch passes untouched.
    Harness h;
    auto cfg = Decode("");
    ASSERT_OK(cfg);
    auto fp = FilterLogProcessor::New(*cfg, h.settings());
    ASSERT_OK(fp);
    auto out = (*fp)->ProcessLogs(Context(), plog::NewLogs());
    ASSERT_OK(out);
    EXPECT_EQ(h.Counter("kescol_processor_filter_logs.filtered"), -1);
  }
}

TEST(FilterProcessor, ErrorModes) {
  // ParseJSON fails on a text that is not JSON; the condition fails for the resource "a" only.
  const std::string cond =
      "'attributes[\"service.name\"] == \"a\" and ParseJSON(attributes[\"service.name\"]) == nil'";
  const std::string batch = "a: x | b: y | c: z";
  {
    Harness h;
    Outcome o = RunBatch<ptrace::Traces>(
        "error_mode: propagate\ntraces:\n  resource: [" + cond + ", 'attributes[\"service.name\"] == \"b\"']\n",
        batch, h);
    ASSERT_TRUE(o.err);
    EXPECT_NE(o.err.Message().find("failed to eval condition"), std::string::npos) << o.err.Message();
    EXPECT_EQ(o.passed, kNothing);
    EXPECT_EQ(o.counted, 1);  // b's span is counted although nothing was passed on
    auto logged = h.Logged("failed processing traces");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].entry.level, log::Level::kError);
  }
  for (std::string mode : {"ignore", "silent"}) {
    Harness h;
    Outcome o = RunBatch<ptrace::Traces>("error_mode: " + mode + "\ntraces:\n  resource: [" + cond +
                                        ", 'attributes[\"service.name\"] == \"b\"']\n",
                                    batch, h);
    EXPECT_OK(o.err) << mode;
    EXPECT_EQ(o.passed, "a: x | c: z") << mode;
    EXPECT_TRUE(h.Logged("failed processing traces").empty()) << mode;
    EXPECT_EQ(h.Logged("failed to eval condition").size(), mode == "ignore" ? 1u : 0u) << mode;
  }
  {
    // A group's own error mode overrides the processor's.
    Harness h;
    Outcome o = RunBatch<ptrace::Traces>(
        "error_mode: propagate\ntrace_conditions:\n  - error_mode: silent\n    conditions: ['resource.attributes["
        "\"service.name\"] == \"a\" and ParseJSON(resource.attributes[\"service.name\"]) == nil']\n",
        batch, h);
    EXPECT_OK(o.err);
    EXPECT_EQ(o.passed, batch);
  }
}

// A group that fails under "propagate" followed by a group that empties the batch: the call
// succeeds with nothing passed on, and the failure of the first group is still logged.
TEST(FilterProcessor, SkipSentinelBesideGroupErrors) {
  Harness h;
  Outcome o = RunBatch<ptrace::Traces>(
      "error_mode: propagate\ntrace_conditions:\n"
      "  - conditions: ['span.name == \"x\" and ParseJSON(span.name) == nil']\n"
      "  - conditions: ['span.name != \"\"']\n",
      "a: x,y", h);
  EXPECT_OK(o.err);
  EXPECT_EQ(o.passed, kNothing);
  EXPECT_EQ(o.counted, 2);
  auto logged = h.Logged("failed processing traces");
  ASSERT_EQ(logged.size(), 1u);
  auto fields = logged[0].ContextMap();
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(fields.front().first, "error");
}

TEST(FilterProcessor, DataPointFailureKeepsPointAndMetric) {
  Harness h;
  Outcome o = RunBatch<pmetric::Metrics>(
      "error_mode: propagate\nmetrics:\n  datapoint: ['attributes[\"p\"] == \"x\" and ParseJSON(attributes[\"p\"]) == nil', "
      "'attributes[\"p\"] == \"y\"']\n",
      "a: m{x,y},n{y}", h);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.counted, 2);
  EXPECT_EQ(h.Logged("failed processing metrics").size(), 1u);
}

TEST(FilterProcessor, CreationLogsLegacyConfiguration) {
  Harness h;
  auto cfg = Decode("");
  ASSERT_OK(cfg);
  ASSERT_OK(FilterSpanProcessor::New(*cfg, h.settings()));
  ASSERT_OK(FilterMetricProcessor::New(*cfg, h.settings()));
  auto spans = h.Logged("Span filter configured");
  ASSERT_EQ(spans.size(), 1u);
  auto sf = spans[0].ContextMap();
  ASSERT_EQ(sf.size(), 2u);
  EXPECT_EQ(sf[0].first, "[Include] match_type");
  EXPECT_EQ(sf[0].second, log::Value("[None]"));
  EXPECT_EQ(sf[1].first, "[Exclude] match_type");
  auto metrics = h.Logged("Metric filter configured");
  ASSERT_EQ(metrics.size(), 1u);
  auto mf = metrics[0].ContextMap();
  ASSERT_EQ(mf.size(), 8u);
  EXPECT_EQ(mf[0].first, "include match_type");
  EXPECT_EQ(mf[0].second, log::Value(""));
  EXPECT_EQ(mf[7].first, "exclude metrics with resource attributes");

  // Context-inferred groups: the legacy span matchers are not built and nothing is logged.
  Harness g;
  auto groups = Decode("trace_conditions: ['span.name == \"a\"']\n"
                       "spans:\n  include:\n    match_type: strict\n    span_names: [a]\n");
  ASSERT_OK(groups);
  ASSERT_OK(FilterSpanProcessor::New(*groups, g.settings()));
  EXPECT_TRUE(g.Logged("Span filter configured").empty());
}

TEST(FilterProcessor, CreationFailures) {
  Harness h;
  struct Case {
    std::string name, yaml, want_prefix;
  };
  const Case cases[] = {
      {"legacy log matcher", "logs:\n  include:\n    match_type: nosuch\n    bodies: [a]\n",
       "failed to build skip matcher: "},
      {"legacy span matcher", "spans:\n  include:\n    match_type: nosuch\n    span_names: [a]\n", ""},
      {"per-context list", "traces:\n  span: ['nosuch(']\n", "unable to parse KTL condition"},
  };
  for (const auto& c : cases) {
    auto cfg = Decode(c.yaml);
    ASSERT_OK(cfg) << c.name;
    Error err;
    if (c.yaml.starts_with("logs")) {
      auto r = FilterLogProcessor::New(*cfg, h.settings());
      ASSERT_FALSE(r.ok()) << c.name;
      err = r.error();
    } else {
      auto r = FilterSpanProcessor::New(*cfg, h.settings());
      ASSERT_FALSE(r.ok()) << c.name;
      err = r.error();
    }
    EXPECT_TRUE(err.Message().starts_with(c.want_prefix)) << c.name << ": " << err.Message();
  }
}

TEST(FilterProcessor, CountersPerInstance) {
  Harness plain;
  Harness named("second");
  RunBatch<ptrace::Traces>("traces:\n  span: ['name == \"x\"']\n", "a: x,y", plain);
  RunBatch<ptrace::Traces>("traces:\n  span: ['name == \"x\"']\n", "a: x,x,y", named);
  EXPECT_EQ(plain.Counter("kescol_processor_filter_spans.filtered"), 1);
  EXPECT_EQ(named.Counter("kescol_processor_filter_spans.filtered"), 2);
  EXPECT_EQ(named.settings().ID.String(), "filter/second");
}

// One processor from many threads: every batch is filtered alike and the counter adds up.
TEST(FilterProcessor, ConcurrentBatches) {
  Harness h;
  auto cfg = Decode(
      "spans:\n  exclude:\n    match_type: regexp\n    regexp: {cacheenabled: true}\n    span_names: ['^drop']\n");
  ASSERT_OK(cfg);
  auto fp = FilterSpanProcessor::New(*cfg, h.settings());
  ASSERT_OK(fp);
  constexpr int kThreads = 16;
  constexpr int kBatches = 50;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kBatches; ++i) {
        auto out = (*fp)->ProcessTraces(Context(), testutil::Traces("a: keep,drop-1,drop-2 | b: drop-3"));
        if (!out.ok() || testutil::Render(*out) != "a: keep") wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(h.Counter("kescol_processor_filter_spans.filtered"), kThreads * kBatches * 3);
}

}  // namespace
}  // namespace kes::filterprocessor
