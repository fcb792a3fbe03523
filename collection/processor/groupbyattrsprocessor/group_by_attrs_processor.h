// The behaviour of the group-by-attributes processor: every record (span, log record, metric data
// point) that carries grouping keys loses them and lands under a resource made of its input
// resource's attributes plus the lifted ones; records of equal resources share one resource entry,
// and within it one scope entry per scope name and version. Each call builds a new container.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "collection/processor/groupbyattrsprocessor/internal/metadata/metadata.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/log/logger.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/ptrace/traces.h"
#include "core/processor/processor.h"

namespace kes::groupbyattrsprocessor {

// Read-only after creation; any number of pipeline threads may call the process functions.
class GroupByAttrsProcessor {
 public:
  // Drops empty keys silently and repeated ones with the warning "A grouping key is already
  // present" (field key); fails with the telemetry builder's error.
  static Result<std::shared_ptr<const GroupByAttrsProcessor>> New(const processor::Settings& settings,
                                                                  const std::vector<std::string>& keys);

  // Never fail: each returns a new container built from the input.
  Result<ptrace::Traces> ProcessTraces(const Context& ctx, const ptrace::Traces& td) const;
  Result<plog::Logs> ProcessLogs(const Context& ctx, const plog::Logs& ld) const;
  Result<pmetric::Metrics> ProcessMetrics(const Context& ctx, const pmetric::Metrics& md) const;

  const std::vector<std::string>& GroupByKeys() const { return group_by_keys_; }

 private:
  GroupByAttrsProcessor() = default;

  // What one call counted, added to the instruments once at its end.
  struct Counts {
    int64_t grouped = 0;
    int64_t non_grouped = 0;
    int64_t groups = 0;
  };

  // Copies the grouping keys found in attrs, in key order, into a new map and, when any was found
  // (found), removes them from attrs.
  pcommon::OwnedMap ExtractGroupingAttributes(pcommon::Map attrs, bool& found) const;

  // Spans or log records, each copied under its output resource and scope.
  template <class Data>
  Data GroupRecords(const Data& in, Counts& counts) const;

  log::Logger logger_;
  std::vector<std::string> group_by_keys_;
  std::shared_ptr<metadata::TelemetryBuilder> telemetry_;
};

}  // namespace kes::groupbyattrsprocessor
