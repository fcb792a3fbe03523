// What the metric, data point and exemplar transform contexts hold alike: the metric with the
// scope- and resource-level containers above it (views of the caller's telemetry), with the
// accessors the metric, scope and resource paths need, on top of the cache and pool that every
// record has.
#pragma once

#include <initializer_list>
#include <string_view>

#include "collection/pkg/ktl/contexts/internal/ctxcommon/ctxcommon.h"
#include "core/log/field.h"
#include "core/pdata/pcommon/generated_wrappers.h"
#include "core/pdata/pmetric/generated_wrappers.h"

namespace kes::ctxmetric {

// An entry of a record's debug object after "metric" ("datapoint", "exemplar").
struct MarshalEntry {
  std::string_view key;
  const log::ObjectMarshaler& value;
};

// Writes "resource", "scope", "metric", the entries in order and "cache", each a nested object.
// Every entry is written also after an earlier one failed; the errors of the failed ones are
// returned joined, in entry order.
Error MarshalMetricRecord(log::ObjectEncoder& enc, pcommon::Resource resource, pcommon::InstrumentationScope scope,
                          pmetric::Metric metric, std::initializer_list<MarshalEntry> entries, pcommon::Map cache);

template <class Derived>
class MetricRecord : public ctxcommon::TransformContextBase<Derived> {
 public:
  pmetric::Metric GetMetric() const { return metric_; }
  // The list that holds the metric (for functions that add metrics beside it).
  pmetric::MetricSlice GetMetrics() const { return scope_metrics_.Metrics(); }
  pcommon::InstrumentationScope GetInstrumentationScope() const { return scope_metrics_.Scope(); }
  pcommon::Resource GetResource() const { return resource_metrics_.Resource(); }
  ctxcommon::SchemaURLItem GetScopeSchemaURLItem() const { return scope_metrics_; }
  ctxcommon::SchemaURLItem GetResourceSchemaURLItem() const { return resource_metrics_; }

 protected:
  MetricRecord() = default;

  void Hold(pmetric::ResourceMetrics resource_metrics, pmetric::ScopeMetrics scope_metrics, pmetric::Metric metric) {
    resource_metrics_ = resource_metrics;
    scope_metrics_ = scope_metrics;
    metric_ = metric;
  }
  // The record's debug object with the entries after "metric".
  Error MarshalWith(log::ObjectEncoder& enc, std::initializer_list<MarshalEntry> entries = {}) const {
    return MarshalMetricRecord(enc, GetResource(), GetInstrumentationScope(), metric_, entries, this->GetCache());
  }

  // Forgets the telemetry.
  void Forget() {
    resource_metrics_ = {};
    scope_metrics_ = {};
    metric_ = {};
  }

 private:
  pmetric::ResourceMetrics resource_metrics_;
  pmetric::ScopeMetrics scope_metrics_;
  pmetric::Metric metric_;
};

}  // namespace kes::ctxmetric
