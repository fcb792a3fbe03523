// Cutting a batch into batches of one trace each (by span or log record trace ID), keeping every
// item's resource and scope. The input is only read; the output batches hold copies.
#pragma once

#include <vector>

#include "core/pdata/plog/logs.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::batchpersignal {

// One batch per trace ID and scope entry, in the order the first span of each was met.
std::vector<ptrace::Traces> SplitTraces(const ptrace::Traces& batch);
// The same for log records; records without a trace ID of one scope entry share one batch.
std::vector<plog::Logs> SplitLogs(const plog::Logs& batch);

}  // namespace kes::batchpersignal
