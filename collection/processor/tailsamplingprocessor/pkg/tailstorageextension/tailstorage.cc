/*
 * Keeps one span container per trace identifier in a hash map: the first group creates the entry,
 * later groups are moved onto its end, and Take or Delete removes it, so a further Append starts
 * afresh.
 */
#include "collection/processor/tailsamplingprocessor/pkg/tailstorageextension/tailstorage.h"

namespace kes::tailstorageextension {

Error InMemoryTailStorage::Append(const pcommon::TraceID& id, const ptrace::Traces& traces) {
  auto [it, inserted] = id_to_spans_.try_emplace(id);
  if (inserted) {
    // The first group: the given container itself is kept (its caller gives it up).
    it->second = traces;
    return Error();
  }
  traces.ResourceSpans().MoveAndAppendTo(it->second.ResourceSpans());
  return Error();
}

Error InMemoryTailStorage::Delete(const pcommon::TraceID& id) {
  // Erasing an absent identifier does nothing and still reports success.
  id_to_spans_.erase(id);
  return Error();
}

Result<ptrace::Traces> InMemoryTailStorage::Take(const pcommon::TraceID& id) {
  auto it = id_to_spans_.find(id);
  if (it == id_to_spans_.end()) return ptrace::NewTraces();
  // Moved out before the erase, which destroys the map entry.
  ptrace::Traces out = std::move(it->second);
  id_to_spans_.erase(it);
  return out;
}

}  // namespace kes::tailstorageextension
