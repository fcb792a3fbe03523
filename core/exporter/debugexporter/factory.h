// The debug exporter (type "debug"): writes every batch of traces, metrics, logs and profiles as
// text to a log, for looking at what a pipeline carries.
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/exporter/xexporter.h"

namespace kes::debugexporter {

// "debug"
const component::Type& Type();

// All four signals at alpha stability.
std::shared_ptr<xexporter::Factory> NewFactory();

// The defaults: verbosity basic, sampling 2 then 1, the collector's own logger, no output paths,
// the sending queue off (with the exporter helper's defaults once switched on).
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::debugexporter
