// The type, deprecated alias and stability of the OTLP/HTTP exporter: the one place they are written;
// the factory declares them from here.
#pragma once

#include "core/component/component.h"

namespace kes::otlphttpexporter::metadata {

// "otlp_http"
inline const component::Type& Type() {
  static const component::Type t = component::MustNewType("otlp_http");
  return t;
}

// "otlphttp", the type name this component was known by before.
inline const component::Type& DeprecatedAlias() {
  static const component::Type t = component::MustNewType("otlphttp");
  return t;
}

inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelStable;
inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelStable;
inline constexpr component::StabilityLevel kLogsStability = component::StabilityLevelStable;
inline constexpr component::StabilityLevel kProfilesStability = component::StabilityLevelAlpha;

}  // namespace kes::otlphttpexporter::metadata
