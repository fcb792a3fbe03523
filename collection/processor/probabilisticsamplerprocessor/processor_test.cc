/*
 * Drives the sampler end to end: a YAML section becomes a configuration, the factory builds a
 * traces and a logs processor from it, and spans or log records pushed in come out in lists the
 * tests read. Two tables pin single decisions, checking the output, the decision counter and the
 * logged error together. The remaining tests check the removal of emptied scopes and resources,
 * the share kept over many random trace IDs, equal decisions across signals, processors and
 * threads, and what the factory reports. With several threads the lists may be read only after the
 * join.
 */
#include "collection/processor/probabilisticsamplerprocessor/probabilistic_sampler_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "collection/processor/probabilisticsamplerprocessor/factory.h"
#include "collection/processor/probabilisticsamplerprocessor/internal/metadata/metadata.h"
#include "collection/processor/probabilisticsamplerprocessor/internal/metadata/telemetry.h"
#include "core/confmap/confmap.h"
#include "core/confmap/yaml.h"
#include "core/consumer/consumer.h"
#include "core/log/observer.h"
#include "core/telemetryapi/inmemory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::probabilisticsamplerprocessor {
namespace {

// The trace ID 01 02 .. 10: its seed-0 hash randomness is 976837c4f25a25 (bucket 6693, kept at 50,
// dropped at 25); its last 56 bits are 0a0b0c0d0e0f10.
pcommon::TraceID CountingID() {
  // The bucket is the low 14 bits of the hash. A percentage keeps the buckets below its scaled
  // value, so 6693 is under 8192 (50% of 16384) and kept, but over 4096 (25%) and dropped.
  // Changing a byte here changes the expected r-value in both tables.
  pcommon::TraceID id;
  for (int i = 0; i < 16; ++i) id.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
  return id;
}
// A trace ID whose last 56 bits are all ones (kept by any threshold but SampleNoneThreshold).
pcommon::TraceID HighID() {
  // The equalizing and proportional modes read the last 56 bits as the randomness, here the
  // largest value, so rows using this ID show which threshold was computed and are not dropped by
  // chance.
  pcommon::TraceID id;
  id.bytes.fill(0xff);
  return id;
}
// A default-made ID is all zeros and counts as empty, so the item needs an r-value or, for hashed
// log records, an attribute, or else its randomness is missing.
pcommon::TraceID ZeroID() { return pcommon::TraceID(); }

// One processor of each signal made through the factory from a YAML section, with in-memory
// telemetry and an observed logger; everything passed on is kept for the test.
class Harness {
 public:
  // Reads the YAML over the default configuration, so a test names just the settings it changes.
  // googletest's ASSERT macros cannot be used in a constructor, so the checks are EXPECT and each
  // result is tested with ok() before its value is used.
  explicit Harness(std::string_view yaml) : meters_(std::make_shared<telemetry::InMemoryMeterProvider>()) {
    auto [core, observed] = log::NewObserver(log::Level::kDebug);
    logs_ = observed;
    settings_.Logger = log::Logger(core);
    settings_.MeterProvider = meters_;
    settings_.TracerProvider = telemetry::NewNoopTracerProvider();
    settings_.ID = component::NewID(metadata::Type());
    Config cfg = confmap::ConfigAs<Config>(*CreateDefaultConfig());
    auto v = confmap::ParseYAML(yaml);
    EXPECT_OK(v);
    if (v.ok()) {
      EXPECT_OK(confmap::Conf::NewFromStringMap(*v).Unmarshal(cfg));
    }
    EXPECT_OK(cfg.Validate());
    cfg_ = confmap::NewConfig(std::move(cfg));
    auto f = NewFactory();
    // The lambda captures this, so the harness must stay where it was built; the std::mutex member
    // already rules out copying and moving. The lock is needed because one test consumes from 16
    // threads, which would otherwise change the vector concurrently. The batch is copied in full,
    // so what the test reads does not depend on the caller's batch living on.
    auto tnext = consumer::NewTraces([this](const Context&, const ptrace::Traces& td) {
      std::lock_guard lock(mu_);
      auto copy = ptrace::NewTraces();
      td.CopyTo(copy);
      traces_.push_back(std::move(copy));
      return Error();
    });
    auto lnext = consumer::NewLogs([this](const Context&, const plog::Logs& ld) {
      std::lock_guard lock(mu_);
      auto copy = plog::NewLogs();
      ld.CopyTo(copy);
      logs_out_.push_back(std::move(copy));
      return Error();
    });
    auto tp = f->CreateTraces(Context(), settings_, cfg_, *tnext);
    EXPECT_OK(tp);
    if (tp.ok()) traces_proc_ = *tp;
    auto lp = f->CreateLogs(Context(), settings_, cfg_, *lnext);
    EXPECT_OK(lp);
    if (lp.ok()) logs_proc_ = *lp;
  }

