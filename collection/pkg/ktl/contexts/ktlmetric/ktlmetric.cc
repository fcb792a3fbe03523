/*
 * Implements the metric context's record lifecycle and builds its parser. A record is taken from
 * the pool, filled, used by parsed statements and handed back by Close, while the path and enum
 * parsers come from the shared metric code and are joined here with access to the record's cache.
 */
#include "collection/pkg/ktl/contexts/ktlmetric/ktlmetric.h"

#include "collection/pkg/ktl/contexts/internal/ctxmetric/metric_parsers.h"

namespace kes::ktlmetric {

using K = TransformContext;

// The telemetry handles are dropped before the record goes back, because another thread may take
// it as soon as it is in the pool.
void TransformContext::Close() {
  Forget();
  ReturnToPool();
}

TransformContext* NewTransformContextPtr(pmetric::ResourceMetrics resource_metrics, pmetric::ScopeMetrics scope_metrics,
                                         pmetric::Metric metric,
                                         std::initializer_list<TransformContextOption> options) {
  TransformContext* t = TransformContext::Take();
  t->Hold(resource_metrics, scope_metrics, metric);
  // Options run after Hold, so they can already read the metric and its containers.
  for (const auto& o : options) o(*t);
  return t;
}

Error TransformContext::MarshalLogObject(log::ObjectEncoder& enc) const { return MarshalWith(enc); }

namespace {

pcommon::Map GetCache(K& k) { return k.GetCache(); }

}  // namespace

ktl::PathExpressionParser<K> NewPathParser() {
  return ctxcommon::PathExpressionParser<K>(std::string(ctxmetric::kName), std::string(ctxmetric::kPathReference),
                                            GetCache, ctxmetric::MetricContextParsers<K>());
}

Result<Parser> NewParser(const std::map<std::string, ktl::Factory<K>>& functions,
                         const component::TelemetrySettings& settings, const std::vector<ktl::Option<K>>& options) {
  return ctxcommon::NewParser<K>(functions, settings, NewPathParser(), ctxmetric::ParseEnum, options);
}

ktl::Option<K> EnablePathContextNames() {
  // Both scope names are listed, so either prefix is accepted.
  return ktl::WithPathContextNames<K>({std::string(ctxmetric::kName), std::string(ctxscope::kLegacyName),
                                       std::string(ctxscope::kName), std::string(ctxresource::kName),
                                       std::string(ctxkescol::kName)});
}

}  // namespace kes::ktlmetric
