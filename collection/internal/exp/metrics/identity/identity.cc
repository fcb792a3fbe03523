/*
 * Builds identity values from pdata objects and folds them into FNV-1a hashes. The factories run
 * from the top down: OfResource feeds OfScope, whose result feeds OfMetric. Hashing follows the
 * same chain, because each level starts from a copy of its parent's running state and adds its own
 * fields, so a printed form depends on everything above it.
 */
#include "collection/internal/exp/metrics/identity/identity.h"

#include <fmt/format.h>

namespace kes::exp::metrics::identity {

Hasher Resource::Hash() const {
  Hasher h;
  h.Write(attrs_);
  return h;
}

std::string Resource::String() const { return fmt::format("resource/{:x}", Hash().Sum64()); }

Hasher Scope::Hash() const {
  Hasher h = resource_.Hash();
  h.Write(name_);
  h.Write(version_);
  h.Write(attrs_);
  return h;
}

// The hex is not zero-padded, so a sum whose top digit is zero prints 15 digits, as in
// "scope/c8210784d8af5a5".
std::string Scope::String() const { return fmt::format("scope/{:x}", Hash().Sum64()); }

Hasher Metric::Hash() const {
  Hasher h = scope_.Hash();
  h.Write(name_);
  h.Write(unit_);
  // The running state depends on write order, so reordering these fields would change the printed
  // form of metrics and of the streams below them.
  h.WriteByte(static_cast<uint8_t>(ty_));
  h.WriteByte(monotonic_ ? 1 : 0);
  h.WriteByte(static_cast<uint8_t>(temporality_));
  return h;
}

std::string Metric::String() const { return fmt::format("metric/{:x}", Hash().Sum64()); }

Hasher Stream::Hash() const {
  Hasher h = metric_.Hash();
  h.Write(attrs_);
  return h;
}

std::string Stream::String() const { return fmt::format("stream/{:x}", Hash().Sum64()); }

Resource OfResource(pcommon::Resource r) { return Resource(pdatautil::MapHash(r.Attributes())); }

Scope OfScope(const Resource& resource, pcommon::InstrumentationScope scope) {
  return Scope(resource, std::string(scope.Name()), std::string(scope.Version()),
               pdatautil::MapHash(scope.Attributes()));
}

Metric OfMetric(const Scope& scope, pmetric::Metric m) {
  bool monotonic = false;
  auto temporality = pmetric::AggregationTemporalityUnspecified;
  switch (m.Type()) {
    case pmetric::MetricTypeSum:
      monotonic = m.Sum().IsMonotonic();
      temporality = m.Sum().AggregationTemporality();
      break;
    case pmetric::MetricTypeHistogram:
      monotonic = true;
      temporality = m.Histogram().AggregationTemporality();
      break;
    case pmetric::MetricTypeExponentialHistogram:
      monotonic = true;
      temporality = m.ExponentialHistogram().AggregationTemporality();
      break;
    // Gauges, summaries and empty metrics keep false and unspecified; the type passed below still
    // tells them apart.
    default:
      break;
  }
  return Metric(scope, std::string(m.Name()), std::string(m.Unit()), m.Type(), monotonic, temporality);
}

Metric OfResourceMetric(pcommon::Resource r, pcommon::InstrumentationScope scope, pmetric::Metric m) {
  return OfMetric(OfScope(OfResource(r), scope), m);
}

}  // namespace kes::exp::metrics::identity
