/*
 * Splits one resource spans into a work item per trace in two passes. The first files the position
 * of each span under its trace identifier; the second copies the resource, scopes and spans of
 * each group into a container of its own. Items come out in the order in which their traces first
 * appear.
 */
#include "collection/processor/tailsamplingprocessor/work_item.h"

#include <unordered_map>
#include <utility>

#include "collection/processor/tailsamplingprocessor/pkg/tailstorageextension/tailstorage.h"

namespace kes::tailsamplingprocessor {

namespace {

struct Group {
  pcommon::TraceID id;
  std::vector<std::pair<int64_t, int64_t>> spans;  // scope index, span index
};

}  // namespace

WorkList GroupByTrace(const ptrace::ResourceSpans& rs) {
  // Reused by every call on the thread, so grouping allocates nothing once warm.
  thread_local std::unordered_map<pcommon::TraceID, size_t, tailstorageextension::TraceIDHash> index;
  // Only the first `used` entries belong to the current call. Later ones are leftovers, kept for
  // the capacity of their span vectors.
  thread_local std::vector<Group> groups;
  index.clear();
  size_t used = 0;
  const auto sss = rs.ScopeSpans();
  for (int64_t j = 0; j < sss.Len(); ++j) {
    const auto spans = sss.At(j).Spans();
    for (int64_t k = 0; k < spans.Len(); ++k) {
      const pcommon::TraceID id = spans.At(k).TraceID();
      auto [it, inserted] = index.try_emplace(id, used);
      if (inserted) {
        if (used == groups.size()) groups.emplace_back();
        groups[used].id = id;
        groups[used].spans.clear();
        ++used;
      }
      groups[it->second].spans.emplace_back(j, k);
    }
  }
  const ptrace::ProtoMarshaler sizer;
  WorkList list;
  list.reserve(used);
  for (size_t g = 0; g < used; ++g) {
    const Group& group = groups[g];
    WorkItem item;
    item.id = group.id;
    item.rss = ptrace::NewTraces();
    const auto out = item.rss.ResourceSpans().AppendEmpty();
    rs.Resource().CopyTo(out.Resource());
    int64_t last_scope = -1;
    ptrace::ScopeSpans oss;
    for (const auto& [j, k] : group.spans) {
      const auto ss = sss.At(j);
      // Positions were recorded scope by scope, so comparing with the previous index is enough:
      // (0,1), (0,4), (2,0) give two output scope spans.
      if (j != last_scope) {
        oss = out.ScopeSpans().AppendEmpty();
        ss.Scope().CopyTo(oss.Scope());
        last_scope = j;
      }
      const auto src = ss.Spans().At(k);
      src.CopyTo(oss.Spans().AppendEmpty());
      if (src.ParentSpanID().IsEmpty()) item.has_root = true;
    }
    item.span_count = static_cast<int64_t>(group.spans.size());
    // Measured after the last copy, since the size covers all spans of the item.
    item.size_bytes = static_cast<uint64_t>(sizer.ResourceSpansSize(out));
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace kes::tailsamplingprocessor