  // Needs the constructor to have succeeded: after a failed creation the processor pointer is
  // null. An OK return does not mean the item was kept, since a batch with nothing left also ends
  // in success.
  Error Consume(const ptrace::Traces& td) { return traces_proc_->ConsumeTraces(Context(), td); }
  Error Consume(const plog::Logs& ld) { return logs_proc_->ConsumeLogs(Context(), ld); }

  const std::vector<ptrace::Traces>& traces() const { return traces_; }
  const std::vector<plog::Logs>& logs() const { return logs_out_; }

  // "policy/sampled=count" of every point of the counter, in attribute order.
  std::map<std::string, int64_t> Counts(std::string_view metric) const {
    // Points at zero are skipped and a metric that is not found gives an empty map, so a test can
    // compare the whole map with the decisions it expects. One kept span hashed by trace ID gives
    // the single entry "trace_id_hash/true" with the value 1.
    std::map<std::string, int64_t> out;
    auto got = meters_->Collect();
    const auto* m = got.Find(metadata::kScopeName, metric);
    if (m == nullptr) return out;
    for (const auto& p : m->int_points) {
      if (p.value == 0) continue;
      out[p.attributes.Value("policy")->AsString() + "/" + p.attributes.Value("sampled")->AsString()] = p.value;
    }
    return out;
  }
  std::vector<log::LoggedEntry> Logged(std::string_view message) const { return logs_->FilterMessage(message); }

