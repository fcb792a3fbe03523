// The type, deprecated alias and stability of the OTLP/gRPC exporter: the one place they are written;
// the factory declares them from here.
#pragma once

#include "core/component/component.h"

namespace kes::otlpexporter::metadata {

// "otlp_grpc"
inline const component::Type& Type() {
  static const component::Type t = component::MustNewType("otlp_grpc");
  return t;
}

// "otlp", the type name this component was known by before.
inline const component::Type& DeprecatedAlias() {
  static const component::Type t = component::MustNewType("otlp");
  return t;
}

inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelStable;
inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelStable;
inline constexpr component::StabilityLevel kLogsStability = component::StabilityLevelStable;
inline constexpr component::StabilityLevel kProfilesStability = component::StabilityLevelAlpha;

}  // namespace kes::otlpexporter::metadata
