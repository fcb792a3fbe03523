// Moves scope groups that arrived in the deprecated field 1000 into place.
#pragma once

#include <memory>
#include <vector>

#include "core/pdata/internal/records.h"

namespace kes::pdata::otlp {

// For every resource entry: when its scope list is empty it takes over the deprecated list;
// in every case the deprecated list ends up empty (its entries dropped when both were set).
void MigrateTraces(std::vector<std::unique_ptr<internal::ResourceSpans>>& rss);
void MigrateLogs(std::vector<std::unique_ptr<internal::ResourceLogs>>& rls);

}  // namespace kes::pdata::otlp