 private:
  processor::Settings settings_;
  component::ConfigPtr cfg_;
  std::shared_ptr<telemetry::InMemoryMeterProvider> meters_;
  // What the processors wrote to their logger; the log batches they passed on are in logs_out_,
  // which is what logs() returns.
  std::shared_ptr<log::ObservedLogs> logs_;
  std::shared_ptr<processor::Traces> traces_proc_;
  std::shared_ptr<processor::Logs> logs_proc_;
  // Guards traces_ and logs_out_ while the consumers append. The accessors return references
  // without taking it, so they are for use once consuming has ended.
  std::mutex mu_;
  std::vector<ptrace::Traces> traces_;
  std::vector<plog::Logs> logs_out_;
};

constexpr std::string_view kTracesMetric = "kescol_processor_probabilistic_sampler_count_traces_sampled";
constexpr std::string_view kLogsMetric = "kescol_processor_probabilistic_sampler_count_logs_sampled";

using MapEdit = std::function<void(const pcommon::Map&)>;

ptrace::Traces OneSpan(const pcommon::TraceID& id, std::string_view tracestate, const MapEdit& attrs) {
  auto td = ptrace::NewTraces();
  auto span = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty();
  span.SetTraceID(id);
  span.TraceState().FromRaw(tracestate);
  if (attrs) attrs(span.Attributes());
  return td;
}

// Log records are given no tracestate here, so their thresholds and r-values go in through attrs
// as the sampling.threshold and sampling.randomness attributes.
plog::Logs OneRecord(const pcommon::TraceID& id, const MapEdit& attrs) {
  auto ld = plog::NewLogs();
  auto rec = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  rec.SetTraceID(id);
  if (attrs) attrs(rec.Attributes());
  return ld;
}

// The three builders store the priority as an integer, as text or as a double under the key
// sampling.priority, which the span cases use. For logs the key is configured, so that table has
// its own builders.
MapEdit Priority(int64_t v) {
  return [v](const pcommon::Map& m) { m.PutInt("sampling.priority", v); };
}
MapEdit PriorityStr(std::string v) {
  return [v](const pcommon::Map& m) { m.PutStr("sampling.priority", v); };
}
MapEdit PriorityDouble(double v) {
  return [v](const pcommon::Map& m) { m.PutDouble("sampling.priority", v); };
}

// One span through one configuration: kept or not, the tracestate it leaves with, the policy the
// counter recorded and, where given, the message of the item error logged at debug or info level.
TEST(TracesProcessor, Decisions) {
  // For a dropped item the field out is not compared. The policy names what the decision was based
  // on: the source of the randomness, or sampling_priority where a priority or the 0% sampler
  // decided.
  struct Case {
    std::string name;
    std::string yaml;
    pcommon::TraceID id;
    std::string tracestate;
    MapEdit attrs;
    bool kept;
    std::string out;  // the tracestate passed on
    std::string policy;
    std::string error = "";  // logged "traces sampler" error, if any
    log::Level level = log::Level::kDebug;
  };
  // NaN is neither equal to 0 nor above it, so as a priority it is expected to change nothing, and
  // the hash keeps bucket 6693 at 50%.
  const double nan = std::nan("");
  // At 10% and precision 4 the threshold is 0.9 x 65536 = 58982.4, rounded to e666; precision 1
  // gives 0.9 x 16 = 14.4, so e. An incoming th:8 means 50%: equalizing to 10% replaces it by
  // e666, while th:f (6.25%) is already stricter and stays. Proportional 50% of th:8 is 25%, so
  // th:c. At 1e-10 percent the ratio is 1e-12, and times the 2^-52 of fffffffffffff it falls below
  // 2^-56, so nothing is kept. Randomness e0000000000000 is below e666 and dropped, f0000000000000
  // is above it and kept.
  const std::vector<Case> cases = {
      {"hash 50 keeps bucket 6693", "sampling_percentage: 50", CountingID(), "", nullptr, true,
       "ot=rv:976837c4f25a25;th:8", "trace_id_hash"},
      {"hash 25 drops it", "sampling_percentage: 25", CountingID(), "", nullptr, false, "", "trace_id_hash"},
      {"hash 100 keeps with th 0", "sampling_percentage: 100", CountingID(), "a=1", nullptr, true,
       "ot=rv:976837c4f25a25;th:0,a=1", "trace_id_hash"},
      {"150 counts as 100", "sampling_percentage: 150", CountingID(), "", nullptr, true,
       "ot=rv:976837c4f25a25;th:0", "trace_id_hash"},
      {"explicit hash_seed mode", "sampling_percentage: 50\nmode: hash_seed", CountingID(), "", nullptr, true,
       "ot=rv:976837c4f25a25;th:8", "trace_id_hash"},
      {"another seed, another hash", "sampling_percentage: 100\nhash_seed: 1", CountingID(), "", nullptr, true,
       "ot=rv:" + RandomnessFromHash(ComputeHash(std::string_view("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b"
                                                                  "\x0c\x0d\x0e\x0f\x10",
                                                                  16),
                                                 1))
                      .RValue() +
           ";th:0",
       "trace_id_hash"},
      {"hash refuses an incoming th (fail closed)", "sampling_percentage: 100", CountingID(), "ot=th:8", nullptr,
       false, "", "trace_id_hash", "item has sampling threshold, equalizing or proportional mode recommended"},
      {"hash refuses an incoming th (fail open: untouched)", "sampling_percentage: 100\nfail_closed: false",
       CountingID(), "ot=th:8", nullptr, true, "ot=th:8", "trace_id_hash",
       "item has sampling threshold, equalizing or proportional mode recommended"},
      {"hash refuses an incoming rv", "sampling_percentage: 100", CountingID(), "ot=rv:ffffffffffffff", nullptr,
       false, "", "trace_id_hash", "item has sampling randomness, equalizing or proportional mode recommended"},
      {"hash with a zero trace ID (fail closed)", "sampling_percentage: 100", ZeroID(), "", nullptr, false, "",
       "missing_randomness", "missing randomness"},
      {"hash with a zero trace ID (fail open)", "sampling_percentage: 100\nfail_closed: false", ZeroID(), "",
       nullptr, true, "ot=rv:ffffffffffffff;th:0", "missing_randomness", "missing randomness"},
      {"hash with a bad tracestate (fail open: untouched)", "sampling_percentage: 50\nfail_closed: false",
       CountingID(), "ot=th:8+", nullptr, true, "ot=th:8+", "trace_id_hash", "invalid syntax", log::Level::kInfo},
      {"equalizing lowers th 8 to the configured e666", "sampling_percentage: 10\nmode: equalizing", HighID(),
       "ot=th:8", nullptr, true, "ot=th:e666", "trace_id_w3c"},
      {"equalizing keeps a lower incoming probability", "sampling_percentage: 10\nmode: equalizing", HighID(),
       "ot=th:f", nullptr, true, "ot=th:f", "trace_id_w3c"},
      {"equalizing uses an incoming rv", "sampling_percentage: 10\nmode: equalizing", ZeroID(),
       "ot=rv:f0000000000000;th:8", nullptr, true, "ot=rv:f0000000000000;th:e666", "sampling_randomness"},
      {"equalizing drops below its threshold", "sampling_percentage: 10\nmode: equalizing", ZeroID(),
       "ot=rv:e0000000000000;th:8", nullptr, false, "", "sampling_randomness"},
      {"equalizing 100 writes th 0", "sampling_percentage: 100\nmode: equalizing", HighID(), "b=2, x=y", nullptr,
       true, "ot=th:0,b=2,x=y", "trace_id_w3c"},
      {"equalizing 100 keeps an incoming th", "sampling_percentage: 100\nmode: equalizing", HighID(),
       "b=2,ot=th:8", nullptr, true, "ot=th:8,b=2", "trace_id_w3c"},
      {"equalizing needs randomness", "sampling_percentage: 100\nmode: equalizing", ZeroID(), "", nullptr, false,
       "", "missing_randomness", "missing randomness"},
      {"inconsistent incoming th (fail closed)", "sampling_percentage: 50\nmode: equalizing", ZeroID(),
       "ot=th:8;rv:10000000000000", nullptr, false, "", "sampling_randomness",
       "inconsistent arriving threshold: item should not have been sampled"},
      {"inconsistent incoming th (fail open: th 0)", "sampling_percentage: 50\nmode: equalizing\nfail_closed: false",
       ZeroID(), "ot=th:8;rv:10000000000000", nullptr, true, "ot=rv:10000000000000;th:0", "sampling_randomness",
       "inconsistent arriving threshold: item should not have been sampled"},
      {"equalizing with a bad tracestate (fail open: untouched)",
       "sampling_percentage: 50\nmode: equalizing\nfail_closed: false", HighID(), "ot=rv:abc", nullptr, true,
       "ot=rv:abc", "missing_randomness", "r-value must have 14 hex digits", log::Level::kInfo},
      {"proportional halves th 8 to c", "sampling_percentage: 50\nmode: proportional", HighID(), "ot=th:8", nullptr,
       true, "ot=th:c", "trace_id_w3c"},
      {"proportional without th", "sampling_percentage: 50\nmode: proportional", HighID(), "", nullptr, true,
       "ot=th:8", "trace_id_w3c"},
      {"proportional at 10% precision 4", "sampling_percentage: 10\nmode: proportional", HighID(), "", nullptr, true,
       "ot=th:e666", "trace_id_w3c"},
      {"proportional below 2^-56 keeps nothing", "sampling_percentage: 0.0000000001\nmode: proportional", HighID(),
       "ot=th:fffffffffffff", nullptr, false, "", "trace_id_w3c"},
      {"precision 1", "sampling_percentage: 10\nmode: equalizing\nsampling_precision: 1", HighID(), "", nullptr, true,
       "ot=th:e", "trace_id_w3c"},
      {"negative precision acts as 1", "sampling_percentage: 10\nmode: equalizing\nsampling_precision: -2", HighID(),
       "", nullptr, true, "ot=th:e", "trace_id_w3c"},
      {"0% drops", "sampling_percentage: 0", HighID(), "", nullptr, false, "", "sampling_priority"},
      {"0% keeps a positive priority", "sampling_percentage: 0", HighID(), "", Priority(1), true, "ot=th:0",
       "sampling_priority"},
      {"0% fail open with a bad tracestate", "sampling_percentage: 0\nfail_closed: false", HighID(), "ot=th:8+",
       nullptr, true, "ot=th:0", "sampling_priority", "invalid syntax", log::Level::kInfo},
      {"0% fail open keeps what parsed", "sampling_percentage: 0\nfail_closed: false", HighID(), "a=1,ot=th:",
       nullptr, true, "ot=th:0,a=1", "sampling_priority", "t-value is empty", log::Level::kInfo},
      {"priority 0 drops at 100", "sampling_percentage: 100", CountingID(), "", Priority(0), false, "",
       "sampling_priority"},
      {"priority \"0\" drops at 100", "sampling_percentage: 100", CountingID(), "", PriorityStr("0"), false, "",
       "sampling_priority"},
      {"priority 0.0 drops at 100", "sampling_percentage: 100\nmode: equalizing", HighID(), "", PriorityDouble(0),
       false, "", "sampling_priority"},
      {"priority \"2.5\" keeps at 0.01", "sampling_percentage: 0.01", CountingID(), "", PriorityStr("2.5"), true,
       "ot=rv:976837c4f25a25;th:0", "sampling_priority"},
      {"priority -1 decides normally", "sampling_percentage: 25", CountingID(), "", Priority(-1), false, "",
       "trace_id_hash"},
      {"priority NaN decides normally", "sampling_percentage: 50", CountingID(), "", PriorityDouble(nan), true,
       "ot=rv:976837c4f25a25;th:8", "trace_id_hash"},
      {"priority text decides normally", "sampling_percentage: 25", CountingID(), "", PriorityStr("high"), false, "",
       "trace_id_hash"},
  };
  // Each case builds its own harness, so counters and logs start empty and the checks below can
  // demand exactly one decision, kept or dropped, and at most one message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.yaml);
    ASSERT_OK(h.Consume(OneSpan(c.id, c.tracestate, c.attrs)));
    if (c.kept) {
      ASSERT_EQ(h.traces().size(), 1u);
      auto span = h.traces()[0].ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0);
      // The text is compared whole, which also pins the form the sampler writes back: the ot entry
      // comes first, rv stands before th inside it, and "b=2, x=y" loses its space.
      EXPECT_EQ(span.TraceState().AsRaw(), c.out);
    } else {
      EXPECT_TRUE(h.traces().empty());
    }
    const std::map<std::string, int64_t> want = {{c.policy + (c.kept ? "/true" : "/false"), 1}};
    EXPECT_EQ(h.Counts(kTracesMetric), want);
    auto logged = h.Logged("traces sampler");
    if (c.error.empty()) {
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_EQ(logged.size(), 1u);
      // Errors about the item's sampling values or missing randomness are expected at debug level,
      // while a tracestate that fails to parse is logged at info.
      EXPECT_EQ(logged[0].entry.level, c.level);
      auto fields = logged[0].ContextMap();
      ASSERT_EQ(fields.size(), 1u);
      EXPECT_EQ(fields[0].first, "error");
      EXPECT_EQ(fields[0].second, log::Value(c.error));
    }
  }
}

