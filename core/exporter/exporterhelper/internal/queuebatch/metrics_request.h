// The metrics request: the signal request family of signal_request.h with one level more (resource,
// scope, metric, then data points of five kinds).
#pragma once

#include "core/exporter/exporterhelper/internal/queuebatch/signal_request.h"
#include "core/pdata/pmetric/metrics.h"

namespace kes::exporterhelper::queuebatch {

struct MetricsTraits : TreeHeaders, consumer::SignalTraits<pmetric::Metrics> {
  using Sizer = sizer::MetricsSizer;
  using Resource = pmetric::ResourceMetrics;
  using Scope = pmetric::ScopeMetrics;
  using Metric = pmetric::Metric;

  static auto Resources(const Data& d) { return d.ResourceMetrics(); }
  static auto Scopes(const Resource& r) { return r.ScopeMetrics(); }
  static auto Metrics(const Scope& s) { return s.Metrics(); }
  static int64_t DataSize(const Sizer& z, const Data& d) { return z.MetricsSize(d); }
  static int64_t ResourceSize(const Sizer& z, const Resource& r) { return z.ResourceMetricsSize(r); }
  static int64_t ScopeSize(const Sizer& z, const Scope& s) { return z.ScopeMetricsSize(s); }
  static int64_t MetricSize(const Sizer& z, const Metric& m) { return z.MetricSize(m); }
  static int64_t BytesSize(const Data& d);
  static const Sizer& CountSizer();
  static const Sizer& BytesSizer();
  static constexpr std::string_view kItemTooLarge = "one datapoint size is greater than max size, dropping items: ";
  static std::optional<Data> RetryData(const Error& err);
  static std::string Marshal(const Context& ctx, const Data& d);
  static Result<xpdata::request::WithContext<Data>> Unmarshal(std::string_view b);
  static Result<Data> UnmarshalPlain(std::string_view b);
};

// Calls f with the metric's data point list and the sizer's measure of one point of that kind;
// gives def for a metric without data.
template <class F, class R>
R VisitDataPoints(const pmetric::Metric& m, const sizer::MetricsSizer& sz, R def, F&& f) {
  switch (m.Type()) {
    case pmetric::MetricTypeGauge:
      return f(m.Gauge().DataPoints(), [&](const pmetric::NumberDataPoint& p) { return sz.NumberDataPointSize(p); });
    case pmetric::MetricTypeSum:
      return f(m.Sum().DataPoints(), [&](const pmetric::NumberDataPoint& p) { return sz.NumberDataPointSize(p); });
    case pmetric::MetricTypeHistogram:
      return f(m.Histogram().DataPoints(),
               [&](const pmetric::HistogramDataPoint& p) { return sz.HistogramDataPointSize(p); });
    case pmetric::MetricTypeExponentialHistogram:
      return f(m.ExponentialHistogram().DataPoints(), [&](const pmetric::ExponentialHistogramDataPoint& p) {
        return sz.ExponentialHistogramDataPointSize(p);
      });
    case pmetric::MetricTypeSummary:
      return f(m.Summary().DataPoints(),
               [&](const pmetric::SummaryDataPoint& p) { return sz.SummaryDataPointSize(p); });
    default:
      return def;
  }
}

// Extraction and pruning for metrics. A metric piece gets the source's descriptors and data kind
// (with its temporality and monotonic flag) before it is measured, and the length prefix of its
// data container is counted, so every piece is within the capacity and every running size exact.
struct MetricsLevels {
  using T = MetricsTraits;
  using Sz = sizer::MetricsSizer;
  using Data = pmetric::Metrics;
  using ResourceRec = pdata::internal::ResourceMetrics;
  using ScopeRec = pdata::internal::ScopeMetrics;
  using MetricRec = pdata::internal::Metric;

  // The piece's descriptors and empty data of the source's kind; gives the size of the
  // descriptors alone and the size of the data container's own fields.
  struct MetricHeader {
    int64_t descriptors = 0;
    int64_t container = 0;
  };
  static MetricHeader CopyMetricHeader(const pmetric::Metric& src, const pmetric::Metric& dst, const Sz& sz);
  // The room for the points of a metric cut with capacity cap.
  static int64_t PointCapacity(const Sz& sz, int64_t cap, const MetricHeader& h) {
    return split::ChildCapacity(sz, split::ChildCapacity(sz, cap, h.descriptors), h.container);
  }

  static split::Piece<MetricRec> CutMetric(const pmetric::Metric& src, int64_t cap, int64_t src_size, const Sz& sz,
                                           pdata::internal::State* state);
  static split::Piece<ScopeRec> CutScope(const pmetric::ScopeMetrics& src, int64_t cap, const Sz& sz,
                                         pdata::internal::State* state);
  static split::Piece<ResourceRec> CutResource(const pmetric::ResourceMetrics& src, int64_t cap, const Sz& sz,
                                               pdata::internal::State* state);
  static std::pair<Data, int64_t> Extract(const Data& src, int64_t cap, const Sz& sz);
  static bool HasItems(const Data& d);
  static int64_t Prune(const Data& d, int64_t max, const Sz& sz);
  static void Clear(const Data& d) {
    d.ResourceMetrics().RemoveIf([](const pmetric::ResourceMetrics&) { return true; });
  }
};

template <>
struct LevelsOf<MetricsTraits> {
  using type = MetricsLevels;
};

using MetricsRequest = SignalRequest<MetricsTraits>;
using MetricsEncoding = SignalEncoding<MetricsTraits>;
using MetricsReferenceCounter = SignalReferenceCounter<MetricsTraits>;

inline request::RequestPtr NewMetricsRequest(pmetric::Metrics md) {
  return std::make_shared<MetricsRequest>(std::move(md));
}

}  // namespace kes::exporterhelper::queuebatch
