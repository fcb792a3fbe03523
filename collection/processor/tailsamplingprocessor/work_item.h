// The unit that callers of ConsumeTraces hand to the processor's thread: the spans of one trace
// from one resource spans of the input, copied.
#pragma once

#include <cstdint>
#include <vector>

#include "core/pdata/pcommon/ids.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::tailsamplingprocessor {

struct WorkItem {
  pcommon::TraceID id;
  // Whether one of the spans has no parent.
  bool has_root = false;
  // One resource spans: a copy of the resource, one scope spans per input scope spans holding
  // spans of the trace (in order of first appearance), copies of the spans in input order.
  ptrace::Traces rss;
  int64_t span_count = 0;
  // The OTLP protobuf size of the resource spans.
  uint64_t size_bytes = 0;
};
using WorkList = std::vector<WorkItem>;

// The work items of one resource spans, one per trace identifier found; the input is only read.
WorkList GroupByTrace(const ptrace::ResourceSpans& rs);

}  // namespace kes::tailsamplingprocessor
