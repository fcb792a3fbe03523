/*
 * Checks a span metrics configuration before use and supplies the derived settings that depend on
 * defaults. Validation runs through the dimension lists first, then the histogram choice, the
 * durations and the limits, and stops at the first problem. The dimension lists share one checker,
 * each call with its own set of names, so the same name may appear in two lists but not twice in
 * one.
 */
#include "collection/connector/spanmetricsconnector/config.h"

#include <set>
#include <string_view>
#include <utility>

#include "collection/connector/spanmetricsconnector/internal/metadata/metadata.h"
#include "collection/pkg/ktl/ktlfuncs/glob.h"
#include "core/base/text.h"

namespace kes::spanmetricsconnector {

// Each entry must set exactly one of name and glob, and only a named one may have a default. Names
// are checked for duplicates as they come; globs are collected and compared later.
Error ValidateDimensions(const std::vector<Dimension>& dimensions) {
  // Seeding the set with the built-in names makes a configured "span.name" fail as a duplicate
  // just like a repeated custom name.
  std::set<std::string, std::less<>> names = {"service.name", "span.kind", "status.code", "span.name"};
  if (metadata::IncludeCollectorInstanceIDFeatureGate().IsEnabled()) names.insert("collector.instance.id");
  std::vector<std::pair<std::string, std::shared_ptr<const ktl::ktlfuncs::Glob>>> globs;
  for (const Dimension& d : dimensions) {
    if (!d.Name.empty() && !d.Glob.empty()) {
      return NewError("dimension entry must set only one of `name` or `glob`, got both: name=" + text::Quote(d.Name) +
                      " glob=" + text::Quote(d.Glob));
    }
    if (d.Name.empty() && d.Glob.empty()) return NewError("dimension entry must set one of `name` or `glob`");
    if (!d.Glob.empty()) {
      if (d.Default.has_value()) {
        return NewError("`default` is not supported on `glob` dimension " + text::Quote(d.Glob));
      }
      auto g = ktl::ktlfuncs::Glob::CompileSeparated(d.Glob, '.');
      if (!g.ok()) return Wrap(g.error(), "invalid dimension glob " + text::Quote(d.Glob));
      globs.emplace_back(d.Glob, std::move(*g));
      continue;
    }
    if (!names.insert(d.Name).second) return NewError("duplicate dimension name " + text::Quote(d.Name));
  }
  // This waits until all names are known, so a glob conflicts with a name listed after it too. The
  // built-in names take part: "service.*" matches "service.name" and is rejected even when no
  // other dimension is configured. Globs are not compared with one another.
  for (const std::string& name : names) {
    for (const auto& [pattern, glob] : globs) {
      if (glob->Match(name)) {
        return NewError("duplicate dimension name " + text::Quote(name) + " conflicting with glob " +
                        text::Quote(pattern));
      }
    }
  }
  return Error();
}

namespace {

// With events disabled the list is not looked at, so even invalid entries pass; once enabled, an
// empty list is an error.
Error ValidateEventDimensions(bool enabled, const std::vector<Dimension>& dimensions) {
  if (!enabled) return Error();
  if (dimensions.empty()) return NewError("no dimensions configured for events");
  return ValidateDimensions(dimensions);
}

}  // namespace

Error Config::Validate() const {
  if (Error e = ValidateDimensions(Dimensions)) return Wrap(e, "failed validating dimensions");
  if (Error e = ValidateDimensions(CallsDimensions)) return Wrap(e, "failed validating calls dimensions");
  if (Error e = ValidateDimensions(Histogram.Dimensions)) return Wrap(e, "failed validating histogram dimensions");
  if (Error e = ValidateEventDimensions(Events.Enabled, Events.Dimensions)) {
    return Wrap(e, "failed validating event dimensions");
  }
  if (Histogram.Explicit.HasValue() && Histogram.Exponential.HasValue()) {
    return NewError("use either `explicit` or `exponential` buckets histogram");
  }
  if (MetricsFlushInterval.count() <= 0) {
    return NewError("invalid metrics_flush_interval: " + text::FormatDuration(MetricsFlushInterval) +
                    ", the duration should be positive");
  }
  // Zero passes here and for the series expiration, whereas the flush interval above must be
  // greater than zero.
  if (MetricsExpiration.count() < 0) {
    return NewError("invalid metrics_expiration: " + text::FormatDuration(MetricsExpiration) +
                    ", the duration should be positive");
  }
  if (SeriesExpiration.count() < 0) {
    return NewError("invalid series_expiration: " + text::FormatDuration(SeriesExpiration) +
                    ", the duration should be positive");
  }
  // The cache size matters only for delta temporality. Left unset it counts as 1000 and passes; an
  // explicit 0 fails under delta and is ignored under cumulative.
  if (GetAggregationTemporality() == pmetric::AggregationTemporalityDelta && GetDeltaTimestampCacheSize() <= 0) {
    return NewError("invalid delta timestamp cache size: " + std::to_string(GetDeltaTimestampCacheSize()) +
                    ", the maximum number of the items in the cache should be positive");
  }
  if (AggregationCardinalityLimit < 0) {
    return NewError("invalid aggregation_cardinality_limit: " + std::to_string(AggregationCardinalityLimit) +
                    ", the limit should be positive");
  }
  if (Exemplars.Enabled && Exemplars.MaxPerDataPoint < 0) {
    return NewError("invalid max_per_data_point: " + std::to_string(Exemplars.MaxPerDataPoint) +
                    ", the value should be positive");
  }
  return Error();
}

// Any string other than kDeltaTemporality, a misspelt one included, yields cumulative without an
// error.
pmetric::AggregationTemporality Config::GetAggregationTemporality() const {
  return AggregationTemporality == kDeltaTemporality ? pmetric::AggregationTemporalityDelta
                                                     : pmetric::AggregationTemporalityCumulative;
}

int64_t Config::GetDeltaTimestampCacheSize() const { return TimestampCacheSize.value_or(1000); }

}  // namespace kes::spanmetricsconnector
