/*
 * Wires the debug exporter into the collector's factory interface. NewFactory registers one create
 * function per signal, each instantiated with Build, so traces, metrics, logs and profiles share
 * one construction path and differ only in their stability level. Build turns the settings and the
 * configuration into a logger, an exporter that writes to it and the helper options, or returns an
 * error.
 */
#include "core/exporter/debugexporter/factory.h"

#include <utility>

#include "core/exporter/debugexporter/config.h"
#include "core/exporter/debugexporter/debug_exporter.h"
#include "core/exporter/debugexporter/internal/metadata/metadata.h"
#include "core/exporter/debugexporter/logger.h"
#include "core/exporter/exporterhelper/exporterhelper.h"
#include "core/exporter/exporterhelper/xexporterhelper/pusher.h"

namespace kes::debugexporter {

namespace {

namespace eh = exporterhelper;

// The logger and the exporter of one create call, and the helper's options: no mutation, the
// configured queue, no timeout, the logger's flush at shutdown; no retry.
using Built = xexporterhelper::Pusher<const DebugExporter>;

Result<Built> Build(const exporter::Settings& set, const component::ConfigPtr& cfg) {
  // A null pointer must not be dereferenced by the cast, so it gives a null c and ends in the same
  // error as a configuration of another type.
  const Config* c = cfg ? confmap::TryConfigAs<Config>(*cfg) : nullptr;
  if (c == nullptr) return NewError("invalid configuration type for the debug exporter");
  auto logger = CreateLogger(*c, set.Logger);
  if (!logger.ok()) return logger.error();
  auto exp = std::make_shared<const DebugExporter>(*logger, c->Verbosity);
  // The exporter and the shutdown hook get the same logger, so the flush reaches the one that was
  // written to.
  return Built{exp,
               {eh::WithCapabilities({.MutatesData = false}), eh::WithQueue(c->QueueConfig),
                eh::WithTimeout(eh::TimeoutConfig{}), eh::WithShutdown(LoggerSync(*logger))}};
}

}  // namespace

const component::Type& Type() { return metadata::Type(); }

component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(Config{}); }

std::shared_ptr<xexporter::Factory> NewFactory() {
  using namespace xexporterhelper;
  return xexporter::NewFactory(Type(), CreateDefaultConfig,
                               {xexporter::WithTraces(CreateTraces<Build>, metadata::kTracesStability),
                                xexporter::WithMetrics(CreateMetrics<Build>, metadata::kMetricsStability),
                                xexporter::WithLogs(CreateLogs<Build>, metadata::kLogsStability),
                                xexporter::WithProfiles(CreateProfiles<Build>, metadata::kProfilesStability)});
}

}  // namespace kes::debugexporter