// The same checks for log records, where the threshold and the randomness travel as attributes and
// the priority attribute is named by the configuration. Unlike a span's priority, which just keeps
// or drops, a record's priority is a percentage that replaces the configured one for that item.
TEST(LogsProcessor, Decisions) {
  struct Case {
    std::string name;
    std::string yaml;
    pcommon::TraceID id;
    MapEdit attrs;
    bool kept;
    std::string threshold;   // "sampling.threshold" passed on; "-" when absent
    std::string randomness;  // "sampling.randomness" passed on; "-" when absent
    std::string policy;
    std::string error = "";
  };
  auto str = [](std::string k, std::string v) -> MapEdit {
    return [k, v](const pcommon::Map& m) { m.PutStr(k, v); };
  };
  auto num = [](std::string k, double v) -> MapEdit {
    return [k, v](const pcommon::Map& m) { m.PutDouble(k, v); };
  };
  auto integer = [](std::string k, int64_t v) -> MapEdit {
    return [k, v](const pcommon::Map& m) { m.PutInt(k, v); };
  };
  // Computed with the sampler's own functions, so these rows show that the value bar was hashed,
  // not that the formula is unchanged; the rows with the literal 976837c4f25a25 pin the formula.
  const std::string foo_rv = RandomnessFromHash(ComputeHash("bar", 0)).RValue();
  // Equalizing at 50% gives 8; an incoming c (25%) is stricter and stays. Priority 1 means 1%:
  // 0.99 x 16^5 = 1038090.24 rounds to fd70a. Priority 100 keeps even at 0% and writes threshold
  // 0. The equalizing mode adds no randomness attribute of its own, hence "-" where the trace ID
  // supplied it, whereas hashing writes the value it used. A priority of 1000, or one held as
  // text, is ignored.
  const std::vector<Case> cases = {
      {"hash of the trace ID", "sampling_percentage: 50", CountingID(), nullptr, true, "8", "976837c4f25a25",
       "trace_id_hash"},
      {"hash drops at 25", "sampling_percentage: 25", CountingID(), nullptr, false, "", "", "trace_id_hash"},
      {"empty trace ID falls back to the attribute", "sampling_percentage: 100\nfrom_attribute: foo", ZeroID(),
       str("foo", "bar"), true, "0", foo_rv, "foo"},
      {"record source ignores the trace ID",
       "sampling_percentage: 100\nattribute_source: record\nfrom_attribute: foo", CountingID(), str("foo", "bar"),
       true, "0", foo_rv, "foo"},
      {"a bytes attribute hashes its bytes",
       "sampling_percentage: 100\nattribute_source: record\nfrom_attribute: foo", ZeroID(),
       [](const pcommon::Map& m) { m.PutEmptyBytes("foo").FromRaw(std::vector<uint8_t>{'b', 'a', 'r'}); }, true,
       "0", foo_rv, "foo"},
      {"an empty attribute is no randomness",
       "sampling_percentage: 100\nattribute_source: record\nfrom_attribute: foo", CountingID(), str("foo", ""),
       false, "", "", "missing_randomness", "missing randomness"},
      {"hash refuses an incoming threshold", "sampling_percentage: 100", CountingID(),
       str("sampling.threshold", "8"), false, "", "", "trace_id_hash",
       "item has sampling threshold, equalizing or proportional mode recommended"},
      {"equalizing uses the record's randomness", "sampling_percentage: 50\nmode: equalizing", ZeroID(),
       str("sampling.randomness", "f0000000000000"), true, "8", "f0000000000000", "sampling_randomness"},
      {"equalizing keeps a lower incoming probability", "sampling_percentage: 50\nmode: equalizing", HighID(),
       str("sampling.threshold", "c"), true, "c", "-", "trace_id_w3c"},
      {"a non-text threshold attribute is ignored", "sampling_percentage: 50\nmode: equalizing", HighID(),
       integer("sampling.threshold", 3), true, "8", "-", "trace_id_w3c"},
      {"bad attributes, randomness error first (fail open)",
       "sampling_percentage: 50\nmode: equalizing\nfail_closed: false", HighID(),
       [](const pcommon::Map& m) {
         m.PutStr("sampling.threshold", "xyz");
         m.PutStr("sampling.randomness", "1");
       },
       true, "xyz", "1", "missing_randomness",
       "r-value must have 14 hex digits; parsing \"xyz\": invalid syntax"},
      {"priority 100 keeps at 0%", "sampling_percentage: 0\nsampling_priority: prio", HighID(), integer("prio", 100),
       true, "0", "-", "sampling_priority"},
      {"priority 1 at 50%", "sampling_percentage: 50\nmode: equalizing\nsampling_priority: prio", HighID(),
       num("prio", 1), true, "fd70a", "-", "sampling_priority"},
      {"priority 1 drops a low randomness", "sampling_percentage: 50\nmode: equalizing\nsampling_priority: prio",
       ZeroID(), [](const pcommon::Map& m) {
         // An r-value of f0000000000000 is kept by probabilities of 6.25% and above, so 50% would
         // keep it, but the priority lowers the probability to 1%, and its threshold fd70a lies
         // above the r-value.
         m.PutDouble("prio", 1);
         m.PutStr("sampling.randomness", "f0000000000000");
       },
       false, "", "", "sampling_priority"},
      {"priority out of range changes nothing", "sampling_percentage: 50\nsampling_priority: prio", CountingID(),
       integer("prio", 1000), true, "8", "976837c4f25a25", "trace_id_hash"},
      {"priority of another type changes nothing", "sampling_percentage: 0\nsampling_priority: prio", HighID(),
       str("prio", "100"), false, "", "", "sampling_priority"},
      {"priority not configured", "sampling_percentage: 0", HighID(), integer("sampling.priority", 100), false, "",
       "", "sampling_priority"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.yaml);
    ASSERT_OK(h.Consume(OneRecord(c.id, c.attrs)));
    if (c.kept) {
      ASSERT_EQ(h.logs().size(), 1u);
      auto rec = h.logs()[0].ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0);
      auto [th, has_th] = rec.Attributes().Get("sampling.threshold");
      EXPECT_EQ(has_th ? th.AsString() : "-", c.threshold);
      auto [rv, has_rv] = rec.Attributes().Get("sampling.randomness");
      EXPECT_EQ(has_rv ? rv.AsString() : "-", c.randomness);
    } else {
      EXPECT_TRUE(h.logs().empty());
    }
    const std::map<std::string, int64_t> want = {{c.policy + (c.kept ? "/true" : "/false"), 1}};
    EXPECT_EQ(h.Counts(kLogsMetric), want);
    auto logged = h.Logged("logs sampler");
    if (c.error.empty()) {
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].ContextMap().at(0).second, log::Value(c.error));
    }
  }
}

