// The service's feature gates. All five are registered, in this order, while the program
// initialises (any binary that links this package), so --feature-gates can switch them before
// the service is built; the accessors below only read them.
#pragma once

#include "core/featuregate/gate.h"

namespace kes::service::metadata {

// "service.AllowNoPipelines" (alpha): a service section without pipelines passes validation.
const featuregate::Gate& ServiceAllowNoPipelinesFeatureGate();
// "service.partialReload" (alpha): configuration changes rebuild only the affected components.
const featuregate::Gate& ServicePartialReloadFeatureGate();
// "service.partialReloadReceivers" (beta): receiver-only changes restart only the receivers.
const featuregate::Gate& ServicePartialReloadReceiversFeatureGate();
// "service.profilesSupport" (alpha): profiles pipelines are allowed.
const featuregate::Gate& ServiceProfilesSupportFeatureGate();
// "telemetry.newPipelineTelemetry" (alpha): counting consumers on pipeline edges, and component
// attributes on the meters handed to components.
const featuregate::Gate& TelemetryNewPipelineTelemetryFeatureGate();

}  // namespace kes::service::metadata
