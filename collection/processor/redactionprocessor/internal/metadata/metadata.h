// The redaction processor's metadata: its type and the stability per signal. The one place these
// are written; the factory reads them from here.
#pragma once

#include "core/component/component.h"
#include "core/component/identifiable.h"
#include "core/component/stability.h"

namespace kes::redactionprocessor::metadata {

// The component type, "redaction".
inline const component::Type& Type() { return component::StaticType<"redaction">(); }

inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelAlpha;
inline constexpr component::StabilityLevel kLogsStability = component::StabilityLevelAlpha;

}  // namespace kes::redactionprocessor::metadata
