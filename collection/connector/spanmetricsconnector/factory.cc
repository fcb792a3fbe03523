/*
 * Builds the connector's factory, its default configuration and its instances. The factory hands
 * out CreateDefaultConfig and CreateTracesToMetricsConnector as callbacks, and the second expects
 * a config object holding the Config type that the first produces. An instance ID is settled
 * before the connector is constructed, and any failure on the way is returned to the caller.
 */
#include "collection/connector/spanmetricsconnector/factory.h"

#include <string>
#include <utility>

#include "collection/connector/spanmetricsconnector/internal/metadata/metadata.h"
#include "collection/connector/spanmetricsconnector/span_metrics_connector.h"
#include "core/internal/telemetrysdk/sdkresource/resource.h"

namespace kes::spanmetricsconnector {

namespace {

Result<std::shared_ptr<connector::Traces>> CreateTracesToMetricsConnector(const Context& ctx,
                                                                          const connector::Settings& set,
                                                                          const component::ConfigPtr& cfg,
                                                                          std::shared_ptr<consumer::Metrics> next) {
  const Config& config = confmap::ConfigAs<Config>(*cfg);
  std::string instance_id;
  std::pair<pcommon::Value, bool> found{pcommon::Value(), false};
  if (set.Resource) found = set.Resource->Attributes().Get("collector.instance.id");
  // Presence decides, not content: an attribute that exists is used as its text form, whatever its
  // type.
  if (found.second) {
    instance_id = found.first.AsString();
  } else {
    // Without the attribute a random ID is drawn per created connector, so two such instances do
    // not share one.
    auto id = sdkresource::NewUUIDv4();
    if (!id.ok()) return id.error();
    instance_id = std::move(*id);
  }
  auto c = ConnectorImp::New(set.Logger, config, ClockFrom(ctx), std::move(instance_id), std::move(next));
  if (!c.ok()) return c.error();
  return std::shared_ptr<connector::Traces>(std::move(*c));
}

}  // namespace

const component::Type& Type() { return metadata::Type(); }

component::ConfigPtr CreateDefaultConfig() {
  Config cfg;
  // Read on each call rather than stored in Config's initialiser, so a gate switched after program
  // start still takes effect.
  if (metadata::UseSecondAsDefaultMetricsUnitFeatureGate().IsEnabled()) cfg.Histogram.Unit = metrics::Unit::kSeconds;
  return confmap::NewConfig(std::move(cfg));
}

std::shared_ptr<xconnector::Factory> NewFactory() {
  return xconnector::NewFactory(
      Type(), CreateDefaultConfig,
      {xconnector::WithTracesToMetrics(CreateTracesToMetricsConnector, metadata::kTracesToMetricsStability),
       xconnector::WithDeprecatedTypeAlias(metadata::DeprecatedAlias())});
}

}  // namespace kes::spanmetricsconnector
