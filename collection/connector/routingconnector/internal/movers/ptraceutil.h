// The data movers of traces (movers.h): whole resource containers, or single spans with their
// resource and scope rebuilt around them.
#pragma once

#include <utility>

#include "collection/connector/routingconnector/internal/movers/movers.h"

namespace kes::routingconnector::movers::ptraceutil {

// pred(const ptrace::ResourceSpans&) -> bool
template <class Pred>
void MoveResourcesIf(const ptrace::Traces& from, const ptrace::Traces& to, Pred&& pred) {
  internal::ResourcesIf<true>(from, to, std::forward<Pred>(pred));
}
template <class Pred>
void CopyResourcesIf(const ptrace::Traces& from, const ptrace::Traces& to, Pred&& pred) {
  internal::ResourcesIf<false>(from, to, std::forward<Pred>(pred));
}

// pred(const ptrace::ResourceSpans&, const ptrace::ScopeSpans&, const ptrace::Span&) -> bool
template <class Pred>
void MoveSpansWithContextIf(const ptrace::Traces& from, const ptrace::Traces& to, Pred&& pred) {
  internal::ItemsWithContextIf<true>(from, to, std::forward<Pred>(pred));
}
template <class Pred>
void CopySpansWithContextIf(const ptrace::Traces& from, const ptrace::Traces& to, Pred&& pred) {
  internal::ItemsWithContextIf<false>(from, to, std::forward<Pred>(pred));
}

}  // namespace kes::routingconnector::movers::ptraceutil
