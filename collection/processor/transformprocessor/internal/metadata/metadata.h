// The type, stability per signal and feature gates of the transform processor: the one place they
// are written; the factory declares them from here.
#pragma once

#include "core/component/component.h"
#include "core/featuregate/gate.h"

namespace kes::transformprocessor::metadata {

inline const component::Type& Type() { return component::StaticType<"transform">(); }

inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kLogsStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kProfilesStability = component::StabilityLevelDevelopment;

// processor.transform.defaultErrorModeIgnore (stable, always on): nothing consults it; its effect
// is the fixed default error mode "ignore".
const featuregate::Gate& DefaultErrorModeIgnoreFeatureGate();
// transform.flatten.logs (alpha): allows `flatten_data`.
const featuregate::Gate& FlattenLogsFeatureGate();

}  // namespace kes::transformprocessor::metadata
