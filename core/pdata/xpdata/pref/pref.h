// Reference operations that pipelines apply to whole trees: take a reference, drop one (the last
// drop returns the tree's records to their pools while pooling is on), claim the tree.
#pragma once

#include "core/pdata/internal/pool.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::xpdata::pref {

namespace detail {
// Drops one reference; when it was the last and pooling is on, the tree's records go back to
// their pools. The root record stays with the tree's handles (emptied) and returns to its pool
// when the last handle goes, so a stale handle sees an empty tree instead of freed memory.
template <typename Root>
void Unref(const Root& root) {
  if (root.state()->Unref() && pdata::internal::UseProtoPooling()) {
    using R = std::remove_pointer_t<decltype(root.orig())>;
    pdata::internal::RecordOps<R>::Delete(root.orig(), false);
  }
}
}  // namespace detail

inline void RefTraces(const ptrace::Traces& td) { td.state()->Ref(); }
inline void UnrefTraces(const ptrace::Traces& td) { detail::Unref(td); }
inline bool MarkPipelineOwnedTraces(const ptrace::Traces& td) { return td.state()->MarkPipelineOwned(); }

inline void RefLogs(const plog::Logs& ld) { ld.state()->Ref(); }
inline void UnrefLogs(const plog::Logs& ld) { detail::Unref(ld); }
inline bool MarkPipelineOwnedLogs(const plog::Logs& ld) { return ld.state()->MarkPipelineOwned(); }

inline void RefMetrics(const pmetric::Metrics& md) { md.state()->Ref(); }
inline void UnrefMetrics(const pmetric::Metrics& md) { detail::Unref(md); }
inline bool MarkPipelineOwnedMetrics(const pmetric::Metrics& md) { return md.state()->MarkPipelineOwned(); }

inline void RefProfiles(const pprofile::Profiles& pd) { pd.state()->Ref(); }
inline void UnrefProfiles(const pprofile::Profiles& pd) { detail::Unref(pd); }
inline bool MarkPipelineOwnedProfiles(const pprofile::Profiles& pd) { return pd.state()->MarkPipelineOwned(); }

}  // namespace kes::xpdata::pref
