// The span store behind the trace summary page ("/debug/tracez"): a span processor that the
// extension registers on the collector's tracer provider. For every span name it counts ended spans
// per latency bucket and errors, and keeps the few most recent spans of each bucket and of the
// errors as samples. Memory is bounded: at most kMaxSpanNames names (spans of further names are
// only counted as dropped), kSamplesPerBucket samples per bucket, attribute values cut to
// kMaxSampleValueBytes. OnEnd is safe for concurrent calls from any number of threads, and so is
// writing the page.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/config/confighttp/header.h"
#include "core/internal/telemetrysdk/sdktrace/sdktrace.h"

namespace kes::zpagesextension {

// Latency buckets: [0, 10µs), [10µs, 100µs), ... [10s, 100s), [100s, ∞).
inline constexpr size_t kLatencyBuckets = 9;
inline constexpr size_t kMaxSpanNames = 1024;
inline constexpr size_t kSamplesPerBucket = 4;
inline constexpr size_t kMaxSampleValueBytes = 256;

// The bucket of a span that took duration_ns.
size_t LatencyBucket(uint64_t duration_ns);
// The bucket's label (">10µs").
const char* LatencyBucketLabel(size_t bucket);

// One span kept as a sample.
struct SpanSample {
  std::string trace_id;  // hex
  std::string span_id;   // hex
  std::string parent_span_id;  // hex, empty for a root span
  uint64_t start_time = 0;
  uint64_t end_time = 0;
  bool error = false;
  std::string status_description;
  std::vector<std::pair<std::string, std::string>> attributes;
};

// The counts of one span name.
struct SpanNameSummary {
  std::string name;
  std::array<uint64_t, kLatencyBuckets> latency{};
  uint64_t errors = 0;
};

class SpanProcessor final : public sdktrace::SpanProcessor {
 public:
  void OnEnd(const sdktrace::SpanData& span) override;
  Error ForceFlush(const Context&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }

  // Every span name seen, in name order.
  std::vector<SpanNameSummary> Summary() const;
  // The samples of a name: of a latency bucket, or of the errors when bucket is kLatencyBuckets.
  // Most recent last.
  std::vector<SpanSample> Samples(const std::string& name, size_t bucket) const;
  // Spans not kept because kMaxSpanNames names were already known.
  uint64_t DroppedNames() const;

  // Writes the HTML page. The query may select samples: zspanname (the name), ztype ("1" latency,
  // "2" errors) and zlatencybucket (0 to 8).
  void WriteHTMLTracezPage(std::ostream& out, const confighttp::Query& query) const;

 private:
  struct PerName {
    SpanNameSummary counts;
    std::array<std::deque<SpanSample>, kLatencyBuckets + 1> samples;
  };

  mutable std::mutex mu_;
  std::map<std::string, PerName, std::less<>> names_;
  uint64_t dropped_names_ = 0;
};

}  // namespace kes::zpagesextension
