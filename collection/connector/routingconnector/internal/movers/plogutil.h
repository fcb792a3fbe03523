// The data movers of logs (movers.h): whole resource containers, or single log records with their
// resource and scope rebuilt around them.
#pragma once

#include <utility>

#include "collection/connector/routingconnector/internal/movers/movers.h"

namespace kes::routingconnector::movers::plogutil {

// pred(const plog::ResourceLogs&) -> bool
template <class Pred>
void MoveResourcesIf(const plog::Logs& from, const plog::Logs& to, Pred&& pred) {
  internal::ResourcesIf<true>(from, to, std::forward<Pred>(pred));
}
template <class Pred>
void CopyResourcesIf(const plog::Logs& from, const plog::Logs& to, Pred&& pred) {
  internal::ResourcesIf<false>(from, to, std::forward<Pred>(pred));
}

// pred(const plog::ResourceLogs&, const plog::ScopeLogs&, const plog::LogRecord&) -> bool
template <class Pred>
void MoveRecordsWithContextIf(const plog::Logs& from, const plog::Logs& to, Pred&& pred) {
  internal::ItemsWithContextIf<true>(from, to, std::forward<Pred>(pred));
}
template <class Pred>
void CopyRecordsWithContextIf(const plog::Logs& from, const plog::Logs& to, Pred&& pred) {
  internal::ItemsWithContextIf<false>(from, to, std::forward<Pred>(pred));
}

}  // namespace kes::routingconnector::movers::plogutil
