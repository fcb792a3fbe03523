// The `expr` metric matcher: an expression of the collection's expression language
// (collection/pkg/exprlang), compiled once and run once per data point of a metric.
//
// The expression sees two variables, `MetricName` (the metric's name) and `MetricType` ("Gauge",
// "Sum", "Histogram", "ExponentialHistogram" or "Summary"), and two functions over the data point's
// attributes: `HasLabel(key)`, true when the attributes hold the key with a value of any type, and
// `Label(key)`, the attribute's text when it holds a Str value, else "" (also for a missing key).
// The attribute map itself is not visible by name.
//
// A Matcher is immutable and shared: any number of threads may call MatchMetric at once. Each call
// takes one evaluator machine from the process-wide pool for all the data points of the metric and
// gives it back at the end, also after an error.
#pragma once

#include <memory>
#include <string_view>

#include "core/base/result.h"
#include "core/pdata/pmetric/generated_wrappers.h"

namespace kes::filter::filterexpr {

class Matcher {
 public:
  // Whether the expression is true for any data point of the metric, walking the data points in
  // order and stopping at the first true one. A metric of type Empty, or one without data points,
  // gives false. An evaluation error ends the walk with that error; a result that is not a boolean
  // fails with "filter returned non-boolean value type=%T result=%v metric=%s, attributes=%v".
  [[nodiscard]] Result<bool> MatchMetric(pmetric::Metric metric) const;

  struct Impl;

 private:
  friend Result<Matcher> NewMatcher(std::string_view expression);
  explicit Matcher(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Compiles the expression (no environment declared: every name is looked up when it runs). A
// compile error is returned unchanged.
[[nodiscard]] Result<Matcher> NewMatcher(std::string_view expression);

}  // namespace kes::filter::filterexpr
