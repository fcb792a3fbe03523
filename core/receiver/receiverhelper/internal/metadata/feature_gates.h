// The receiver helper's feature gate, registered while the program initialises (any binary that
// links this package), so --feature-gates can switch it before receivers are built.
#pragma once

#include "core/featuregate/gate.h"

namespace kes::receiverhelper::metadata {

// "receiverhelper.newReceiverMetrics" (alpha): only errors marked as coming from downstream count
// items as refused, every other error counts them as failed, and requests are counted by outcome.
const featuregate::Gate& ReceiverhelperNewReceiverMetricsFeatureGate();

}  // namespace kes::receiverhelper::metadata
