/*
 * Builds the exporter factory and its default configuration. NewExporter is the template argument
 * for traces, metrics, logs and profiles alike: a create call makes its own BaseExporter, pairs it
 * with the helper options read from the configuration and returns both as a Built. The gRPC
 * connection is not made there but in the start hook, which has to run before anything is pushed.
 */
#include "core/exporter/otlpexporter/factory.h"

#include <utility>

#include "core/exporter/exporterhelper/exporterhelper.h"
#include "core/exporter/exporterhelper/xexporterhelper/pusher.h"
#include "core/exporter/otlpexporter/config.h"
#include "core/exporter/otlpexporter/internal/metadata/metadata.h"
#include "core/exporter/otlpexporter/otlp_grpc_exporter.h"

namespace kes::otlpexporter {

namespace {

namespace eh = exporterhelper;

using Built = xexporterhelper::Pusher<BaseExporter>;

// The exporter of one create call and the helper's options in their fixed order.
Result<Built> NewExporter(const exporter::Settings& set, const component::ConfigPtr& cfg) {
  // A null handle and a configuration of another type both end in the error below, so c can be
  // dereferenced from there on.
  const Config* c = cfg ? confmap::TryConfigAs<Config>(*cfg) : nullptr;
  if (c == nullptr) return NewError("invalid configuration type for the otlp_grpc exporter");
  // cfg goes along as the owner because c points into the object it holds; the start and shutdown
  // hooks in turn share ownership of exp.
  auto exp = std::make_shared<BaseExporter>(cfg, c, set);
  return Built{exp,
               {eh::WithCapabilities({.MutatesData = false}), eh::WithTimeout(c->TimeoutConfig),
                eh::WithRetry(c->RetryConfig), eh::WithQueue(c->QueueConfig),
                eh::WithStart([exp](const Context& ctx, const std::shared_ptr<component::Host>& host) {
                  return exp->Start(ctx, host);
                }),
                eh::WithShutdown([exp](const Context& ctx) { return exp->Shutdown(ctx); }),
                eh::WithAttrs(EndpointAttributes(*c))}};
}

}  // namespace

const component::Type& Type() { return metadata::Type(); }

component::ConfigPtr CreateDefaultConfig() {
  Config cfg;
  cfg.TimeoutConfig = eh::NewDefaultTimeoutConfig();
  cfg.QueueConfig = configoptional::Some(eh::NewDefaultQueueConfig());
  cfg.RetryConfig = configretry::NewDefaultBackOffConfig();
  cfg.ClientConfig = configgrpc::NewDefaultClientConfig();
  // Set explicitly, so that keepalive is off whatever the client defaults hold.
  cfg.ClientConfig.Keepalive = configoptional::None<configgrpc::KeepaliveClientConfig>();
  cfg.ClientConfig.Compression = configcompression::TypeGzip;
  cfg.ClientConfig.WriteBufferSize = 512 * 1024;
  return confmap::NewConfig(std::move(cfg));
}

std::shared_ptr<xexporter::Factory> NewFactory() {
  using namespace xexporterhelper;
  return xexporter::NewFactory(Type(), CreateDefaultConfig,
                               {xexporter::WithDeprecatedTypeAlias(metadata::DeprecatedAlias()),
                                xexporter::WithTraces(CreateTraces<NewExporter>, metadata::kTracesStability),
                                xexporter::WithMetrics(CreateMetrics<NewExporter>, metadata::kMetricsStability),
                                xexporter::WithLogs(CreateLogs<NewExporter>, metadata::kLogsStability),
                                xexporter::WithProfiles(CreateProfiles<NewExporter>, metadata::kProfilesStability)});
}

}  // namespace kes::otlpexporter
