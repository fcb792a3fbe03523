// The factory, the function tables, configuration decoding and validation, and processors built
// through the factory.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "collection/pkg/ktl/ktlfuncs/registry.h"
#include "collection/processor/transformprocessor/config.h"
#include "collection/processor/transformprocessor/factory.h"
#include "collection/processor/transformprocessor/functions.h"
#include "collection/processor/transformprocessor/internal/metadata/metadata.h"
#include "core/confmap/yaml.h"
#include "core/consumer/consumer.h"
#include "core/featuregate/registry.h"
#include "core/log/observer.h"
#include "core/telemetryapi/metric.h"
#include "core/telemetryapi/trace.h"
#include "tools/testmain/status_matchers.h"

namespace kes::transformprocessor {
namespace {

// Decodes YAML over a copy of the factory's default config. A parse error or an unmarshal error
// comes back in the result; validation is not run, so callers that want it call Validate
// themselves.
Result<Config> Decode(const std::string& yaml) {
  auto f = NewFactory();
  // The default config is held only by a temporary pointer here, so it is copied by value rather
  // than bound to a reference.
  Config cfg = confmap::ConfigAs<Config>(*f->CreateDefaultConfig());
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  // An Error tests true when it holds a failure, so the early return is taken only then.
  if (Error err = confmap::Conf::NewFromStringMap(*v).Unmarshal(cfg)) return err;
  return cfg;
}

TEST(FactoryTest, TypeStabilityAndDefaults) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "transform");
  EXPECT_EQ(f->TracesStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->ProfilesStability(), component::StabilityLevelDevelopment);
  // def keeps the config alive while cfg refers into it.
  const component::ConfigPtr def = f->CreateDefaultConfig();
  const Config& cfg = confmap::ConfigAs<Config>(*def);
  EXPECT_EQ(cfg.ErrorMode.mode(), ktl::ErrorMode::Ignore());
  EXPECT_TRUE(cfg.TraceStatements.empty());
  EXPECT_FALSE(cfg.FlattenData);
  // Comparing sizes with freshly built tables is enough to show that the default config arrives
  // with its span and log functions already filled in.
  EXPECT_EQ(cfg.span_functions.size(), SpanFunctions().size());
  EXPECT_EQ(cfg.log_functions.size(), LogFunctions().size());
  // Feature gates are global to the process, so these two lines depend on other tests leaving them
  // at their defaults. The validation test below switches the flatten gate off again at its end
  // for that reason.
  EXPECT_TRUE(metadata::DefaultErrorModeIgnoreFeatureGate().IsEnabled());
  EXPECT_FALSE(metadata::FlattenLogsFeatureGate().IsEnabled());
}

