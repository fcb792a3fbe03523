#include "core/exporter/otlphttpexporter/factory.h"

#include <utility>

#include "core/exporter/exporterhelper/exporterhelper.h"
#include "core/exporter/exporterhelper/xexporterhelper/pusher.h"
#include "core/exporter/otlphttpexporter/config.h"
#include "core/exporter/otlphttpexporter/otlp.h"

namespace kes::otlphttpexporter {

namespace {

namespace eh = exporterhelper;

using Built = xexporterhelper::Pusher<baseExporter>;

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

// One build per signal: the URL field it sets, its per-signal endpoint key, path and version.
Result<Built> buildTraces(const exporter::Settings& set, const component::ConfigPtr& cfg) {
  return build(set, cfg, &baseExporter::tracesURL, &Config::TracesEndpoint, "traces", "v1");
}
Result<Built> buildMetrics(const exporter::Settings& set, const component::ConfigPtr& cfg) {
  return build(set, cfg, &baseExporter::metricsURL, &Config::MetricsEndpoint, "metrics", "v1");
}
Result<Built> buildLogs(const exporter::Settings& set, const component::ConfigPtr& cfg) {
  return build(set, cfg, &baseExporter::logsURL, &Config::LogsEndpoint, "logs", "v1");
}
Result<Built> buildProfiles(const exporter::Settings& set, const component::ConfigPtr& cfg) {
  return build(set, cfg, &baseExporter::profilesURL, &Config::ProfilesEndpoint, "profiles", "v1development");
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
  using namespace xexporterhelper;
  return xexporter::NewFactory(Type(), createDefaultConfig,
                               {xexporter::WithDeprecatedTypeAlias(component::MustNewType("otlphttp")),
                                xexporter::WithTraces(CreateTraces<buildTraces>, component::StabilityLevelStable),
                                xexporter::WithMetrics(CreateMetrics<buildMetrics>, component::StabilityLevelStable),
                                xexporter::WithLogs(CreateLogs<buildLogs>, component::StabilityLevelStable),
                                xexporter::WithProfiles(CreateProfiles<buildProfiles>,
                                                        component::StabilityLevelAlpha)});
}

}  // namespace kes::otlphttpexporter
