/*
 * Checks the settings of views and aggregations and decides which instruments a view applies to.
 * View::Validate looks at the selector and stream name first and then leaves the rest to
 * Aggregation::Validate. Matches tests an instrument against the criteria that are set, calling
 * WildcardMatch for names that hold '*' or '?'. Metric lookup by name and the default bucket
 * boundaries live here as well.
 */
#include "core/internal/telemetrysdk/sdkmetric/view.h"

#include <cmath>

#include "core/base/text.h"

namespace kes::sdkmetric {

std::string_view InstrumentKindName(InstrumentKind k) {
  switch (k) {
    case InstrumentKind::kCounter:
      return "counter";
    case InstrumentKind::kUpDownCounter:
      return "up_down_counter";
    case InstrumentKind::kHistogram:
      return "histogram";
    case InstrumentKind::kGauge:
      return "gauge";
    case InstrumentKind::kObservableCounter:
      return "observable_counter";
    case InstrumentKind::kObservableUpDownCounter:
      return "observable_up_down_counter";
    case InstrumentKind::kObservableGauge:
      return "observable_gauge";
  }
  return "";
}

// Scopes are searched in order and the first hit wins, so a metric of the same name in a later
// scope is not reached. The pointer leads into scope_metrics and lasts only while those vectors
// stay unchanged.
const Metric* ResourceMetrics::Find(std::string_view name) const {
  for (const auto& sm : scope_metrics) {
    for (const auto& m : sm.metrics) {
      if (m.name == name) return &m;
    }
  }
  return nullptr;
}

const std::vector<double>& DefaultHistogramBoundaries() {
  static const std::vector<double> b = {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return b;
}

Error Aggregation::Validate() const {
  switch (kind) {
    case Kind::kExplicitBucketHistogram:
      if (boundaries) {
        for (size_t i = 0; i < boundaries->size(); ++i) {
          // This has to come before the order test: NaN compares false with everything, so `<=`
          // alone would let it through. Equal neighbours are refused too: {0, 5, 5} fails at i =
          // 2.
          if (!std::isfinite((*boundaries)[i])) return NewError("histogram boundaries must be finite");
          if (i > 0 && (*boundaries)[i] <= (*boundaries)[i - 1]) {
            return NewError("histogram boundaries must be strictly increasing");
          }
        }
      }
      return Error();
    case Kind::kBase2ExponentialBucketHistogram:
      if (max_size < 2) return Errorf("exponential histogram max_size must be at least 2, got {}", max_size);
      if (max_scale < -10 || max_scale > 20) {
        return Errorf("exponential histogram max_scale must be between -10 and 20, got {}", max_scale);
      }
      return Error();
    default:
      return Error();
  }
}

bool WildcardMatch(std::string_view pattern, std::string_view text) {
  // Iterative glob matching with backtracking to the last '*'.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Lets the last '*' take one more character and retries the pattern after it. For "a*c" on
      // "abcc", 'b' fails and moves mark to 2, the first 'c' matches but leaves text over, so mark
      // moves to 3 and the final 'c' completes the match.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Error View::Validate() const {
  const Selector& s = selector;
  if (s.instrument_name.empty() && !s.instrument_kind && s.meter_name.empty() && s.meter_version.empty() &&
      s.meter_schema_url.empty() && s.unit.empty()) {
    return NewError("view has no selection criteria");
  }
  if (!stream.name.empty() && s.instrument_name.find_first_of("*?") != std::string::npos) {
    return Errorf("view with instrument name {} matching several instruments cannot name their stream",
                  text::Quote(s.instrument_name));
  }
  return stream.aggregation.Validate();
}

bool Matches(const Selector& s, const InstrumentInfo& inst) {
  if (!s.instrument_name.empty()) {
    if (s.instrument_name.find_first_of("*?") != std::string::npos) {
      if (!WildcardMatch(s.instrument_name, inst.name)) return false;
    } else if (s.instrument_name != inst.name) {
      return false;
    }
  }
  if (s.instrument_kind && *s.instrument_kind != inst.kind) return false;
  if (!s.unit.empty() && s.unit != inst.unit) return false;
  // The scope pointer is read only when a meter criterion is set, and it must not be null then.
  if (!s.meter_name.empty() && s.meter_name != inst.scope->name) return false;
  if (!s.meter_version.empty() && s.meter_version != inst.scope->version) return false;
  if (!s.meter_schema_url.empty() && s.meter_schema_url != inst.scope->schema_url) return false;
  return true;
}

}  // namespace kes::sdkmetric
