// The type, stability and feature gate of the health check extension: the one place they are
// written; the factory declares them from here.
#pragma once

#include "core/component/component.h"
#include "core/featuregate/gate.h"

namespace kes::healthcheckextension::metadata {

inline const component::Type& Type() { return component::StaticType<"health_check">(); }

inline constexpr component::StabilityLevel kExtensionStability = component::StabilityLevelAlpha;

// extension.healthcheck.useComponentStatus (alpha): the component-status implementation.
const featuregate::Gate& UseComponentStatusFeatureGate();

}  // namespace kes::healthcheckextension::metadata
