#include "core/exporter/otlpexporter/factory.h"

#include <utility>

#include "core/exporter/exporterhelper/exporterhelper.h"
#include "core/exporter/exporterhelper/xexporterhelper/xexporterhelper.h"
#include "core/exporter/otlpexporter/config.h"
#include "core/exporter/otlpexporter/otlp.h"

namespace kes::otlpexporter {

namespace {

namespace eh = exporterhelper;

struct Built {
  std::shared_ptr<baseExporter> exp;
  std::vector<eh::Option> options;
};

// The exporter of one create call and the helper's options in their fixed order.
Result<Built> newExporter(const exporter::Settings& set, const component::ConfigPtr& cfg) {
  const Config* c = cfg ? confmap::TryConfigAs<Config>(*cfg) : nullptr;
  if (c == nullptr) return NewError("invalid configuration type for the otlp_grpc exporter");
  auto exp = std::make_shared<baseExporter>(cfg, c, set);
  return Built{exp,
               {eh::WithCapabilities({.MutatesData = false}), eh::WithTimeout(c->TimeoutConfig),
                eh::WithRetry(c->RetryConfig), eh::WithQueue(c->QueueConfig),
                eh::WithStart([exp](const Context& ctx, const std::shared_ptr<component::Host>& host) {
                  return exp->start(ctx, host);
                }),
                eh::WithShutdown([exp](const Context& ctx) { return exp->shutdown(ctx); }),
                eh::WithAttrs(endpointAttributes(*c))}};
}

Result<std::shared_ptr<exporter::Traces>> createTraces(const Context& ctx, const exporter::Settings& set,
                                                       const component::ConfigPtr& cfg) {
  auto b = newExporter(set, cfg);
  if (!b.ok()) return b.error();
  auto exp = b->exp;
  return eh::NewTraces(
      ctx, set, cfg, [exp](const Context& c, const ptrace::Traces& td) { return exp->pushTraces(c, td); },
      b->options);
}

Result<std::shared_ptr<exporter::Metrics>> createMetrics(const Context& ctx, const exporter::Settings& set,
                                                         const component::ConfigPtr& cfg) {
  auto b = newExporter(set, cfg);
  if (!b.ok()) return b.error();
  auto exp = b->exp;
  return eh::NewMetrics(
      ctx, set, cfg, [exp](const Context& c, const pmetric::Metrics& md) { return exp->pushMetrics(c, md); },
      b->options);
}

Result<std::shared_ptr<exporter::Logs>> createLogs(const Context& ctx, const exporter::Settings& set,
                                                   const component::ConfigPtr& cfg) {
  auto b = newExporter(set, cfg);
  if (!b.ok()) return b.error();
  auto exp = b->exp;
  return eh::NewLogs(
      ctx, set, cfg, [exp](const Context& c, const plog::Logs& ld) { return exp->pushLogs(c, ld); }, b->options);
}

Result<std::shared_ptr<xexporter::Profiles>> createProfilesExporter(const Context& ctx,
                                                                    const exporter::Settings& set,
                                                                    const component::ConfigPtr& cfg) {
  auto b = newExporter(set, cfg);
  if (!b.ok()) return b.error();
  auto exp = b->exp;
  return xexporterhelper::NewProfiles(
      ctx, set, cfg, [exp](const Context& c, const pprofile::Profiles& pd) { return exp->pushProfiles(c, pd); },
      b->options);
}

}  // namespace

const component::Type& Type() {
  static const component::Type t = component::MustNewType("otlp_grpc");
  return t;
}

component::ConfigPtr createDefaultConfig() {
  Config cfg;
  cfg.TimeoutConfig = eh::NewDefaultTimeoutConfig();
  cfg.QueueConfig = configoptional::Some(eh::NewDefaultQueueConfig());
  cfg.RetryConfig = configretry::NewDefaultBackOffConfig();
  cfg.ClientConfig = configgrpc::NewDefaultClientConfig();
  cfg.ClientConfig.Keepalive = configoptional::None<configgrpc::KeepaliveClientConfig>();
  cfg.ClientConfig.Compression = configcompression::TypeGzip;
  cfg.ClientConfig.WriteBufferSize = 512 * 1024;
  return confmap::NewConfig(std::move(cfg));
}

std::shared_ptr<xexporter::Factory> NewFactory() {
  return xexporter::NewFactory(Type(), createDefaultConfig,
                               {xexporter::WithDeprecatedTypeAlias(component::MustNewType("otlp")),
                                xexporter::WithTraces(createTraces, component::StabilityLevelStable),
                                xexporter::WithMetrics(createMetrics, component::StabilityLevelStable),
                                xexporter::WithLogs(createLogs, component::StabilityLevelStable),
                                xexporter::WithProfiles(createProfilesExporter, component::StabilityLevelAlpha)});
}

}  // namespace kes::otlpexporter
