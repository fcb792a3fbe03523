/*
 * Runs a pooled record through its life for one metric data point and builds the parser whose
 * paths read and write that record. NewTransformContextPtr fills the record, statements then work
 * on it through the path parser, and Close empties and returns it. The metric paths and the
 * point's own paths share one table keyed by context name.
 */
#include "collection/pkg/ktl/contexts/ktldatapoint/ktldatapoint.h"

#include "collection/pkg/ktl/contexts/internal/ctxdatapoint/data_point_paths.h"
#include "collection/pkg/ktl/contexts/internal/ctxmetric/metric_parsers.h"

namespace kes::ktldatapoint {

using K = TransformContext;

void TransformContext::Close() {
  Forget();
  // Holding an empty DataPoint drops the last point, so a pooled record keeps no handle to it.
  data_point_.Hold(DataPoint());
  // Must come last: once returned, the record may already be in use on another thread.
  ReturnToPool();
}

TransformContext* NewTransformContextPtr(pmetric::ResourceMetrics resource_metrics, pmetric::ScopeMetrics scope_metrics,
                                         pmetric::Metric metric, DataPoint data_point,
                                         std::initializer_list<TransformContextOption> options) {
  TransformContext* t = TransformContext::Take();
  t->Hold(resource_metrics, scope_metrics, metric);
  t->data_point_.Hold(data_point);
  // Options run after the telemetry is held, so they can read it; where two set the same thing,
  // the later one wins.
  for (const auto& o : options) o(*t);
  return t;
}

Error TransformContext::MarshalLogObject(log::ObjectEncoder& enc) const {
  return MarshalWith(enc, {{"datapoint", ctxdatapoint::PointMarshaler(data_point_.Get())}});
}

namespace {

pcommon::Map GetCache(K& k) { return k.GetCache(); }

}  // namespace

ktl::PathExpressionParser<K> NewPathParser() {
  auto parsers = ctxmetric::MetricContextParsers<K>();
  // Adds the point's paths to those the metric context supplies, under the same name that is
  // passed below as this context's own.
  parsers.emplace(ctxdatapoint::kName, ctxdatapoint::PathGetSetter<K>);
  return ctxcommon::PathExpressionParser<K>(std::string(ctxdatapoint::kName), std::string(ctxdatapoint::kPathReference),
                                            GetCache, std::move(parsers));
}

Result<Parser> NewParser(const std::map<std::string, ktl::Factory<K>>& functions,
                         const component::TelemetrySettings& settings, const std::vector<ktl::Option<K>>& options) {
  return ctxcommon::NewParser<K>(functions, settings, NewPathParser(), ctxdatapoint::ParseEnum, options);
}

ktl::Option<K> EnablePathContextNames() {
  return ktl::WithPathContextNames<K>({std::string(ctxdatapoint::kName), std::string(ctxresource::kName),
                                       std::string(ctxscope::kLegacyName), std::string(ctxscope::kName),
                                       std::string(ctxmetric::kName), std::string(ctxkescol::kName)});
}

}  // namespace kes::ktldatapoint