// Dropped items take their scope and resource with them when nothing is left in them; a batch
// with nothing left reaches nobody and still succeeds.
TEST(TracesProcessor, FiltersInPlace) {
  Harness h("sampling_percentage: 50");
  auto td = ptrace::NewTraces();
  auto rs1 = td.ResourceSpans().AppendEmpty();
  rs1.ScopeSpans().AppendEmpty().Spans().AppendEmpty().SetTraceID(CountingID());  // kept
  // This scope loses its one span while its resource keeps another scope, and the second resource
  // below loses everything, so both levels of removal are exercised.
  auto dropped_scope = rs1.ScopeSpans().AppendEmpty();
  dropped_scope.Spans().AppendEmpty().SetTraceID(ZeroID());  // dropped (fail closed)
  td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty().SetTraceID(ZeroID());
  ASSERT_OK(h.Consume(td));
  ASSERT_EQ(h.traces().size(), 1u);
  const auto& out = h.traces()[0];
  ASSERT_EQ(out.ResourceSpans().Len(), 1);
  ASSERT_EQ(out.ResourceSpans().At(0).ScopeSpans().Len(), 1);
  EXPECT_EQ(out.ResourceSpans().At(0).ScopeSpans().At(0).Spans().Len(), 1);

  // At 0% both items are dropped. Consume still reports success and the next consumer is not
  // called, so the lists stay empty instead of holding an empty batch.
  Harness none("sampling_percentage: 0");
  ASSERT_OK(none.Consume(OneSpan(HighID(), "", nullptr)));
  ASSERT_OK(none.Consume(OneRecord(HighID(), nullptr)));
  EXPECT_TRUE(none.traces().empty());
  EXPECT_TRUE(none.logs().empty());
}

