// The cumulative-to-delta processor's configuration: the staleness of streams, the first-point
// rule and the include/exclude filters by metric name and kind.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "collection/internal/filter/filterset/filterset.h"
#include "collection/processor/cumulativetodeltaprocessor/internal/tracking/tracker.h"
#include "core/base/error.h"

namespace kes::cumulativetodeltaprocessor {

// One filter section: names compared as the embedded match settings say ("match_type" and
// "regexp" stand in the section itself) and metric kinds ("sum", "histogram",
// "exponentialhistogram", in any letter case).
struct MatchMetrics {
  filter::filterset::Config Config;
  std::vector<std::string> Metrics;
  std::vector<std::string> MetricTypes;

  template <class V>
  void Visit(V& v) {
    v.Squash("config", Config);
    v("metrics", Metrics);
    v("metric_types", MetricTypes);
  }
};

struct Config {
  // Period of the stale sweep and age limit of streams; zero or negative keeps streams forever.
  std::chrono::nanoseconds MaxStaleness{0};
  tracking::InitialValue InitialValue;
  MatchMetrics Include;
  MatchMetrics Exclude;

  template <class V>
  void Visit(V& v) {
    v("max_staleness", MaxStaleness);
    v("initial_value", InitialValue);
    v("include", Include);
    v("exclude", Exclude);
  }

  // Names without a match type and the reverse, then unknown metric kinds (exclude first). Match
  // types and expressions are checked when the processor is made.
  Error Validate() const;
};

}  // namespace kes::cumulativetodeltaprocessor
