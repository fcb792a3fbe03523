// The data movers of logs (movers.h): whole resource containers, or single log records with their
// resource and scope rebuilt around them.
#pragma once

#include "collection/connector/routingconnector/internal/movers/movers.h"

namespace kes::routingconnector::movers::plogutil {

// (from, to, pred(const plog::ResourceLogs&) -> bool)
inline constexpr internal::ResourcesIfFn<true> MoveResourcesIf{};
inline constexpr internal::ResourcesIfFn<false> CopyResourcesIf{};
// (from, to, pred(const plog::ResourceLogs&, const plog::ScopeLogs&, const plog::LogRecord&) -> bool)
inline constexpr internal::ItemsWithContextIfFn<true> MoveRecordsWithContextIf{};
inline constexpr internal::ItemsWithContextIfFn<false> CopyRecordsWithContextIf{};

}  // namespace kes::routingconnector::movers::plogutil
