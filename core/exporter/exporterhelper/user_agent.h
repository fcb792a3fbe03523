// The User-Agent of the collector's exporters.
#pragma once

#include <string>

#include "core/component/telemetry.h"

namespace kes::exporterhelper {

// "<description>/<version> (<os>/<arch>)", e.g. "Kes collector/1.2.3 (linux/amd64)".
std::string UserAgent(const component::BuildInfo& info);

}  // namespace kes::exporterhelper
