/*
 * Moves or drops the deprecated metric groups of each entry, sending dropped ones through
 * DeleteScopeMetrics.
 */
#include "core/pdata/internal/otlp/migrate_metrics.h"

#include <utility>

namespace kes::pdata::otlp {

void MigrateMetrics(std::vector<std::unique_ptr<internal::ResourceMetrics>>& rms) {
  for (auto& rm : rms) {
    if (rm->ScopeMetrics.empty()) {
      rm->ScopeMetrics = std::move(rm->DeprecatedScopeMetrics);
    } else {
      // release() gives up ownership first, so the list does not free the group again.
      for (auto& sm : rm->DeprecatedScopeMetrics) internal::DeleteScopeMetrics(sm.release(), true);
    }
    std::vector<std::unique_ptr<internal::ScopeMetrics>>().swap(rm->DeprecatedScopeMetrics);
  }
}

}  // namespace kes::pdata::otlp