// Random trace IDs from a fixed seed.
std::vector<pcommon::TraceID> RandomIDs(size_t n, uint64_t seed) {
  // The output of std::mt19937_64 for a given seed is fixed by the C++ standard, so each run sees
  // the same IDs and the share test cannot pass on one run and fail on the next by chance.
  std::mt19937_64 rng(seed);
  std::vector<pcommon::TraceID> ids(n);
  for (auto& id : ids) {
    // Two 64-bit draws fill the 16 bytes, low byte first by shifting, so the IDs do not depend on
    // the byte order of the machine.
    for (size_t i = 0; i < 16; i += 8) {
      const uint64_t v = rng();
      for (size_t b = 0; b < 8; ++b) id.bytes[i + b] = static_cast<uint8_t>(v >> (8 * b));
    }
  }
  return ids;
}

ptrace::Traces SpansOf(const std::vector<pcommon::TraceID>& ids) {
  auto td = ptrace::NewTraces();
  auto spans = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans();
  spans.EnsureCapacity(static_cast<int64_t>(ids.size()));
  for (const auto& id : ids) spans.AppendEmpty().SetTraceID(id);
  return td;
}

plog::Logs RecordsOf(const std::vector<pcommon::TraceID>& ids) {
  auto ld = plog::NewLogs();
  auto recs = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (const auto& id : ids) recs.AppendEmpty().SetTraceID(id);
  return ld;
}

