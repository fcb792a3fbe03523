// The conversion of log entries into the collector's log records, grouped by resource and scope.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "collection/pkg/tramlet/entry/entry.h"
#include "core/pdata/plog/logs.h"

namespace kes::tramlet::adapter {

// One container for the entries, in one pass: resource-logs in the order their resources first
// occur (resources compared by content, the hash only picks the candidates), scope-logs in the
// order their scope names first occur within a resource, records in entry order. The entries are
// only read.
plog::Logs ConvertEntries(const std::vector<entry::Entry*>& entries);

// XXH64 over the keys in ascending order, each followed by 0xFE, the value's bytes and 0xFE. An
// absent or empty map hashes as empty input.
uint64_t HashResource(const entry::Map* resource);

// Fills a record from an entry.
void ConvertEntryTo(const entry::Entry& e, plog::LogRecord record);
// Writes a generic value into an attribute value.
void ConvertValueTo(const entry::Value& v, pcommon::Value dst);

namespace internal {
// ConvertEntries with another resource hash (tests force collisions with it).
plog::Logs ConvertEntriesWithHash(const std::vector<entry::Entry*>& entries,
                                  const std::function<uint64_t(const entry::Map*)>& hash);
}  // namespace internal

}  // namespace kes::tramlet::adapter
