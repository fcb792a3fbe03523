// The type, deprecated alias and stability of the OTLP/HTTP exporter: the one place they are written;
// the factory declares them from here.
#pragma once

#include "core/component/component.h"

namespace kes::otlphttpexporter::metadata {

inline const component::Type& Type() { return component::StaticType<"otlp_http">(); }

// "otlphttp", the type name this component was known by before.
inline const component::Type& DeprecatedAlias() { return component::StaticType<"otlphttp">(); }

inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelStable;
inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelStable;
inline constexpr component::StabilityLevel kLogsStability = component::StabilityLevelStable;
inline constexpr component::StabilityLevel kProfilesStability = component::StabilityLevelAlpha;

}  // namespace kes::otlphttpexporter::metadata
