// The policies over sub-policies (and, not, drop, composite), the time source of the composite,
// and the writers of scope attributes and effective thresholds.
#include "collection/pkg/sampling/tracestate.h"
#include "collection/processor/tailsamplingprocessor/internal/sampling/sampling.h"
#include "collection/processor/tailsamplingprocessor/internal/sampling/walk.h"
#include "core/log/field.h"

namespace kes::tailsampling::sampling {

using samplingpolicy::Evaluation;
using samplingpolicy::ThresholdEvaluation;
using samplingpolicy::TraceData;
using ::kes::sampling::SampleAllThreshold;

namespace {

// A combination is stateful as soon as one of its sub-policies is, and an empty list is not
// stateful. Composite keeps its evaluators inside SubPolicy records, so it runs the same loop
// itself.
bool AnyStateful(const auto& subs) {
  for (const auto& s : subs) {
    if (s->IsStateful()) return true;
  }
  return false;
}

// Samples a trace when no sub-policy turns it down and reports the strictest threshold met on the
// way. Sub-policies run in list order and the first refusal or error ends the walk, so later ones
// do not see the trace and keep whatever budget they hold. An empty list samples at
// SampleAllThreshold.
class And final : public samplingpolicy::ThresholdEvaluator {
 public:
  explicit And(std::vector<ThresholdEvaluatorPtr> subs) : subs_(std::move(subs)) {}
  Evaluation Evaluate(const Context& ctx, const pcommon::TraceID& id, TraceData& trace) override {
    auto r = EvaluateWithThreshold(ctx, id, trace);
    return {r.decision, std::move(r.err)};
  }
  ThresholdEvaluation EvaluateWithThreshold(const Context& ctx, const pcommon::TraceID& id, TraceData& trace) override {
    // Starts at the loosest threshold so that a stricter one replaces it. A higher threshold means
    // a lower sampling rate: with sub-policies at 50 and 10 percent, the 10 percent threshold is
    // kept in either order.
    auto threshold = SampleAllThreshold;
    for (const auto& sub : subs_) {
      auto r = sub->EvaluateWithThreshold(ctx, id, trace);
      if (r.err) return {Decision::Unspecified, SampleAllThreshold, std::move(r.err)};
      if (::kes::sampling::ThresholdGreater(r.threshold, threshold)) threshold = r.threshold;
      // Both forms of refusal end the walk and discard the threshold gathered so far. Other
      // decisions, InvertSampled among them, let the loop go on.
      if (r.decision == Decision::NotSampled || r.decision == Decision::InvertNotSampled) {
        return {Decision::NotSampled, SampleAllThreshold, Error()};
      }
    }
    return {Decision::Sampled, threshold, Error()};
  }
  bool IsStateful() const override { return AnyStateful(subs_); }

 private:
  std::vector<ThresholdEvaluatorPtr> subs_;
};

// Swaps Sampled and NotSampled. Other decisions, such as InvertSampled or Dropped, pass through as
// the sub-policy gave them.
class Not final : public samplingpolicy::Evaluator {
 public:
  Not(log::Logger logger, EvaluatorPtr sub) : logger_(std::move(logger)), sub_(std::move(sub)) {}
  Evaluation Evaluate(const Context& ctx, const pcommon::TraceID& id, TraceData& trace) override {
    Evaluation r = sub_->Evaluate(ctx, id, trace);
    // Must come before the swap: otherwise a NotSampled that arrived together with an error would
    // turn into Sampled.
    if (r.err) {
      logger_.Debug("Evaluation error from sub-policy", log::Err(r.err));
      return r;
    }
    if (r.decision == Decision::Sampled) return {Decision::NotSampled, Error()};
    if (r.decision == Decision::NotSampled) return {Decision::Sampled, Error()};
    return r;
  }
  bool IsStateful() const override { return sub_->IsStateful(); }

 private:
  log::Logger logger_;
  EvaluatorPtr sub_;
};

// Takes the conjunction of plain evaluators, as And does, but turns full agreement into Dropped
// instead of Sampled. An empty list therefore answers Dropped for each trace.
class Drop final : public samplingpolicy::Evaluator {
 public:
  explicit Drop(std::vector<EvaluatorPtr> subs) : subs_(std::move(subs)) {}
  Evaluation Evaluate(const Context& ctx, const pcommon::TraceID& id, TraceData& trace) override {
    for (const auto& sub : subs_) {
      Evaluation r = sub->Evaluate(ctx, id, trace);
      if (r.err) return {Decision::Unspecified, std::move(r.err)};
      if (r.decision == Decision::NotSampled || r.decision == Decision::InvertNotSampled) {
        return {Decision::NotSampled, Error()};
      }
    }
    return {Decision::Dropped, Error()};
  }
  bool IsStateful() const override { return AnyStateful(subs_); }

 private:
  std::vector<EvaluatorPtr> subs_;
};

// Gives each sub-policy a span allowance per second. List order is priority: the first one that
// samples the trace settles the result, and if its allowance is used up the trace is refused
// without asking those after it.
class Composite final : public samplingpolicy::Evaluator {
 public:
  struct SubPolicy {
    EvaluatorPtr evaluator;
    int64_t allocated_sps = 0;
    // Spans admitted through this sub-policy during current_second_.
    int64_t sampled_sps = 0;
    std::string name;
  };

  Composite(int64_t max_total, std::vector<SubPolicy> subs, std::shared_ptr<TimeProvider> time, bool record_policy)
      : max_total_(max_total), subs_(std::move(subs)), time_(std::move(time)), record_policy_(record_policy) {}

