// The data movers of traces (movers.h): whole resource containers, or single spans with their
// resource and scope rebuilt around them.
#pragma once

#include "collection/connector/routingconnector/internal/movers/movers.h"

namespace kes::routingconnector::movers::ptraceutil {

// (from, to, pred(const ptrace::ResourceSpans&) -> bool)
inline constexpr internal::ResourcesIfFn<true> MoveResourcesIf{};
inline constexpr internal::ResourcesIfFn<false> CopyResourcesIf{};
// (from, to, pred(const ptrace::ResourceSpans&, const ptrace::ScopeSpans&, const ptrace::Span&) -> bool)
inline constexpr internal::ItemsWithContextIfFn<true> MoveSpansWithContextIf{};
inline constexpr internal::ItemsWithContextIfFn<false> CopySpansWithContextIf{};

}  // namespace kes::routingconnector::movers::ptraceutil
