/*
 * Builds the metric skip expression, either natively or through the KTL bridge, depending on a
 * feature gate. On the native path NewMatcher turns each section into a NameMatcher or an
 * ExprMatcher, and NewSkipExprOf negates the include side and joins it with exclude. Patterns and
 * expressions are prepared during the build, leaving evaluation to read the metric from the
 * context.
 */
#include "collection/internal/filter/filtermetric/filtermetric.h"

#include <vector>

#include "collection/internal/filter/filterexpr/filterexpr.h"
#include "collection/internal/filter/filterktl/bridge.h"
#include "collection/internal/filter/filtermatcher/skip_expr.h"
#include "collection/internal/filter/filterset/filterset.h"
#include "core/featuregate/registry.h"

namespace kes::filter::filtermetric {

namespace {

using MetricContext = ktlmetric::TransformContext;

// To be called once only, which the static in UseKTLBridgeFeatureGate ensures.
const featuregate::Gate* RegisterGate() {
  return featuregate::GlobalRegistry().MustRegister(
      "filter.filtermetric.useKTLBridge", featuregate::Stage::kAlpha,
      featuregate::WithRegisterDescription(
          "When enabled, filtermetric will convert filtermetric configuration to KTL and use filterktl evaluation"));
}

// Registers the gate while the program initialises, so --feature-gates can switch it.
[[maybe_unused]] const featuregate::Gate& kRegistered = UseKTLBridgeFeatureGate();

// Whether the metric's name is in the filter set.
class NameMatcher final : public expr::BoolExpr<MetricContext> {
 public:
  explicit NameMatcher(filterset::FilterSetPtr name_filters) : name_filters_(std::move(name_filters)) {}
  Result<bool> Eval(const Context&, MetricContext& tctx) const override {
    // Looks at the name alone, never at data points, so it cannot return an error.
    return name_filters_->Matches(tctx.GetMetric().Name());
  }

 private:
  filterset::FilterSetPtr name_filters_;
};

// Whether any expression is true for some data point; the first error ends the evaluation.
class ExprMatcher final : public expr::BoolExpr<MetricContext> {
 public:
  explicit ExprMatcher(std::vector<filterexpr::Matcher> matchers) : matchers_(std::move(matchers)) {}
  Result<bool> Eval(const Context&, MetricContext& tctx) const override {
    pmetric::Metric metric = tctx.GetMetric();
    // Order matters when expressions can fail: a true result returns before later expressions run,
    // so their errors go unseen, while an earlier error hides a later match.
    for (const filterexpr::Matcher& m : matchers_) {
      Result<bool> matched = m.MatchMetric(metric);
      if (!matched.ok()) return matched.error();
      if (*matched) return true;
    }
    return false;
  }

 private:
  std::vector<filterexpr::Matcher> matchers_;
};

Result<expr::BoolExprPtr<MetricContext>> NewMatcher(const filterconfig::MetricMatchProperties& mp) {
  if (mp.MatchType == filterconfig::kMetricExpr) {
    // A null matcher is success and drops this side from the skip expression. An include section
    // without expressions therefore skips nothing, rather than everything.
    if (mp.Expressions.empty()) return expr::BoolExprPtr<MetricContext>();
    std::vector<filterexpr::Matcher> matchers;
    matchers.reserve(mp.Expressions.size());
    for (const std::string& expression : mp.Expressions) {
      Result<filterexpr::Matcher> m = filterexpr::NewMatcher(expression);
      if (!m.ok()) return m.error();
      matchers.push_back(std::move(*m));
    }
    return expr::BoolExprPtr<MetricContext>(std::make_shared<const ExprMatcher>(std::move(matchers)));
  }
  if (mp.MetricNames.empty()) return expr::BoolExprPtr<MetricContext>();
  // Any type other than "expr" arrives here, so an unknown one is rejected by CreateFilterSet, but
  // only when names are configured.
  Result<filterset::FilterSetPtr> fs = filterset::CreateFilterSet(
      mp.MetricNames, filterset::Config{.MatchType = mp.MatchType, .RegexpConfig = mp.RegexpConfig});
  if (!fs.ok()) return fs.error();
  return expr::BoolExprPtr<MetricContext>(std::make_shared<const NameMatcher>(std::move(*fs)));
}

}  // namespace

const featuregate::Gate& UseKTLBridgeFeatureGate() {
  // Initialised on the first call, whichever caller that is, so the gate is registered exactly
  // once and does not depend on the order of static initialisation.
  static const featuregate::Gate* gate = RegisterGate();
  return *gate;
}

Result<expr::BoolExprPtr<MetricContext>> NewSkipExpr(const std::optional<filterconfig::MetricMatchProperties>& include,
                                                     const std::optional<filterconfig::MetricMatchProperties>& exclude) {
  // The gate is read on each build; switching it later does not change expressions that already
  // exist.
  if (UseKTLBridgeFeatureGate().IsEnabled()) return filterktl::NewMetricSkipExprBridge(include, exclude);
  return filtermatcher::NewSkipExprOf<MetricContext>(include, exclude, NewMatcher);
}

}  // namespace kes::filter::filtermetric
