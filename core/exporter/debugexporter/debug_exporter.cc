#include "core/exporter/debugexporter/debug_exporter.h"

#include <utility>

#include "core/exporter/debugexporter/internal/normal/normal.h"
#include "core/exporter/debugexporter/internal/otlptext/otlptext.h"

namespace kes::debugexporter {

namespace {

template <class Normal, class Detailed, class Base>
std::unique_ptr<const Base> Pick(configtelemetry::Level verbosity) {
  if (verbosity == configtelemetry::LevelDetailed) return std::make_unique<const Detailed>();
  return std::make_unique<const Normal>();
}

}  // namespace

debugExporter::debugExporter(log::Logger logger, configtelemetry::Level verbosity)
    : verbosity_(verbosity),
      logger_(std::move(logger)),
      tracesMarshaler_(
          Pick<normal::normalTracesMarshaler, otlptext::textTracesMarshaler, ptrace::Marshaler>(verbosity)),
      metricsMarshaler_(
          Pick<normal::normalMetricsMarshaler, otlptext::textMetricsMarshaler, pmetric::Marshaler>(verbosity)),
      logsMarshaler_(Pick<normal::normalLogsMarshaler, otlptext::textLogsMarshaler, plog::Marshaler>(verbosity)),
      profilesMarshaler_(
          Pick<normal::normalProfilesMarshaler, otlptext::textProfilesMarshaler, pprofile::Marshaler>(verbosity)) {}

template <class Render>
Error debugExporter::writeText(Render&& render) const {
  if (verbosity_ == configtelemetry::LevelBasic) return Error();
  Result<std::string> text = render();
  if (!text.ok()) return text.error();
  logger_.Info(*text);
  return Error();
}

Error debugExporter::pushTraces(const Context&, const ptrace::Traces& td) const {
  logger_.Info("Traces", log::Int64("resource spans", td.ResourceSpans().Len()),
               log::Int64("spans", td.SpanCount()));
  return writeText([&] { return tracesMarshaler_->MarshalTraces(td); });
}

Error debugExporter::pushMetrics(const Context&, const pmetric::Metrics& md) const {
  logger_.Info("Metrics", log::Int64("resource metrics", md.ResourceMetrics().Len()),
               log::Int64("metrics", md.MetricCount()), log::Int64("data points", md.DataPointCount()));
  return writeText([&] { return metricsMarshaler_->MarshalMetrics(md); });
}

Error debugExporter::pushLogs(const Context&, const plog::Logs& ld) const {
  logger_.Info("Logs", log::Int64("resource logs", ld.ResourceLogs().Len()),
               log::Int64("log records", ld.LogRecordCount()));
  return writeText([&] { return logsMarshaler_->MarshalLogs(ld); });
}

Error debugExporter::pushProfiles(const Context&, const pprofile::Profiles& pd) const {
  logger_.Info("Profiles", log::Int64("resource profiles", pd.ResourceProfiles().Len()),
               log::Int64("sample records", pd.SampleCount()));
  return writeText([&] { return profilesMarshaler_->MarshalProfiles(pd); });
}

}  // namespace kes::debugexporter
