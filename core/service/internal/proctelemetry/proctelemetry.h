// The six metrics every service publishes about the collector process: uptime, the allocator's
// heap figures, CPU time and resident memory. RegisterProcessMetrics attaches one callback per
// metric to the service's telemetry builder; the meter provider runs them at each collection.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/component/telemetry.h"

namespace kes::service::proctelemetry {

struct RegisterOption {
  // Read the process's statistics under this root instead of /proc.
  std::string host_proc;
};
using Option = std::function<void(RegisterOption&)>;

Option WithHostProc(std::string host_proc);

// Finds the process (its directory under the proc root; "process does not exist" otherwise),
// builds the service's telemetry builder on set's meter provider and registers the callbacks of
// uptime, heap bytes in use, cumulative heap bytes allocated, memory obtained from the system,
// CPU seconds and resident memory, in that order. Every registration is tried; their errors are
// joined one per line.
Error RegisterProcessMetrics(const component::TelemetrySettings& set, const std::vector<Option>& opts = {});

}  // namespace kes::service::proctelemetry
