/*
 * Builds, recycles and logs the record for one exemplar, and sets up the parser whose paths work
 * on it. NewTransformContextPtr fills a pooled record and Close empties it again; in between,
 * statements reach the exemplar, its data point and the outer levels through the parsers that
 * NewPathParser registers by context name.
 */
#include "collection/pkg/ktl/contexts/ktlexemplar/ktlexemplar.h"

#include "collection/pkg/ktl/contexts/internal/ctxdatapoint/data_point_paths.h"
#include "collection/pkg/ktl/contexts/internal/ctxexemplar/exemplar_paths.h"
#include "collection/pkg/ktl/contexts/internal/ctxmetric/metric_parsers.h"
#include "collection/pkg/ktl/contexts/internal/logging/logging.h"

namespace kes::ktlexemplar {

using K = TransformContext;

// ReturnToPool has to stay last: from then on the record may belong to another user. The held
// point and exemplar are replaced by empty ones first, so a pooled record keeps no hold on old
// telemetry.
void TransformContext::Close() {
  Forget();
  data_point_.Hold(DataPoint());
  exemplar_.Hold(pmetric::Exemplar());
  ReturnToPool();
}

TransformContext* NewTransformContextPtr(pmetric::ResourceMetrics resource_metrics, pmetric::ScopeMetrics scope_metrics,
                                         pmetric::Metric metric, DataPoint data_point, pmetric::Exemplar exemplar,
                                         std::initializer_list<TransformContextOption> options) {
  // The options run after all parts are in place, so they see a complete record and can override
  // it.
  TransformContext* t = TransformContext::Take();
  t->Hold(resource_metrics, scope_metrics, metric);
  t->data_point_.Hold(data_point);
  t->exemplar_.Hold(exemplar);
  for (const auto& o : options) o(*t);
  return t;
}

Error TransformContext::MarshalLogObject(log::ObjectEncoder& enc) const {
  return MarshalWith(enc, {{"datapoint", ctxdatapoint::PointMarshaler(data_point_.Get())},
                           {"exemplar", ktl::logging::Exemplar(exemplar_.Get())}});
}

namespace {

pcommon::Map GetCache(K& k) { return k.GetCache(); }

// Fails for any symbol, so a statement that uses one is rejected.
Result<int64_t> ParseEnum(const std::string*) { return NewError("exemplar context does not support enums"); }

}  // namespace

ktl::PathExpressionParser<K> NewPathParser() {
  auto parsers = ctxmetric::MetricContextParsers<K>();
  parsers.emplace(ctxdatapoint::kName, ctxdatapoint::PathGetSetter<K>);
  parsers.emplace(ctxexemplar::kName, ctxexemplar::PathGetSetter<K>);
  return ctxcommon::PathExpressionParser<K>(std::string(ctxexemplar::kName), std::string(ctxexemplar::kPathReference),
                                            GetCache, std::move(parsers));
}

Result<Parser> NewParser(const std::map<std::string, ktl::Factory<K>>& functions,
                         const component::TelemetrySettings& settings, const std::vector<ktl::Option<K>>& options) {
  return ctxcommon::NewParser<K>(functions, settings, NewPathParser(), ParseEnum, options);
}

ktl::Option<K> EnablePathContextNames() {
  // Must cover the contexts registered in NewPathParser; both names of the scope are listed.
  return ktl::WithPathContextNames<K>({std::string(ctxexemplar::kName), std::string(ctxdatapoint::kName),
                                       std::string(ctxresource::kName), std::string(ctxscope::kLegacyName),
                                       std::string(ctxscope::kName), std::string(ctxmetric::kName),
                                       std::string(ctxkescol::kName)});
}

}  // namespace kes::ktlexemplar
