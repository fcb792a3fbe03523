/*
 * Gives decisions their text form and lets a plain evaluator stand where one with thresholds is
 * expected. AsThresholdEvaluator tries a cast first and wraps the evaluator when the cast fails;
 * the wrapper then shares ownership of it and forwards calls to it.
 */
#include "collection/processor/tailsamplingprocessor/pkg/samplingpolicy/samplingpolicy.h"

namespace kes::samplingpolicy {

std::string_view DecisionString(Decision d) {
  switch (d) {
    case Decision::Unspecified:
      return "unspecified";
    case Decision::Pending:
      return "pending";
    case Decision::Sampled:
      return "sampled";
    case Decision::NotSampled:
      return "not_sampled";
    case Decision::Dropped:
      return "dropped";
    case Decision::Error:
      return "error";
    case Decision::InvertSampled:
      return "invert_sampled";
    case Decision::InvertNotSampled:
      return "invert_not_sampled";
  }
  // Reached by a value outside the enumerators, such as 8 cast to Decision.
  return "unknown";
}

namespace {

class DecisionAdapter final : public ThresholdEvaluator {
 public:
  explicit DecisionAdapter(EvaluatorPtr inner) : inner_(std::move(inner)) {}
  Evaluation Evaluate(const Context& ctx, const pcommon::TraceID& id, TraceData& trace) override {
    return inner_->Evaluate(ctx, id, trace);
  }
  ThresholdEvaluation EvaluateWithThreshold(const Context& ctx, const pcommon::TraceID& id,
                                            TraceData& trace) override {
    Evaluation e = inner_->Evaluate(ctx, id, trace);
    // The threshold does not depend on the decision, so a NotSampled answer carries
    // SampleAllThreshold too.
    return {e.decision, sampling::SampleAllThreshold, std::move(e.err)};
  }
  bool IsStateful() const override { return inner_->IsStateful(); }

 private:
  EvaluatorPtr inner_;
};

}  // namespace

ThresholdEvaluatorPtr AsThresholdEvaluator(EvaluatorPtr e) {
  // A successful cast shares ownership with e, so no second layer is added.
  if (auto t = std::dynamic_pointer_cast<ThresholdEvaluator>(e)) return t;
  return std::make_shared<DecisionAdapter>(std::move(e));
}

}  // namespace kes::samplingpolicy
