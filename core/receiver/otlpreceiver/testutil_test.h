// Shared pieces of the receiver's tests: telemetry that can be read back, small data of every
// signal, and consumers that record what they get.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/component/identifiable.h"
#include "core/consumer/consumer.h"
#include "core/consumer/xconsumer.h"
#include "core/telemetryapi/inmemory.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"
#include "core/receiver/receiver.h"
#include "tools/testmain/status_matchers.h"

namespace kes::otlpreceiver::testutil {

// Settings hands out these same shared providers, so whatever a component records through them can
// be read back here afterwards.
struct Telemetry {
  std::shared_ptr<telemetry::InMemoryMeterProvider> meters = std::make_shared<telemetry::InMemoryMeterProvider>();
  std::shared_ptr<telemetry::InMemoryTracerProvider> tracers = std::make_shared<telemetry::InMemoryTracerProvider>();

  receiver::Settings Settings(std::string_view id = "otlp") const {
    receiver::Settings set;
    // An invalid id is reported as a test failure, not thrown, and the settings are still
    // returned.
    EXPECT_OK(set.ID.UnmarshalText(id));
    set.TracerProvider = tracers;
    set.MeterProvider = meters;
    return set;
  }

  // The sum of a counter over the series whose attributes hold transport (all when empty).
  int64_t Sum(std::string_view name, std::string_view transport = "") const {
    // Kept in a local because m points into it. The result is -1 when no metric has this name,
    // which sets "never recorded" apart from a sum of 0.
    auto collected = meters->Collect();
    const auto* m = collected.Find(name);
    if (m == nullptr) return -1;
    int64_t sum = 0;
    for (const auto& p : m->int_points) {
      if (!transport.empty()) {
        auto v = p.attributes.Value("transport");
        // A series without the transport attribute is skipped as well when a transport is asked
        // for.
        if (!v || v->AsString() != transport) continue;
      }
      sum += p.value;
    }
    return sum;
  }
};

// Puts n spans under one resource and one scope. With n = 0 those two are still there, so the data
// is not empty although its span count is 0.
inline ptrace::Traces Spans(int n) {
  auto td = ptrace::NewTraces();
  auto spans = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans();
  for (int i = 0; i < n; ++i) spans.AppendEmpty().SetName("span-" + std::to_string(i));
  return td;
}

// Builds a single gauge with n data points valued 0 to n-1, so the item count is n although there
// is one metric.
inline pmetric::Metrics Points(int n) {
  auto md = pmetric::NewMetrics();
  auto m = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
  m.SetName("gauge");
  auto dps = m.SetEmptyGauge().DataPoints();
  for (int i = 0; i < n; ++i) dps.AppendEmpty().SetIntValue(i);
  return md;
}

// Same shape as Spans: one resource, one scope, and n records with the bodies "record-0",
// "record-1" and so on.
inline plog::Logs Records(int n) {
  auto ld = plog::NewLogs();
  auto lrs = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < n; ++i) lrs.AppendEmpty().Body().SetStr("record-" + std::to_string(i));
  return ld;
}

// The samples stay blank, since the tests depend on their number and not on their content.
inline pprofile::Profiles Samples(int n) {
  auto pd = pprofile::NewProfiles();
  auto samples = pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty().Samples();
  for (int i = 0; i < n; ++i) samples.AppendEmpty();
  return pd;
}

// A consumer of every signal that counts items and answers with a settable error.
class Sink final : public consumer::Traces, public consumer::Metrics, public consumer::Logs, public xconsumer::Profiles {
 public:
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeTraces(const Context&, const ptrace::Traces& td) override { return Take(td.SpanCount()); }
  Error ConsumeMetrics(const Context&, const pmetric::Metrics& md) override { return Take(md.DataPointCount()); }
  Error ConsumeLogs(const Context&, const plog::Logs& ld) override { return Take(ld.LogRecordCount()); }
  Error ConsumeProfiles(const Context&, const pprofile::Profiles& pd) override { return Take(pd.SampleCount()); }

  // The error answers every later call until it is replaced; setting an empty Error makes the sink
  // accept again.
  void SetError(Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  // Counts accepted items alone, whereas calls() also includes the calls answered with an error.
  int64_t items() const { return items_; }
  int64_t calls() const { return calls_; }

 private:
  // Common path of the four Consume methods. The lock spans both the check and the return, so a
  // concurrent SetError cannot make a call count its items and still return an error.
  Error Take(int64_t n) {
    ++calls_;
    std::lock_guard lock(mu_);
    if (!err_) items_ += n;
    return err_;
  }
  std::mutex mu_;
  Error err_;
  // Atomic because the getters read the counters without taking the mutex.
  std::atomic<int64_t> items_{0};
  std::atomic<int64_t> calls_{0};
};

}  // namespace kes::otlpreceiver::testutil
