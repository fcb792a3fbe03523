/*
 * Decides for each batch whether it passes or is refused, and counts its items accordingly. The
 * four Process methods differ only in how they count items and in the signal name they give to
 * process(), which asks the shared core and reports to ObsReport. The signal strings must agree
 * between these methods and ObsReport, where a name without a branch is silently left uncounted.
 */
#include "core/processor/memorylimiterprocessor/memorylimiter.h"

#include <utility>

namespace kes::memorylimiterprocessor {

namespace attr = telemetry::attribute;

Result<std::shared_ptr<ObsReport>> ObsReport::New(const component::TelemetrySettings& telemetry,
                                                  const component::ID& id) {
  auto tb_result = metadata::NewTelemetryBuilder(telemetry);
  if (!tb_result.ok()) return tb_result.error();
  auto tb = std::move(tb_result).value();
  // The constructor is private, so std::make_shared could not call it; new works here because New
  // is a member.
  auto r = std::shared_ptr<ObsReport>(new ObsReport());
  r->attrs_ = attr::NewSet({attr::String("processor", id.String())});
  r->telemetry_builder_ = std::move(tb);
  return r;
}

void ObsReport::Accepted(const Context& ctx, int64_t num, std::string_view signal) const {
  const metadata::TelemetryBuilder& tb = *telemetry_builder_;
  if (signal == "traces") {
    tb.ProcessorMemoryLimiterAcceptedSpans->Add(ctx, num, attrs_);
  } else if (signal == "metrics") {
    tb.ProcessorMemoryLimiterAcceptedMetricPoints->Add(ctx, num, attrs_);
  } else if (signal == "logs") {
    tb.ProcessorMemoryLimiterAcceptedLogRecords->Add(ctx, num, attrs_);
  }
}

void ObsReport::Refused(const Context& ctx, int64_t num, std::string_view signal) const {
  const metadata::TelemetryBuilder& tb = *telemetry_builder_;
  if (signal == "traces") {
    tb.ProcessorMemoryLimiterRefusedSpans->Add(ctx, num, attrs_);
  } else if (signal == "metrics") {
    tb.ProcessorMemoryLimiterRefusedMetricPoints->Add(ctx, num, attrs_);
  } else if (signal == "logs") {
    tb.ProcessorMemoryLimiterRefusedLogRecords->Add(ctx, num, attrs_);
  }
}

namespace {

// A batch passes or is refused as a whole: with n = 5, either the accepted or the refused counter
// grows by 5. Counting happens before the data moves on, so it records this decision and not what
// the next consumer does.
template <class Data>
Result<Data> process(const memorylimiter::MemoryLimiter& ml, const ObsReport& obs, const Context& ctx,
                     const Data& d, int64_t n, std::string_view signal) {
  // Asked once per batch, so the count and the result agree even if the core's state changes in
  // between.
  if (ml.MustRefuse()) {
    obs.Refused(ctx, n, signal);
    return memorylimiter::ErrRefusedHighMemory();
  }
  obs.Accepted(ctx, n, signal);
  return d;
}

}  // namespace

Result<ptrace::Traces> MemoryLimiterProcessor::ProcessTraces(const Context& ctx, const ptrace::Traces& td) const {
  return process(*memlimiter_, *obsrep_, ctx, td, td.SpanCount(), "traces");
}

Result<pmetric::Metrics> MemoryLimiterProcessor::ProcessMetrics(const Context& ctx,
                                                                const pmetric::Metrics& md) const {
  // The unit is the data point, not the metric: one gauge with 2 points counts as 2.
  return process(*memlimiter_, *obsrep_, ctx, md, md.DataPointCount(), "metrics");
}

Result<plog::Logs> MemoryLimiterProcessor::ProcessLogs(const Context& ctx, const plog::Logs& ld) const {
  return process(*memlimiter_, *obsrep_, ctx, ld, ld.LogRecordCount(), "logs");
}

Result<pprofile::Profiles> MemoryLimiterProcessor::ProcessProfiles(const Context& ctx,
                                                                   const pprofile::Profiles& pd) const {
  return process(*memlimiter_, *obsrep_, ctx, pd, pd.SampleCount(), "profiles");
}

Result<std::shared_ptr<MemoryLimiterProcessor>> NewMemoryLimiterProcessor(const processor::Settings& set,
                                                                          const memorylimiter::Config& cfg,
                                                                          memorylimiter::Hooks hooks) {
  // The core comes first, so a configuration it turns down is reported before any counter is
  // created.
  auto ml = memorylimiter::NewMemoryLimiter(cfg, set.Logger, std::move(hooks));
  if (!ml.ok()) return ml.error();
  auto obs = ObsReport::New(set, set.ID);
  if (!obs.ok()) return obs.error();
  return std::make_shared<MemoryLimiterProcessor>(std::move(ml).value(), std::move(obs).value());
}

}  // namespace kes::memorylimiterprocessor
