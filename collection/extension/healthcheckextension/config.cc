/*
 * Refuses component-status sections while their feature gate is off.
 */
#include "collection/extension/healthcheckextension/config.h"

#include "collection/extension/healthcheckextension/internal/metadata/metadata.h"

namespace kes::healthcheckextension {

Error Config::Validate() const {
  // Presence alone counts, so a bare "http:" is refused too. Legacy keys by themselves pass
  // whatever the gate says.
  if (!metadata::UseComponentStatusFeatureGate().IsEnabled() && (Core.HTTP.HasValue() || Core.GRPC.HasValue())) {
    return NewError(
        "v2 healthcheck configuration (http/grpc fields) detected but feature gate is disabled. Either remove the v2 "
        "config fields or enable the feature gate with: --feature-gates=+extension.healthcheck.useComponentStatus");
  }
  return Error();
}

}  // namespace kes::healthcheckextension