// Checks membership in both directions, present in the right table and absent from others, and
// then the table sizes, so that a function nobody listed here would still be noticed.
TEST(FunctionsTest, OwnFunctionsByContext) {
  auto has = [](const auto& table, const char* name) { return table.contains(name); };
  const auto span = SpanFunctions();
  const auto metric = MetricFunctions();
  const auto dp = DataPointFunctions();
  const auto log = LogFunctions();
  const auto event = SpanEventFunctions();
  const auto exemplar = ExemplarFunctions();
  const auto profile = ProfileFunctions();
  EXPECT_TRUE(has(span, "IsRootSpan") && has(span, "set_semconv_span_name"));
  EXPECT_FALSE(has(event, "IsRootSpan") || has(event, "set_semconv_span_name"));
  // The four parsers belong to the log table alone, so each is looked up in the six other tables
  // as well.
  for (const char* f : {"ParseCEF", "ParseLEEF", "ParseCLF", "ParseELF"}) {
    EXPECT_TRUE(has(log, f)) << f;
    EXPECT_FALSE(has(span, f) || has(metric, f) || has(dp, f) || has(event, f) || has(exemplar, f) ||
                 has(profile, f))
        << f;
  }
  // Functions that work on a whole metric must not leak into the data point table; the loop after
  // this one checks the opposite direction.
  for (const char* f : {"extract_sum_metric", "extract_count_metric", "extract_percentile_metric",
                        "convert_gauge_to_sum", "convert_sum_to_gauge", "copy_metric", "scale_metric",
                        "aggregate_on_attributes", "convert_exponential_histogram_to_histogram",
                        "aggregate_on_attribute_value", "convert_summary_quantile_val_to_gauge"}) {
    EXPECT_TRUE(has(metric, f)) << f;
    EXPECT_FALSE(has(dp, f)) << f;
  }
  for (const char* f : {"convert_summary_sum_val_to_sum", "convert_summary_count_val_to_sum",
                        "merge_histogram_buckets"}) {
    EXPECT_TRUE(has(dp, f)) << f;
    EXPECT_FALSE(has(metric, f)) << f;
  }
  // The standard set is in every table, and the own functions add to it.
  const size_t standard = ktl::ktlfuncs::StandardFuncs<ktlspanevent::TransformContext>().size();
  // The standard count is taken from the span event context, so these sums also require the
  // standard set to have the same size in the other contexts. Tables without functions of their
  // own must match it exactly.
  EXPECT_EQ(event.size(), standard);
  EXPECT_EQ(exemplar.size(), standard);
  EXPECT_EQ(profile.size(), standard);
  // Each addend equals the number of names checked above: 2 for spans, 4 for logs, 11 for metrics
  // and 3 for data points. Registering another function means changing both the name list and the
  // addend.
  EXPECT_EQ(span.size(), standard + 2);
  EXPECT_EQ(log.size(), standard + 4);
  EXPECT_EQ(metric.size(), standard + 11);
  EXPECT_EQ(dp.size(), standard + 3);
}

TEST(ConfigTest, Decoding) {
  // err is a fragment looked for anywhere in the message, and an empty err means the text must
  // decode. Mixing plain statements with groups in one list is tried in both orders, since either
  // may come first.
  struct Case {
    std::string name, yaml, err;
  } cases[] = {
      {"no keys", "{}", ""},
      {"capitals", "error_mode: PROPAGATE", ""},
      {"unknown mode", "error_mode: loud", "unknown error mode loud"},
      {"empty list", "log_statements: []", ""},
      {"not a list", "trace_statements: 'set(span.name, \"x\")'", "'trace_statements' expected an array, got string"},
      {"null item", "log_statements: [null]",
       "invalid log_statements item: empty statement list items are not supported"},
      {"text after group", "log_statements: [{statements: ['set(log.body, \"x\")']}, 'set(log.body, \"y\")']",
       "configuring multiple configuration styles is not supported, please use only Basic configuration or only "
       "Advanced configuration"},
      {"group after text", "log_statements: ['set(log.body, \"y\")', {statements: ['set(log.body, \"x\")']}]",
       "configuring multiple configuration styles is not supported, please use only Basic configuration or only "
       "Advanced configuration"},
      {"bad context", "trace_statements: [{context: spans, statements: []}]", "unknown context spans"},
      {"unknown group key", "trace_statements: [{contexts: span, statements: []}]", "has invalid keys: contexts"},
  };
  for (const auto& c : cases) {
    auto cfg = Decode(c.yaml);
    if (c.err.empty()) {
      EXPECT_OK(cfg) << c.name;
    } else {
      // This has to be an ASSERT, because the next line reads the error, which a successful result
      // does not hold.
      ASSERT_FALSE(cfg.ok()) << c.name;
      EXPECT_NE(cfg.error().Message().find(c.err), std::string::npos) << c.name << ": " << cfg.error().Message();
    }
  }
  // The "capitals" row only shows that upper case is accepted; this shows that it also selects the
  // right mode.
  auto mode = Decode("error_mode: PROPAGATE");
  ASSERT_OK(mode);
  EXPECT_EQ(mode->ErrorMode.mode(), ktl::ErrorMode::Propagate());
}

