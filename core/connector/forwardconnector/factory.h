// The forward connector (type "forward"): joins pipelines of one signal. It is the exporter at the
// end of the pipelines that list it and the receiver at the head of the pipelines it feeds, and
// hands every batch on unchanged.
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/connector/forwardconnector/config.h"
#include "core/connector/xconnector.h"

namespace kes::forwardconnector {

// "forward"
const component::Type& Type();

// Traces, metrics and logs to themselves at beta stability, profiles to profiles at alpha; no
// pair between different signals.
std::shared_ptr<xconnector::Factory> NewFactory();

}  // namespace kes::forwardconnector
