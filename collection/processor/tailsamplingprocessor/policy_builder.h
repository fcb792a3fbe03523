// Builds the evaluator of one configured policy entry: leaf types, the combining types with their
// sub-policies, and types supplied by extensions.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "collection/processor/tailsamplingprocessor/config.h"
#include "collection/processor/tailsamplingprocessor/pkg/samplingpolicy/samplingpolicy.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"

namespace kes::tailsamplingprocessor {

// The policy-evaluator extensions of the host by identifier text (type or type/name).
using PolicyExtensions = std::map<std::string, std::shared_ptr<samplingpolicy::Extension>, std::less<>>;

// What building reads besides the entry: the telemetry settings, the clock of the rate budgets
// and of the composite's seconds, the extensions and the gate states taken when building.
struct PolicyBuildEnv {
  component::TelemetrySettings Telemetry;
  std::shared_ptr<const kes::Clock> TimeSource;
  PolicyExtensions Extensions;
  bool RecordPolicy = false;
  bool UseTracestate = false;
};

// The evaluator of a top-level entry. Errors: those of the leaf types, "unknown sampling policy
// type %s", "unable to load extension %s: %w"; a numeric_attribute with both bounds 0 ("At least
// one of minValue or maxValue must be set", also logged) and a sampling_percentage that is not a
// number ("sampling_percentage must be a number").
Result<samplingpolicy::EvaluatorPtr> GetPolicyEvaluator(const PolicyBuildEnv& env, const PolicyCfg& cfg);

}  // namespace kes::tailsamplingprocessor
