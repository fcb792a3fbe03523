/*
 * Builds the exporter for each signal and registers the four builders with the collector's
 * factory. A create call enters through BuildTraces or one of its siblings, which passes Build the
 * signal's endpoint field, name and version. Build reads the configuration, derives the signal's
 * settings, and returns the exporter together with the helper options for start, timeout, retry,
 * queue and attributes. A wrong configuration type or bad settings end the call before an exporter
 * exists.
 */
#include "core/exporter/otlphttpexporter/factory.h"

#include <utility>

#include "core/exporter/exporterhelper/exporterhelper.h"
#include "core/exporter/exporterhelper/xexporterhelper/pusher.h"
#include "core/exporter/otlphttpexporter/config.h"
#include "core/exporter/otlphttpexporter/internal/metadata/metadata.h"
#include "core/exporter/otlphttpexporter/otlp_http_exporter.h"

namespace kes::otlphttpexporter {

namespace {

namespace eh = exporterhelper;

using Built = xexporterhelper::Pusher<BaseExporter>;

// The exporter of one create call, on the settings its configuration gives for the signal, and
// the helper's options in their fixed order.
Result<Built> Build(const exporter::Settings& set, const component::ConfigPtr& cfg, const std::string Config::*override,
                    std::string_view signal, std::string_view version) {
  // A null cfg and a configuration of another type both end in a null c, so one test covers the
  // two.
  const Config* c = cfg ? confmap::TryConfigAs<Config>(*cfg) : nullptr;
  if (c == nullptr) return NewError("invalid configuration type for the otlp_http exporter");
  // override is a pointer to member, so c->*override reads the field the caller chose, for example
  // TracesEndpoint.
  auto settings = NewSignalSettings(*c, c->*override, signal, version);
  if (!settings.ok()) return settings.error();
  // cfg goes in beside c because c is only a raw pointer obtained from it. settings is moved from
  // here on, which is why the attributes below are read back through exp.
  auto exp = std::make_shared<BaseExporter>(cfg, c, std::move(*settings), set);
  // exp is copied, not moved, because the start callback and the attributes in the same list still
  // need it.
  return Built{exp,
               {eh::WithStart([exp](const Context& ctx, const std::shared_ptr<component::Host>& host) {
                  return exp->Start(ctx, host);
                }),
                eh::WithCapabilities({.MutatesData = false}), eh::WithTimeout(eh::TimeoutConfig{}),
                eh::WithRetry(c->RetryConfig), eh::WithQueue(c->QueueConfig),
                eh::WithAttrs(exp->signal().endpoint_attributes)}};
}

// One build per signal: its per-signal endpoint key, path and version.
Result<Built> BuildTraces(const exporter::Settings& set, const component::ConfigPtr& cfg) {
  return Build(set, cfg, &Config::TracesEndpoint, "traces", "v1");
}
Result<Built> BuildMetrics(const exporter::Settings& set, const component::ConfigPtr& cfg) {
  return Build(set, cfg, &Config::MetricsEndpoint, "metrics", "v1");
}
Result<Built> BuildLogs(const exporter::Settings& set, const component::ConfigPtr& cfg) {
  return Build(set, cfg, &Config::LogsEndpoint, "logs", "v1");
}
Result<Built> BuildProfiles(const exporter::Settings& set, const component::ConfigPtr& cfg) {
  // Profiles use their own version segment, so the default path ends in v1development/profiles
  // where the others have v1.
  return Build(set, cfg, &Config::ProfilesEndpoint, "profiles", "v1development");
}

}  // namespace

const component::Type& Type() { return metadata::Type(); }

component::ConfigPtr CreateDefaultConfig() {
  Config cfg;
  // This replaces the whole client struct, so the three overrides below have to come after it.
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
  // The builders are template arguments, so each signal is tied to its builder at compile time.
  return xexporter::NewFactory(Type(), CreateDefaultConfig,
                               {xexporter::WithDeprecatedTypeAlias(metadata::DeprecatedAlias()),
                                xexporter::WithTraces(CreateTraces<BuildTraces>, metadata::kTracesStability),
                                xexporter::WithMetrics(CreateMetrics<BuildMetrics>, metadata::kMetricsStability),
                                xexporter::WithLogs(CreateLogs<BuildLogs>, metadata::kLogsStability),
                                xexporter::WithProfiles(CreateProfiles<BuildProfiles>,
                                                        metadata::kProfilesStability)});
}

}  // namespace kes::otlphttpexporter
