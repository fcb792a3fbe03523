/*
 * Both migrations run through one template; the callers pass accessors that return references to
 * an entry's two lists, so these are changed in place.
 */
#include "core/pdata/internal/otlp/migrate.h"

namespace kes::pdata::otlp {
namespace {

template <typename R, typename Get, typename GetDeprecated>
void Migrate(std::vector<std::unique_ptr<R>>& list, Get current, GetDeprecated deprecated) {
  for (auto& r : list) {
    auto& cur = current(*r);
    auto& dep = deprecated(*r);
    if (cur.empty()) {
      cur = std::move(dep);
    }
    // Swapping with a temporary also releases the storage, which clear() would keep. The reference
    // is stripped because dep's declared type is one.
    std::remove_reference_t<decltype(dep)>().swap(dep);
  }
}

}  // namespace

void MigrateTraces(std::vector<std::unique_ptr<internal::ResourceSpans>>& rss) {
  Migrate(
      rss, [](internal::ResourceSpans& r) -> auto& { return r.ScopeSpans; },
      [](internal::ResourceSpans& r) -> auto& { return r.DeprecatedScopeSpans; });
}

void MigrateLogs(std::vector<std::unique_ptr<internal::ResourceLogs>>& rls) {
  Migrate(
      rls, [](internal::ResourceLogs& r) -> auto& { return r.ScopeLogs; },
      [](internal::ResourceLogs& r) -> auto& { return r.DeprecatedScopeLogs; });
}

}  // namespace kes::pdata::otlp
