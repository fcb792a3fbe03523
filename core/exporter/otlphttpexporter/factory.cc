#include "core/exporter/otlphttpexporter/factory.h"

#include <utility>

#include "core/exporter/exporterhelper/exporterhelper.h"
#include "core/exporter/exporterhelper/xexporterhelper/xexporterhelper.h"
#include "core/exporter/otlphttpexporter/config.h"
#include "core/exporter/otlphttpexporter/otlp.h"

namespace kes::otlphttpexporter {

namespace {

namespace eh = exporterhelper;

struct Built {
  std::shared_ptr<baseExporter> exp;
  std::vector<eh::Option> options;
};

// The exporter of one create call with its signal URL set (through field), and the helper's
// options in their fixed order.
Result<Built> build(const exporter::Settings& set, const component::ConfigPtr& cfg,
                    std::optional<URL> baseExporter::*field, const std::string Config::*override,
                    std::string_view signal, std::string_view version) {
  const Config* c = cfg ? confmap::TryConfigAs<Config>(*cfg) : nullptr;
  if (c == nullptr) return NewError("invalid configuration type for the otlp_http exporter");
  auto made = newExporter(cfg, c, set);
  if (!made.ok()) return made.error();
  std::shared_ptr<baseExporter> exp = std::move(*made);
  auto url = composeSignalURL(*c, c->*override, signal, version);
  if (!url.ok()) return url.error();
  (*exp).*field = *url;
  return Built{exp,
               {eh::WithStart([exp](const Context& ctx, const std::shared_ptr<component::Host>& host) {
                  return exp->start(ctx, host);
                }),
                eh::WithCapabilities({.MutatesData = false}), eh::WithTimeout(eh::TimeoutConfig{}),
                eh::WithRetry(c->RetryConfig), eh::WithQueue(c->QueueConfig),
                eh::WithAttrs(endpointAttributes(*url))}};
}

Result<std::shared_ptr<exporter::Traces>> createTraces(const Context& ctx, const exporter::Settings& set,
                                                       const component::ConfigPtr& cfg) {
  auto b = build(set, cfg, &baseExporter::tracesURL, &Config::TracesEndpoint, "traces", "v1");
  if (!b.ok()) return b.error();
  auto exp = b->exp;
  return eh::NewTraces(
      ctx, set, cfg, [exp](const Context& c, const ptrace::Traces& td) { return exp->pushTraces(c, td); },
      b->options);
}

Result<std::shared_ptr<exporter::Metrics>> createMetrics(const Context& ctx, const exporter::Settings& set,
                                                         const component::ConfigPtr& cfg) {
  auto b = build(set, cfg, &baseExporter::metricsURL, &Config::MetricsEndpoint, "metrics", "v1");
  if (!b.ok()) return b.error();
  auto exp = b->exp;
  return eh::NewMetrics(
      ctx, set, cfg, [exp](const Context& c, const pmetric::Metrics& md) { return exp->pushMetrics(c, md); },
      b->options);
}

Result<std::shared_ptr<exporter::Logs>> createLogs(const Context& ctx, const exporter::Settings& set,
                                                   const component::ConfigPtr& cfg) {
  auto b = build(set, cfg, &baseExporter::logsURL, &Config::LogsEndpoint, "logs", "v1");
  if (!b.ok()) return b.error();
  auto exp = b->exp;
  return eh::NewLogs(
      ctx, set, cfg, [exp](const Context& c, const plog::Logs& ld) { return exp->pushLogs(c, ld); }, b->options);
}

Result<std::shared_ptr<xexporter::Profiles>> createProfiles(const Context& ctx, const exporter::Settings& set,
                                                            const component::ConfigPtr& cfg) {
  auto b = build(set, cfg, &baseExporter::profilesURL, &Config::ProfilesEndpoint, "profiles", "v1development");
  if (!b.ok()) return b.error();
  auto exp = b->exp;
  return xexporterhelper::NewProfiles(
      ctx, set, cfg, [exp](const Context& c, const pprofile::Profiles& pd) { return exp->pushProfiles(c, pd); },
      b->options);
}

}  // namespace

const component::Type& Type() {
  static const component::Type t = component::MustNewType("otlp_http");
  return t;
}

component::ConfigPtr createDefaultConfig() {
  Config cfg;
  cfg.ClientConfig = confighttp::NewDefaultClientConfig();
  cfg.ClientConfig.Timeout = std::chrono::seconds(30);
  cfg.ClientConfig.Compression = configcompression::TypeGzip;
  cfg.ClientConfig.WriteBufferSize = 512 * 1024;
  cfg.QueueConfig = configoptional::Some(eh::NewDefaultQueueConfig());
  cfg.RetryConfig = configretry::NewDefaultBackOffConfig();
  cfg.Encoding = EncodingType::Proto();
  return confmap::NewConfig(std::move(cfg));
}

std::shared_ptr<xexporter::Factory> NewFactory() {
  return xexporter::NewFactory(Type(), createDefaultConfig,
                               {xexporter::WithDeprecatedTypeAlias(component::MustNewType("otlphttp")),
                                xexporter::WithTraces(createTraces, component::StabilityLevelStable),
                                xexporter::WithMetrics(createMetrics, component::StabilityLevelStable),
                                xexporter::WithLogs(createLogs, component::StabilityLevelStable),
                                xexporter::WithProfiles(createProfiles, component::StabilityLevelAlpha)});
}

}  // namespace kes::otlphttpexporter
