/*
 * Copies a resource's attributes down to the data points of its metrics, on its own or as a step
 * in front of an exporter. The wrapper converts a batch in ConsumeMetrics and then forwards the
 * same batch. The conversion picks the attributes once per resource, then goes through scopes and
 * metrics, branches on the metric type to reach the points, and merges the attributes into each
 * point's map.
 */
#include "collection/pkg/resourcetotelemetry/resourcetotelemetry.h"

#include <array>
#include <string_view>

namespace kes::resourcetotelemetry {
namespace {

constexpr std::array<std::string_view, 3> kServiceAttributes = {"service.name", "service.namespace", "service.instance.id"};

bool IsServiceAttribute(std::string_view k) {
  for (std::string_view s : kServiceAttributes) {
    if (k == s) return true;
  }
  return false;
}

// PutEmpty hands back an emptied value for k whether or not the key was there, which is why the
// value from the source map replaces the target's. The reserved capacity is an upper bound, since
// shared keys add no entry. Returning true keeps Range going.
void JoinAttributeMaps(pcommon::Map from, pcommon::Map to) {
  to.EnsureCapacity(to.Len() + from.Len());
  from.Range([&](std::string_view k, pcommon::Value v) {
    v.CopyTo(to.PutEmpty(k));
    return true;
  });
}

// One template serves the five point types, as it needs only Len, At and Attributes. Slices and
// maps are passed by value but are handles, so the writes reach the batch.
template <class Slice>
void AddToPoints(Slice points, pcommon::Map attrs) {
  for (int64_t i = 0; i < points.Len(); ++i) JoinAttributeMaps(attrs, points.At(i).Attributes());
}

void AddAttributesToMetric(pmetric::Metric m, pcommon::Map attrs) {
  switch (m.Type()) {
    case pmetric::MetricTypeGauge:
      AddToPoints(m.Gauge().DataPoints(), attrs);
      break;
    case pmetric::MetricTypeSum:
      AddToPoints(m.Sum().DataPoints(), attrs);
      break;
    case pmetric::MetricTypeHistogram:
      AddToPoints(m.Histogram().DataPoints(), attrs);
      break;
    case pmetric::MetricTypeExponentialHistogram:
      AddToPoints(m.ExponentialHistogram().DataPoints(), attrs);
      break;
    case pmetric::MetricTypeSummary:
      AddToPoints(m.Summary().DataPoints(), attrs);
      break;
    // A metric without data has no points to extend. A new metric type needs its own case, or its
    // points are passed over.
    default:
      break;
  }
}

class WrapperMetricsExporter final : public exporter::Metrics {
 public:
  WrapperMetricsExporter(std::shared_ptr<exporter::Metrics> exp, bool exclude)
      : exp_(std::move(exp)), exclude_service_attributes_(exclude) {}

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override { return exp_->Start(ctx, host); }
  Error Shutdown(const Context& ctx) override { return exp_->Shutdown(ctx); }
  // Must stay true while ConsumeMetrics edits the batch it is given: md is const, yet the
  // conversion writes through it.
  consumer::Capabilities Capabilities() const override { return consumer::Capabilities{.MutatesData = true}; }
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override {
    ConvertToMetricsAttributes(md, exclude_service_attributes_);
    return exp_->ConsumeMetrics(ctx, md);
  }

 private:
  std::shared_ptr<exporter::Metrics> exp_;
  const bool exclude_service_attributes_;
};

}  // namespace

void ConvertToMetricsAttributes(const pmetric::Metrics& md, bool exclude_service_attributes) {
  for (int64_t i = 0; i < md.ResourceMetrics().Len(); ++i) {
    pmetric::ResourceMetrics rm = md.ResourceMetrics().At(i);
    pcommon::Map attrs = rm.Resource().Attributes();
    // Declared outside the if because attrs refers to it through the loops below. Filtering into a
    // separate map leaves the resource's own attributes whole.
    auto filtered = pcommon::NewMap();
    if (exclude_service_attributes) {
      filtered.EnsureCapacity(attrs.Len());
      attrs.Range([&](std::string_view k, pcommon::Value v) {
        if (!IsServiceAttribute(k)) v.CopyTo(filtered.PutEmpty(k));
        return true;
      });
      attrs = filtered;
    }
    for (int64_t j = 0; j < rm.ScopeMetrics().Len(); ++j) {
      pmetric::MetricSlice ms = rm.ScopeMetrics().At(j).Metrics();
      for (int64_t k = 0; k < ms.Len(); ++k) AddAttributesToMetric(ms.At(k), attrs);
    }
  }
}

std::shared_ptr<exporter::Metrics> WrapMetricsExporter(const Settings& settings, std::shared_ptr<exporter::Metrics> exp) {
  if (!settings.Enabled) return exp;
  return std::make_shared<WrapperMetricsExporter>(std::move(exp), settings.ExcludeServiceAttributes);
}

}  // namespace kes::resourcetotelemetry
