/*
 * Turns each pushed batch into log entries. A push method logs the counts first, then passes
 * WriteText a callback that runs the signal's marshaler. The constructor picks the marshalers once
 * from the verbosity, so a push only reads members.
 */
#include "core/exporter/debugexporter/debug_exporter.h"

#include <utility>

#include "core/exporter/debugexporter/internal/normal/normal.h"
#include "core/exporter/debugexporter/internal/otlptext/otlptext.h"

namespace kes::debugexporter {

namespace {

template <class Normal, class Detailed, class Base>
std::unique_ptr<const Base> Pick(configtelemetry::Level verbosity) {
  // Every level but detailed gets the normal renderer, basic included, so the marshaler pointers
  // are set even when WriteText won't use them.
  if (verbosity == configtelemetry::LevelDetailed) return std::make_unique<const Detailed>();
  return std::make_unique<const Normal>();
}

}  // namespace

DebugExporter::DebugExporter(log::Logger logger, configtelemetry::Level verbosity)
    : verbosity_(verbosity),
      logger_(std::move(logger)),
      traces_marshaler_(
          Pick<normal::NormalTracesMarshaler, otlptext::TextTracesMarshaler, ptrace::Marshaler>(verbosity)),
      metrics_marshaler_(
          Pick<normal::NormalMetricsMarshaler, otlptext::TextMetricsMarshaler, pmetric::Marshaler>(verbosity)),
      logs_marshaler_(Pick<normal::NormalLogsMarshaler, otlptext::TextLogsMarshaler, plog::Marshaler>(verbosity)),
      profiles_marshaler_(
          Pick<normal::NormalProfilesMarshaler, otlptext::TextProfilesMarshaler, pprofile::Marshaler>(verbosity)) {}

template <class Render>
Error DebugExporter::WriteText(Render&& render) const {
  // Returning before the callback runs spares basic verbosity the cost of rendering the batch.
  if (verbosity_ == configtelemetry::LevelBasic) return Error();
  Result<std::string> text = render();
  // The caller gets the renderer's error, although the summary entry has already been logged by
  // then.
  if (!text.ok()) return text.error();
  // An empty text is still logged, so a push above basic yields two entries even for an empty
  // batch.
  logger_.Info(*text);
  return Error();
}

Error DebugExporter::PushTraces(const Context&, const ptrace::Traces& td) const {
  logger_.Info("Traces", log::Int64("resource spans", td.ResourceSpans().Len()),
               log::Int64("spans", td.SpanCount()));
  // Capturing by reference is enough because WriteText runs the callback before it returns.
  return WriteText([&] { return traces_marshaler_->MarshalTraces(td); });
}

Error DebugExporter::PushMetrics(const Context&, const pmetric::Metrics& md) const {
  logger_.Info("Metrics", log::Int64("resource metrics", md.ResourceMetrics().Len()),
               log::Int64("metrics", md.MetricCount()), log::Int64("data points", md.DataPointCount()));
  return WriteText([&] { return metrics_marshaler_->MarshalMetrics(md); });
}

Error DebugExporter::PushLogs(const Context&, const plog::Logs& ld) const {
  logger_.Info("Logs", log::Int64("resource logs", ld.ResourceLogs().Len()),
               log::Int64("log records", ld.LogRecordCount()));
  return WriteText([&] { return logs_marshaler_->MarshalLogs(ld); });
}

Error DebugExporter::PushProfiles(const Context&, const pprofile::Profiles& pd) const {
  logger_.Info("Profiles", log::Int64("resource profiles", pd.ResourceProfiles().Len()),
               log::Int64("sample records", pd.SampleCount()));
  return WriteText([&] { return profiles_marshaler_->MarshalProfiles(pd); });
}

}  // namespace kes::debugexporter