// Three bare strings must end up in a single group, in their written order, while an entry with
// keys stays a group of its own with its fields kept.
TEST(ConfigTest, BasicFormIsOneGroup) {
  auto cfg = Decode("log_statements: ['set(log.body, \"a\")', 'set(log.body, \"b\")', 'set(log.body, \"c\")']\n"
                    "trace_statements:\n  - context: Span\n    error_mode: silent\n    conditions: ['name == \"x\"']\n"
                    "    statements: ['set(name, \"y\")']\n");
  ASSERT_OK(cfg);
  ASSERT_EQ(cfg->LogStatements.size(), 1u);
  const auto& g = cfg->LogStatements[0];
  EXPECT_TRUE(g.Context.empty());
  EXPECT_TRUE(g.Conditions.empty());
  // The group's mode is optional and stays unset here, which keeps "not given" distinct from a
  // mode written out explicitly.
  EXPECT_FALSE(g.ErrorMode.has_value());
  EXPECT_EQ(g.Statements,
            (std::vector<std::string>{"set(log.body, \"a\")", "set(log.body, \"b\")", "set(log.body, \"c\")"}));
  ASSERT_EQ(cfg->TraceStatements.size(), 1u);
  // The text says "Span" and the decoded context reads "span", so context names are normalised to
  // lower case.
  EXPECT_EQ(cfg->TraceStatements[0].Context.String(), "span");
  EXPECT_EQ(cfg->TraceStatements[0].ErrorMode->mode(), ktl::ErrorMode::Silent());
  // Both ways of naming a path pass: log.body with a prefix and no group context, and a bare name
  // inside a group whose context is span.
  EXPECT_OK(cfg->Validate());
}

TEST(ConfigTest, Validation) {
  auto both = Decode("trace_statements: ['set(span.nope, 1)']\nlog_statements: ['set(log.nope, 1)']");
  ASSERT_OK(both);
  // Validation does not stop at the first bad list: both problems arrive in one message joined by
  // "; ", with the trace error ahead of the log error.
  Error err = both->Validate();
  ASSERT_TRUE(err);
  const std::string msg = err.Message();
  EXPECT_NE(msg.find("; "), std::string::npos) << msg;
  EXPECT_LT(msg.find("span.nope"), msg.find("log.nope")) << msg;

  // A function of the log table is not offered to spans.
  auto cef = Decode("trace_statements: ['set(span.attributes[\"x\"], ParseCEF(span.name))']");
  // Decoding takes the statement as plain text, so the function that spans do not have is reported
  // only by Validate.
  ASSERT_OK(cef);
  EXPECT_TRUE(cef->Validate());
  auto ok = Decode("log_statements: ['merge_maps(log.attributes, ParseCLF(log.body), \"upsert\")']");
  ASSERT_OK(ok);
  EXPECT_OK(ok->Validate());

  // flatten_data needs its gate, whether or not there are log groups.
  auto flat = Decode("flatten_data: true");
  ASSERT_OK(flat);
  auto& gates = featuregate::GlobalRegistry();
  // Set explicitly rather than relying on the default, because the registry is shared by the whole
  // process.
  ASSERT_OK(gates.Set("transform.flatten.logs", false));
  err = flat->Validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "'flatten_data' requires the 'transform.flatten.logs' feature gate to be enabled");
  // The same decoded config now passes, which shows that the gate is read when Validate runs and
  // not when the text is decoded.
  ASSERT_OK(gates.Set("transform.flatten.logs", true));
  EXPECT_OK(flat->Validate());
  ASSERT_OK(gates.Set("transform.flatten.logs", false));
}

