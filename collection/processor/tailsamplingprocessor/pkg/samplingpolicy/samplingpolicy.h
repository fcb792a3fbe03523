// The contract of a tail sampling policy: the decision values, the view of a trace that a policy
// sees, the evaluator interfaces and the extension contract through which other components supply
// policy types of their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "collection/pkg/sampling/threshold.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/confmap/value.h"
#include "core/confmap/value.h"
#include "core/pdata/pcommon/common.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::samplingpolicy {

enum class Decision : int32_t {
  Unspecified = 0,
  Pending = 1,
  Sampled = 2,
  NotSampled = 3,
  Dropped = 4,
  Error = 5,
  InvertSampled = 6,
  InvertNotSampled = 7,
};

// "unspecified", "pending", "sampled", "not_sampled", "dropped", "error", "invert_sampled",
// "invert_not_sampled"; "unknown" for any other value.
std::string_view DecisionString(Decision d);

// What a policy sees of one trace, lent for one call. Only the composite policy writes to
// ReceivedBatches (a scope attribute).
struct TraceData {
  int64_t SpanCount = 0;
  uint64_t SizeBytes = 0;
  ptrace::Traces ReceivedBatches = ptrace::NewTraces();
};

struct Evaluation {
  Decision decision = Decision::Unspecified;
  Error err;
};

struct ThresholdEvaluation {
  Decision decision = Decision::Unspecified;
  sampling::Threshold threshold = sampling::SampleAllThreshold;
  Error err;
};

class Evaluator {
 public:
  virtual ~Evaluator() = default;
  virtual Evaluation Evaluate(const Context& ctx, const pcommon::TraceID& id, TraceData& trace) = 0;
  // Whether the answer for a trace can depend on more than the spans seen so far (state kept across
  // traces, or spans yet to come).
  virtual bool IsStateful() const = 0;
};
using EvaluatorPtr = std::shared_ptr<Evaluator>;

class ThresholdEvaluator : public Evaluator {
 public:
  // The decision with the sampling threshold the evaluator stands for when it samples.
  virtual ThresholdEvaluation EvaluateWithThreshold(const Context& ctx, const pcommon::TraceID& id,
                                                    TraceData& trace) = 0;
};
using ThresholdEvaluatorPtr = std::shared_ptr<ThresholdEvaluator>;

// The evaluator itself when it offers thresholds, else an adapter that passes Evaluate and
// IsStateful through and answers SampleAllThreshold.
ThresholdEvaluatorPtr AsThresholdEvaluator(EvaluatorPtr e);

// Offered by extensions that supply policy types: an evaluator for the policy named policy_name,
// from the configuration mapping under the policy's type key (a null value when there is none).
class Extension {
 public:
  virtual ~Extension() = default;
  virtual Result<EvaluatorPtr> NewEvaluator(std::string_view policy_name, const confmap::Value& config) = 0;
};

}  // namespace kes::samplingpolicy
