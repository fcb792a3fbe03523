#include "core/exporter/debugexporter/factory.h"

#include <utility>

#include "core/exporter/debugexporter/config.h"
#include "core/exporter/debugexporter/debug_exporter.h"
#include "core/exporter/debugexporter/logger.h"
#include "core/exporter/exporterhelper/exporterhelper.h"
#include "core/exporter/exporterhelper/xexporterhelper/xexporterhelper.h"

namespace kes::debugexporter {

namespace {

namespace eh = exporterhelper;

// The logger and the exporter of one create call, and the helper's options: no mutation, the
// configured queue, no timeout, the logger's flush at shutdown; no retry.
struct Built {
  std::shared_ptr<const debugExporter> exp;
  std::vector<eh::Option> options;
};

Result<Built> Build(const exporter::Settings& set, const component::ConfigPtr& cfg) {
  const Config* c = cfg ? confmap::TryConfigAs<Config>(*cfg) : nullptr;
  if (c == nullptr) return NewError("invalid configuration type for the debug exporter");
  auto logger = createLogger(*c, set.Logger);
  if (!logger.ok()) return logger.error();
  auto exp = std::make_shared<const debugExporter>(*logger, c->Verbosity);
  return Built{exp,
               {eh::WithCapabilities({.MutatesData = false}), eh::WithQueue(c->QueueConfig),
                eh::WithTimeout(eh::TimeoutConfig{}), eh::WithShutdown(LoggerSync(*logger))}};
}

Result<std::shared_ptr<exporter::Traces>> createTraces(const Context& ctx, const exporter::Settings& set,
                                                       const component::ConfigPtr& cfg) {
  auto b = Build(set, cfg);
  if (!b.ok()) return b.error();
  auto exp = b->exp;
  return eh::NewTraces(
      ctx, set, cfg, [exp](const Context& c, const ptrace::Traces& td) { return exp->pushTraces(c, td); },
      b->options);
}

Result<std::shared_ptr<exporter::Metrics>> createMetrics(const Context& ctx, const exporter::Settings& set,
                                                         const component::ConfigPtr& cfg) {
  auto b = Build(set, cfg);
  if (!b.ok()) return b.error();
  auto exp = b->exp;
  return eh::NewMetrics(
      ctx, set, cfg, [exp](const Context& c, const pmetric::Metrics& md) { return exp->pushMetrics(c, md); },
      b->options);
}

Result<std::shared_ptr<exporter::Logs>> createLogs(const Context& ctx, const exporter::Settings& set,
                                                   const component::ConfigPtr& cfg) {
  auto b = Build(set, cfg);
  if (!b.ok()) return b.error();
  auto exp = b->exp;
  return eh::NewLogs(
      ctx, set, cfg, [exp](const Context& c, const plog::Logs& ld) { return exp->pushLogs(c, ld); }, b->options);
}

Result<std::shared_ptr<xexporter::Profiles>> createProfiles(const Context& ctx, const exporter::Settings& set,
                                                            const component::ConfigPtr& cfg) {
  auto b = Build(set, cfg);
  if (!b.ok()) return b.error();
  auto exp = b->exp;
  return xexporterhelper::NewProfiles(
      ctx, set, cfg, [exp](const Context& c, const pprofile::Profiles& pd) { return exp->pushProfiles(c, pd); },
      b->options);
}

}  // namespace

const component::Type& Type() {
  static const component::Type t = component::MustNewType("debug");
  return t;
}

component::ConfigPtr createDefaultConfig() { return confmap::NewConfig(Config{}); }

std::shared_ptr<xexporter::Factory> NewFactory() {
  return xexporter::NewFactory(Type(), createDefaultConfig,
                               {xexporter::WithTraces(createTraces, component::StabilityLevelAlpha),
                                xexporter::WithMetrics(createMetrics, component::StabilityLevelAlpha),
                                xexporter::WithLogs(createLogs, component::StabilityLevelAlpha),
                                xexporter::WithProfiles(createProfiles, component::StabilityLevelAlpha)});
}

}  // namespace kes::debugexporter
