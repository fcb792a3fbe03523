// The probabilistic sampler's metadata: its type and its stability per signal, written once; the
// factory reads them from here. Its own instruments are in telemetry.h.
#pragma once

#include "core/component/component.h"
#include "core/component/stability.h"

namespace kes::probabilisticsamplerprocessor::metadata {

inline const component::Type& Type() { return component::StaticType<"probabilistic_sampler">(); }

inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kLogsStability = component::StabilityLevelAlpha;

}  // namespace kes::probabilisticsamplerprocessor::metadata