// Flattens the batches to one sorted list of IDs. Sorting makes lists comparable when threads
// delivered the batches in varying order, and repeated IDs are retained, so the size is the number
// of spans kept.
std::vector<std::string> KeptIDs(const std::vector<ptrace::Traces>& out) {
  std::vector<std::string> ids;
  for (const auto& td : out) {
    for (int64_t i = 0; i < td.ResourceSpans().Len(); ++i) {
      auto sss = td.ResourceSpans().At(i).ScopeSpans();
      for (int64_t j = 0; j < sss.Len(); ++j) {
        for (int64_t k = 0; k < sss.At(j).Spans().Len(); ++k) ids.push_back(sss.At(j).Spans().At(k).TraceID().String());
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> KeptIDs(const std::vector<plog::Logs>& out) {
  std::vector<std::string> ids;
  for (const auto& ld : out) {
    for (int64_t i = 0; i < ld.ResourceLogs().Len(); ++i) {
      auto sls = ld.ResourceLogs().At(i).ScopeLogs();
      for (int64_t j = 0; j < sls.Len(); ++j) {
        for (int64_t k = 0; k < sls.At(j).LogRecords().Len(); ++k) {
          ids.push_back(sls.At(j).LogRecords().At(k).TraceID().String());
        }
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Over 100k random trace IDs each mode keeps its share within three standard deviations. The share
// is the probability of the threshold the mode applies (hash buckets, or the rounded threshold).
TEST(Sampling, EachModeKeepsItsShare) {
  const auto ids = RandomIDs(100000, 20261219);
  struct Case {
    std::string yaml;
    double probability;
  };
  // Hashing scales by 163.84 and cuts the fraction: 10% is 1638.4, so 1638 of 16384 buckets, and
  // 33.3% is 5455.87, so 5455. The other modes round the threshold: 10% gives e666, which keeps
  // 6554 of 65536, or 0.100006103515625; 33.3% gives about 0.667 x 65536 = 43712.5 and ends as
  // aac1 (43713). 75% is exact.
  const Case cases[] = {
      {"sampling_percentage: 10", 1638.0 / 16384},
      {"sampling_percentage: 33.3\nhash_seed: 7", 5455.0 / 16384},
      {"sampling_percentage: 10\nmode: equalizing", 0.100006103515625},
      {"sampling_percentage: 33.3\nmode: proportional", 1 - (*sampling::TValueToThreshold("aac1")).Unsigned() /
                                                                 static_cast<double>(sampling::MaxAdjustedCount)},
      {"sampling_percentage: 75\nmode: proportional", 0.75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Harness h(c.yaml);
    ASSERT_OK(h.Consume(SpansOf(ids)));
    const double n = static_cast<double>(ids.size());
    // Standard deviation of a binomial count. For the first case n times p is about 9998 and sigma
    // about 95, so the kept count may be off by about 285.
    const double sigma = std::sqrt(n * c.probability * (1 - c.probability));
    const double kept = static_cast<double>(KeptIDs(h.traces()).size());
    EXPECT_NEAR(kept, n * c.probability, 3 * sigma);
  }
}

// One trace gets one decision: the same across processors made separately, across threads, and
// for its spans and its log records.
TEST(Sampling, Deterministic) {
  const auto ids = RandomIDs(2000, 42);
  for (std::string yaml : {"sampling_percentage: 30\nhash_seed: 5", "sampling_percentage: 30\nmode: equalizing",
                           "sampling_percentage: 30\nmode: proportional"}) {
    SCOPED_TRACE(yaml);
    Harness first(yaml);
    ASSERT_OK(first.Consume(SpansOf(ids)));
    ASSERT_OK(first.Consume(RecordsOf(ids)));
    const auto kept = KeptIDs(first.traces());
    EXPECT_EQ(KeptIDs(first.logs()), kept);
    // About 600 of 2000 are expected at 30%, with a standard deviation near 20. The wide bounds
    // rule out a sampler that keeps everything or nothing, for which the equality checks would
    // prove little.
    EXPECT_GT(kept.size(), 400u);
    EXPECT_LT(kept.size(), 800u);

    // 16 threads push the same IDs in batches of 100 through one processor.
    Harness shared(yaml);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 16; ++t) {
      // Everything is captured by reference, which needs the join below to come before the end of
      // this loop pass, where shared and failures are destroyed.
      threads.emplace_back([&] {
        for (size_t i = 0; i < ids.size(); i += 100) {
          // Takes full steps of 100, so the number of IDs must be a multiple of 100, or the end
          // iterator would run past the vector. With 2000 IDs each thread sends 20 batches per
          // signal.
          std::vector<pcommon::TraceID> part(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                             ids.begin() + static_cast<std::ptrdiff_t>(i + 100));
          // An Error tests true when it holds a failure. The || stops at the first one, so after a
          // failed span batch the matching log batch is not sent.
          if (shared.Consume(SpansOf(part)) || shared.Consume(RecordsOf(part))) ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<std::string> want;
    // Each thread pushes the full list once, so an ID kept by the first harness must turn up 16
    // times and a dropped one not at all.
    for (const auto& id : kept) want.insert(want.end(), 16, id);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(KeptIDs(shared.traces()), want);
    EXPECT_EQ(KeptIDs(shared.logs()), want);
    const auto counts = shared.Counts(kTracesMetric);
    int64_t total = 0;
    for (const auto& [k, v] : counts) total += v;
    EXPECT_EQ(total, 16 * 2000);
  }
}

TEST(Factory, CreatesMutatingProcessorsAndWarnsOnNegativePrecision) {
  Harness h("sampling_percentage: 10\nsampling_precision: -1");
  auto warned = h.Logged("sampling_precision is negative, using 1");
  EXPECT_EQ(warned.size(), 2u);  // once per signal created
  auto f = NewFactory();
  processor::Settings set;
  set.Logger = log::Logger(log::NewNopCore());
  set.MeterProvider = std::make_shared<telemetry::InMemoryMeterProvider>();
  set.TracerProvider = telemetry::NewNoopTracerProvider();
  set.ID = component::NewID(metadata::Type());
  auto next = consumer::NewTraces([](const Context&, const ptrace::Traces&) { return Error(); });
  auto p = f->CreateTraces(Context(), set, f->CreateDefaultConfig(), *next);
  ASSERT_OK(p);
  // The sampler removes items and rewrites values in the batch it is given, so it has to declare
  // this to the pipeline.
  EXPECT_TRUE((*p)->Capabilities().MutatesData);
  // The factory is expected to serve traces and logs but not metrics, and to answer such a request
  // with an error.
  EXPECT_FALSE(f->CreateMetrics(Context(), set, f->CreateDefaultConfig(),
                                *consumer::NewMetrics([](const Context&, const pmetric::Metrics&) { return Error(); }))
                   .ok());
}

}  // namespace
}  // namespace kes::probabilisticsamplerprocessor
