// The feature gates of the log pipeline library, registered in the global registry at start-up.
#pragma once

#include "core/featuregate/gate.h"

namespace kes::tramlet::metadata {

const featuregate::Gate* LogsAssignKeysFeatureGate();
const featuregate::Gate* LogsJSONParserArrayFeatureGate();
const featuregate::Gate* ParserURIECSCompliantFeatureGate();
const featuregate::Gate* TramletSynchronousLogEmitterFeatureGate();
const featuregate::Gate* TramletUDPUseStableNetworkAttributesFeatureGate();
const featuregate::Gate* TramletWindowsEventDrivenScrapingFeatureGate();

}  // namespace kes::tramlet::metadata