  Evaluation Evaluate(const Context& ctx, const pcommon::TraceID& id, TraceData& trace) override {
    const int64_t now = time_->GetCurSecond();
    // Any change of second starts a new window for all sub-policies together. Allowance left over
    // from the previous second is lost, not carried forward.
    if (now != current_second_) {
      current_second_ = now;
      for (auto& s : subs_) s.sampled_sps = 0;
    }
    for (auto& s : subs_) {
      Evaluation r = s.evaluator->Evaluate(ctx, id, trace);
      if (r.err) return {Decision::Unspecified, std::move(r.err)};
      if (r.decision != Decision::Sampled && r.decision != Decision::InvertSampled) continue;
      const int64_t count = s.sampled_sps + trace.SpanCount;
      // A trace is admitted whole or not at all. With an allocation of 100 and 80 spans used, a
      // trace of 20 makes 100 and fits, while one of 21 makes 101 and is refused. The refusal
      // leaves the count at 80, so a smaller trace can still pass in the same second.
      if (count > s.allocated_sps || count > max_total_) return {Decision::NotSampled, Error()};
      s.sampled_sps = count;
      if (record_policy_) SetAttrOnScopeSpans(trace.ReceivedBatches, "tailsampling.composite_policy", s.name);
      return {Decision::Sampled, Error()};
    }
    return {Decision::NotSampled, Error()};
  }
  bool IsStateful() const override {
    for (const auto& s : subs_) {
      if (s.evaluator->IsStateful()) return true;
    }
    return false;
  }

 private:
  int64_t max_total_;
  std::vector<SubPolicy> subs_;
  std::shared_ptr<TimeProvider> time_;
  bool record_policy_;
  int64_t current_second_ = 0;
};

class MonotonicClock final : public TimeProvider {
 public:
  explicit MonotonicClock(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}
  // The fraction is cut off, so 12.9 seconds counts as second 12. Composite compares the value
  // only for equality, so the epoch of the clock does not matter to it.
  int64_t GetCurSecond() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  }

 private:
  std::shared_ptr<const Clock> clock_;
};

// Hands the attribute map of each scope to put. The const views are handles onto the trace data,
// so what put writes changes td itself.
template <class Put>
void ForEachScope(const ptrace::Traces& td, Put&& put) {
  const auto rss = td.ResourceSpans();
  for (int64_t i = 0; i < rss.Len(); ++i) {
    const auto sss = rss.At(i).ScopeSpans();
    for (int64_t j = 0; j < sss.Len(); ++j) put(sss.At(j).Scope().Attributes());
  }
}

}  // namespace

std::shared_ptr<TimeProvider> NewMonotonicClock(std::shared_ptr<const Clock> clock) {
  return std::make_shared<MonotonicClock>(std::move(clock));
}

ThresholdEvaluatorPtr NewAnd(const component::TelemetrySettings&, std::vector<ThresholdEvaluatorPtr> subpolicies) {
  return std::make_shared<And>(std::move(subpolicies));
}

EvaluatorPtr NewNot(const component::TelemetrySettings& set, EvaluatorPtr subpolicy) {
  return std::make_shared<Not>(set.Logger, std::move(subpolicy));
}

EvaluatorPtr NewDrop(const component::TelemetrySettings&, std::vector<EvaluatorPtr> subpolicies) {
  return std::make_shared<Drop>(std::move(subpolicies));
}

EvaluatorPtr NewComposite(const component::TelemetrySettings&, int64_t max_total_spans_per_second,
                          std::vector<SubPolicyEvalParams> subpolicies, std::shared_ptr<TimeProvider> time,
                          bool record_policy) {
  std::vector<Composite::SubPolicy> subs;
  subs.reserve(subpolicies.size());
  // Each sub-policy starts with no spans used. The order of the parameters is kept because
  // Composite treats it as priority.
  for (auto& p : subpolicies) subs.push_back({std::move(p.Evaluator), p.MaxSpansPerSecond, 0, std::move(p.Name)});
  return std::make_shared<Composite>(max_total_spans_per_second, std::move(subs), std::move(time), record_policy);
}

void SetAttrOnScopeSpans(const ptrace::Traces& td, std::string_view key, std::string_view value) {
  ForEachScope(td, [&](const pcommon::Map& m) { m.PutStr(key, value); });
}

void SetBoolAttrOnScopeSpans(const ptrace::Traces& td, std::string_view key, bool value) {
  ForEachScope(td, [&](const pcommon::Map& m) { m.PutBool(key, value); });
}

void WriteEffectiveThreshold(const Context& ctx, const ptrace::Traces& td, ::kes::sampling::Threshold threshold,
                             telemetry::Int64Counter* unparseable) {
  std::string out;
  ForEachSpan(td, [&](const ptrace::ResourceSpans&, const ptrace::ScopeSpans&, const ptrace::Span& span) {
    const auto ts = span.TraceState();
    auto parsed = ::kes::sampling::NewW3CTraceState(ts.AsRaw());
    // A header that does not parse is counted if the caller gave a counter, and stays as it was.
    // Returning true keeps the walk going, so one bad span does not stop the update of the rest.
    if (parsed.error) {
      if (unparseable != nullptr) unparseable->Add(ctx, 1);
      return true;
    }
    // A truthy result skips the rewrite, and the span keeps the header it had.
    if (parsed.state.KesValue().UpdateTValueWithSampling(threshold)) return true;
    out.clear();
    parsed.state.Serialize(out);
    ts.FromRaw(out);
    return true;
  });
}

// The size is that of the protobuf encoding. This is the amount the byte limiter takes from its
// bucket for a trace.
int64_t CalculateTraceSize(const ptrace::Traces& td) { return ptrace::ProtoMarshaler().TracesSize(td); }

}  // namespace kes::tailsampling::sampling
