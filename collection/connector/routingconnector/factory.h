// The routing connector (type "routing"): the exporter of one pipeline and the receiver of several
// pipelines of the same signal, sending each part of a batch to the pipelines that its routing
// table names (KTL statements, conditions, or request metadata).
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/connector/connector.h"

namespace kes::routingconnector {

// "routing"
const component::Type& Type();

// error_mode from connector.routing.defaultErrorModeIgnore at the time of the call, no default
// pipelines, an empty table.
component::ConfigPtr CreateDefaultConfig();

// Traces, metrics and logs to themselves, each at alpha; no other pair.
std::shared_ptr<connector::Factory> NewFactory();

}  // namespace kes::routingconnector
