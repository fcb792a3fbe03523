// Moves metric scope groups that arrived in the deprecated field 1000 into place.
#pragma once

#include <memory>
#include <vector>

#include "core/pdata/internal/records.h"

namespace kes::pdata::otlp {

// For every resource entry: when its scope list is empty it takes over the deprecated list
// (nothing is copied); in every case the deprecated list ends up empty and without storage (its
// entries dropped when both lists were set).
void MigrateMetrics(std::vector<std::unique_ptr<internal::ResourceMetrics>>& rms);

}  // namespace kes::pdata::otlp
