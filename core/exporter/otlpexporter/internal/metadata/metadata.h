// The type, deprecated alias and stability of the OTLP/gRPC exporter: the one place they are written;
// the factory declares them from here.
#pragma once

#include "core/component/component.h"

namespace kes::otlpexporter::metadata {

inline const component::Type& Type() { return component::StaticType<"otlp_grpc">(); }

// "otlp", the type name this component was known by before.
inline const component::Type& DeprecatedAlias() { return component::StaticType<"otlp">(); }

inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelStable;
inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelStable;
inline constexpr component::StabilityLevel kLogsStability = component::StabilityLevelStable;
inline constexpr component::StabilityLevel kProfilesStability = component::StabilityLevelAlpha;

}  // namespace kes::otlpexporter::metadata