// Processors made by the factory over a counting next consumer.
class ProcessorTest : public ::testing::Test {
 protected:
  // Each call makes a new log observer and points logs_ at it, so entry counts start from zero for
  // every processor built in a test.
  processor::Settings Settings() {
    processor::Settings set;
    set.ID = component::MustNewIDWithName("transform", "t");
    auto [core, logs] = log::NewObserver(log::Level::kDebug);
    logs_ = logs;
    set.Logger = log::Logger(core);
    set.MeterProvider = telemetry::NewNoopMeterProvider();
    set.TracerProvider = telemetry::NewNoopTracerProvider();
    return set;
  }
  // Builds a processor from YAML laid over the default config. A failed creation is not reported
  // as a test failure here: the error goes to create_error_ and the caller gets null, which it
  // must check before use.
  std::shared_ptr<processor::Logs> Logs(const std::string& yaml) {
    auto cfg = NewFactory()->CreateDefaultConfig();
    auto v = confmap::ParseYAML(yaml);
    EXPECT_OK(v);
    confmap::Conf conf = confmap::Conf::NewFromStringMap(*v);
    EXPECT_OK(conf.Unmarshal(confmap::ConfigAs<Config>(*cfg)));
    // The lambda captures the fixture, so the processor must not outlive it; the tests keep it in
    // a local variable.
    auto next = consumer::NewLogs([this](const Context&, const plog::Logs& ld) {
      delivered_ += ld.LogRecordCount();
      return Error();
    });
    EXPECT_OK(next);
    auto p = NewFactory()->CreateLogs(Context(), Settings(), cfg, *next);
    if (!p.ok()) {
      create_error_ = p.error();
      return nullptr;
    }
    return *p;
  }
  // Makes one resource with one scope and a record per body. records is a handle into ld, so
  // appending through it fills the data that is returned.
  static plog::Logs Records(std::vector<std::string> bodies) {
    plog::Logs ld = plog::NewLogs();
    auto records = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
    for (const auto& b : bodies) records.AppendEmpty().Body().SetStr(b);
    return ld;
  }

  std::shared_ptr<log::ObservedLogs> logs_;
  // Adds up records from all processors built in a test and is not reset between them, unlike the
  // log entries.
  std::atomic<int64_t> delivered_{0};
  Error create_error_;
};

// The second group's condition holds only once the first has run. In the reverse order it would be
// skipped and "stage" would end as "one".
TEST_F(ProcessorTest, GroupsRunInOrder) {
  auto p = Logs(
      "log_statements:\n"
      "  - statements: ['set(log.attributes[\"stage\"], \"one\")']\n"
      "  - conditions: ['log.attributes[\"stage\"] == \"one\"']\n"
      "    statements: ['set(log.attributes[\"stage\"], \"two\")']\n");
  ASSERT_NE(p, nullptr) << create_error_.Message();
  EXPECT_TRUE(p->Capabilities().MutatesData);
  plog::Logs ld = Records({"a"});
  ASSERT_OK(p->ConsumeLogs(Context(), ld));
  EXPECT_EQ(delivered_, 1);
  // Reads the caller's own ld after the call, which works because the processor changes the data
  // in place, as its capabilities announce.
  EXPECT_EQ(ld.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0).Attributes().Get("stage").first.AsString(),
            "two");
  EXPECT_EQ(logs_->FilterMessage("non-default KTL log functions have been registered in the \"transform\" processor")
                .size(),
            0u);
}

TEST_F(ProcessorTest, ErrorModes) {
  // "propagate": the caller gets the error, the next consumer nothing, one error entry.
  auto p = Logs("error_mode: propagate\nlog_statements: ['set(log.attributes[\"n\"], ParseJSON(log.body))']");
  ASSERT_NE(p, nullptr);
  // "{}" parses and "x" does not; the good record is held back too, because the error stops the
  // whole batch.
  Error err = p->ConsumeLogs(Context(), Records({"{}", "x"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(delivered_, 0);
  EXPECT_EQ(logs_->FilterMessage("failed processing logs").size(), 1u);

  // "ignore": the item passes with a warning.
  auto q = Logs("log_statements: ['set(log.attributes[\"n\"], ParseJSON(log.body))']");
  // No error_mode is given, so the default, ignore, applies. The observer is new and delivered_ is
  // still 0, so the counts below belong to this processor.
  ASSERT_NE(q, nullptr);
  ASSERT_OK(q->ConsumeLogs(Context(), Records({"{}", "x"})));
  EXPECT_EQ(delivered_, 2);
  EXPECT_EQ(logs_->FilterMessage("failed to execute statement").size(), 1u);
}

// A statement that cannot be parsed must surface when the processor is created, not when the first
// data arrives.
TEST_F(ProcessorTest, CreationFailsOnBadGroups) {
  auto p = Logs("log_statements: ['set(log.nope, 1)']");
  ASSERT_EQ(p, nullptr);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(create_error_.Message().rfind("invalid config for \"transform\" processor ", 0), 0u)
      << create_error_.Message();
}

}  // namespace
}  // namespace kes::transformprocessor
