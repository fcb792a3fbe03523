// The factory of the Kubernetes leader election extension (type "k8s_leader_elector", development).
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/extension/extension.h"

namespace kes::k8sleaderelector {

std::shared_ptr<extension::Factory> NewFactory();

// auth_type "serviceAccount", lease duration 15 s, renew deadline 10 s, retry period 2 s.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::k8sleaderelector
