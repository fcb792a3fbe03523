// The tail sampler's type, stability and feature gates: the one place they are written.
#pragma once

#include <string_view>

#include "core/component/component.h"
#include "core/component/stability.h"
#include "core/featuregate/gate.h"

namespace kes::tailsamplingprocessor::metadata {

inline const component::Type& Type() { return component::StaticType<"tail_sampling">(); }

inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelBeta;

// The instrumentation scope of the processor's meter and tracer.
inline constexpr std::string_view kScopeName = "kescol/collection/processor/tailsamplingprocessor";

// processor.tailsamplingprocessor.metricstatcountbytessampled (alpha).
const featuregate::Gate& MetricStatCountBytesSampledFeatureGate();
// processor.tailsamplingprocessor.metricstatcountspanssampled (alpha).
const featuregate::Gate& MetricStatCountSpansSampledFeatureGate();
// processor.tailsamplingprocessor.recordpolicy (alpha): deciding policy names on released scopes.
const featuregate::Gate& RecordPolicyFeatureGate();
// processor.tailsamplingprocessor.tailstorageextension (alpha): allows tail_storage.
const featuregate::Gate& TailStorageExtensionFeatureGate();
// processor.tailsamplingprocessor.usetracestate (alpha): tracestate randomness and thresholds.
const featuregate::Gate& UseTracestateFeatureGate();

}  // namespace kes::tailsamplingprocessor::metadata
