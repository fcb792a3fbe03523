// Per-signal sizers: measure a telemetry container and every level below it, in items (count
// sizers) or in encoded protobuf bytes (bytes sizers), for the merge-and-split algorithm.
//
// DeltaSize(n) is how much a child of size n grows its parent. For the count sizers it is n; for
// the bytes sizers it is n plus the child's field tag (one byte) and its varint length prefix, so
// that a container's size is the sum of its children's deltas plus its own other fields.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "core/base/result.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::exporterhelper::sizer {

// The number of bytes of n written as a protobuf base-128 varint.
inline int64_t Sov(uint64_t n) { return (static_cast<int64_t>(std::bit_width(n | 1)) + 6) / 7; }
// The protobuf delta rule: a child message of encoded size n adds n + sov(n) + 1 to its parent.
inline int64_t ProtoDeltaSize(int64_t n) { return n + Sov(static_cast<uint64_t>(n)) + 1; }

// The sum of f over the elements of a slice of the data model.
template <class Slice, class F>
int64_t SumOver(const Slice& s, F&& f) {
  // An empty slice gives 0, as f is then not called. With f returning a scope's record count,
  // scopes of 1, 3 and 5 records give 9.
  int64_t n = 0;
  for (int64_t i = 0; i < s.Len(); ++i) n += f(s.At(i));
  return n;
}

// Lets a caller measure logs in either unit with the same code. Sizes and deltas must come from
// the same sizer: a record count put through the bytes rule would add prefix bytes to a number of
// items.
class LogsSizer {
 public:
  virtual ~LogsSizer() = default;
  // Takes a size this sizer has already measured, not the child itself. A child of size 128 adds
  // 128 under the count rule and 131 (128 + 2 for the length + 1 for the tag) under the bytes
  // rule.
  virtual int64_t DeltaSize(int64_t n) const = 0;
  virtual int64_t LogRecordSize(const plog::LogRecord& lr) const = 0;
  virtual int64_t LogsSize(const plog::Logs& ld) const = 0;
  virtual int64_t ResourceLogsSize(const plog::ResourceLogs& rl) const = 0;
  virtual int64_t ScopeLogsSize(const plog::ScopeLogs& sl) const = 0;
};

// Each level's size covers all that lies below it, so a caller can compare a whole resource or
// scope with a limit first and go down to single spans only when it does not fit.
class TracesSizer {
 public:
  virtual ~TracesSizer() = default;
  virtual int64_t DeltaSize(int64_t n) const = 0;
  virtual int64_t ResourceSpansSize(const ptrace::ResourceSpans& rs) const = 0;
  virtual int64_t ScopeSpansSize(const ptrace::ScopeSpans& ss) const = 0;
  virtual int64_t SpanSize(const ptrace::Span& span) const = 0;
  virtual int64_t TracesSize(const ptrace::Traces& td) const = 0;
};

// Metrics nest one level deeper than logs and traces, because a metric can itself be divided into
// data points. The point types are separate classes, hence one method for each; gauges and sums
// share the number data point.
class MetricsSizer {
 public:
  virtual ~MetricsSizer() = default;
  virtual int64_t DeltaSize(int64_t n) const = 0;
  virtual int64_t ExponentialHistogramDataPointSize(const pmetric::ExponentialHistogramDataPoint& dp) const = 0;
  virtual int64_t HistogramDataPointSize(const pmetric::HistogramDataPoint& dp) const = 0;
  virtual int64_t MetricSize(const pmetric::Metric& m) const = 0;
  virtual int64_t MetricsSize(const pmetric::Metrics& md) const = 0;
  virtual int64_t NumberDataPointSize(const pmetric::NumberDataPoint& dp) const = 0;
  virtual int64_t ResourceMetricsSize(const pmetric::ResourceMetrics& rm) const = 0;
  virtual int64_t ScopeMetricsSize(const pmetric::ScopeMetrics& sm) const = 0;
  virtual int64_t SummaryDataPointSize(const pmetric::SummaryDataPoint& dp) const = 0;
};

// ProfilesRequest::MergeSplit picks an implementation from the sizer type at run time, then uses
// it through this interface for the total size as well as for extracting and pruning.
class ProfilesSizer {
 public:
  virtual ~ProfilesSizer() = default;
  virtual int64_t DeltaSize(int64_t n) const = 0;
  virtual int64_t ProfileSize(const pprofile::Profile& p) const = 0;
  virtual int64_t ProfilesSize(const pprofile::Profiles& pd) const = 0;
  virtual int64_t ResourceProfilesSize(const pprofile::ResourceProfiles& rp) const = 0;
  virtual int64_t ScopeProfilesSize(const pprofile::ScopeProfiles& sp) const = 0;
};

// With a delta equal to the child's size, a parent's count is the plain sum of its children's
// counts.
class LogsCountSizer final : public LogsSizer {
 public:
  int64_t DeltaSize(int64_t n) const override { return n; }
  // The record is the unit here, so its content is ignored: an empty record counts as much as a
  // large one.
  int64_t LogRecordSize(const plog::LogRecord&) const override { return 1; }
  int64_t LogsSize(const plog::Logs& ld) const override { return ld.LogRecordCount(); }
  int64_t ResourceLogsSize(const plog::ResourceLogs& rl) const override;
  int64_t ScopeLogsSize(const plog::ScopeLogs& sl) const override { return sl.LogRecords().Len(); }
};

// Sizes and encoding come from the same marshaler, so LogsSize gives the length of what
// MarshalLogs writes without building the string.
class LogsBytesSizer final : public LogsSizer {
 public:
  // The delta does not grow evenly with n, because the length prefix grows too: a child going from
  // 127 to 128 bytes takes its parent's growth from 129 to 131. After a child changes size, take
  // its delta again instead of adjusting the old one.
  int64_t DeltaSize(int64_t n) const override { return ProtoDeltaSize(n); }
  int64_t LogRecordSize(const plog::LogRecord& lr) const override { return m_.LogRecordSize(lr); }
  int64_t LogsSize(const plog::Logs& ld) const override { return m_.LogsSize(ld); }
  int64_t ResourceLogsSize(const plog::ResourceLogs& rl) const override { return m_.ResourceLogsSize(rl); }
  int64_t ScopeLogsSize(const plog::ScopeLogs& sl) const override { return m_.ScopeLogsSize(sl); }
  // Not in LogsSizer, since a count sizer has no encoding to offer; callers need the concrete type
  // to reach it.
  Result<std::string> MarshalLogs(const plog::Logs& ld) const { return m_.MarshalLogs(ld); }

 private:
  plog::ProtoMarshaler m_;
};

// Counts spans only: events, links and attributes inside a span do not change the result.
class TracesCountSizer final : public TracesSizer {
 public:
  int64_t DeltaSize(int64_t n) const override { return n; }
  int64_t ResourceSpansSize(const ptrace::ResourceSpans& rs) const override;
  int64_t ScopeSpansSize(const ptrace::ScopeSpans& ss) const override { return ss.Spans().Len(); }
  int64_t SpanSize(const ptrace::Span&) const override { return 1; }
  int64_t TracesSize(const ptrace::Traces& td) const override { return td.SpanCount(); }
};

// Bytes follow the content, so two scopes with the same number of spans can differ in size, for
// instance through longer span names.
class TracesBytesSizer final : public TracesSizer {
 public:
  int64_t DeltaSize(int64_t n) const override { return ProtoDeltaSize(n); }
  int64_t ResourceSpansSize(const ptrace::ResourceSpans& rs) const override { return m_.ResourceSpansSize(rs); }
  int64_t ScopeSpansSize(const ptrace::ScopeSpans& ss) const override { return m_.ScopeSpansSize(ss); }
  int64_t SpanSize(const ptrace::Span& span) const override { return m_.SpanSize(span); }
  int64_t TracesSize(const ptrace::Traces& td) const override { return m_.TracesSize(td); }
  Result<std::string> MarshalTraces(const ptrace::Traces& td) const { return m_.MarshalTraces(td); }

 private:
  ptrace::ProtoMarshaler m_;
};

// The number of data points of a metric's data; 0 for a metric without data.
int64_t DataPointsLen(const pmetric::Metric& m);

// The unit is the data point, not the metric. A metric can therefore weigh more than 1, or nothing
// at all, and a limit in items may fall in the middle of a metric.
class MetricsCountSizer final : public MetricsSizer {
 public:
  int64_t DeltaSize(int64_t n) const override { return n; }
  int64_t ExponentialHistogramDataPointSize(const pmetric::ExponentialHistogramDataPoint&) const override { return 1; }
  int64_t HistogramDataPointSize(const pmetric::HistogramDataPoint&) const override { return 1; }
  // A result of 0 does not mean the metric is absent: one with a name but no data is still an
  // element of its scope.
  int64_t MetricSize(const pmetric::Metric& m) const override { return DataPointsLen(m); }
  int64_t MetricsSize(const pmetric::Metrics& md) const override { return md.DataPointCount(); }
  int64_t NumberDataPointSize(const pmetric::NumberDataPoint&) const override { return 1; }
  int64_t ResourceMetricsSize(const pmetric::ResourceMetrics& rm) const override;
  int64_t ScopeMetricsSize(const pmetric::ScopeMetrics& sm) const override;
  int64_t SummaryDataPointSize(const pmetric::SummaryDataPoint&) const override { return 1; }
};

// Unlike in the count sizer, a metric without data is not free here: even a child that encodes to
// 0 bytes costs its parent 2, one for the tag and one for the zero length.
class MetricsBytesSizer final : public MetricsSizer {
 public:
  int64_t DeltaSize(int64_t n) const override { return ProtoDeltaSize(n); }
  int64_t ExponentialHistogramDataPointSize(const pmetric::ExponentialHistogramDataPoint& dp) const override {
    return m_.ExponentialHistogramDataPointSize(dp);
  }
  int64_t HistogramDataPointSize(const pmetric::HistogramDataPoint& dp) const override {
    return m_.HistogramDataPointSize(dp);
  }
  int64_t MetricSize(const pmetric::Metric& m) const override { return m_.MetricSize(m); }
  int64_t MetricsSize(const pmetric::Metrics& md) const override { return m_.MetricsSize(md); }
  int64_t NumberDataPointSize(const pmetric::NumberDataPoint& dp) const override { return m_.NumberDataPointSize(dp); }
  int64_t ResourceMetricsSize(const pmetric::ResourceMetrics& rm) const override { return m_.ResourceMetricsSize(rm); }
  int64_t ScopeMetricsSize(const pmetric::ScopeMetrics& sm) const override { return m_.ScopeMetricsSize(sm); }
  int64_t SummaryDataPointSize(const pmetric::SummaryDataPoint& dp) const override {
    return m_.SummaryDataPointSize(dp);
  }
  Result<std::string> MarshalMetrics(const pmetric::Metrics& md) const { return m_.MarshalMetrics(md); }

 private:
  pmetric::ProtoMarshaler m_;
};

// The whole container counts its samples; the levels below count profiles.
class ProfilesCountSizer final : public ProfilesSizer {
 public:
  int64_t DeltaSize(int64_t n) const override { return n; }
  int64_t ProfileSize(const pprofile::Profile&) const override { return 1; }
  // The unit differs from the methods below: two profiles of five samples each give 10 here but 2
  // at the resource and scope levels, so the lower sizes do not add up to this one.
  int64_t ProfilesSize(const pprofile::Profiles& pd) const override { return pd.SampleCount(); }
  int64_t ResourceProfilesSize(const pprofile::ResourceProfiles& rp) const override;
  int64_t ScopeProfilesSize(const pprofile::ScopeProfiles& sp) const override { return sp.Profiles().Len(); }
};

// Unlike the count sizer, this one keeps a single unit at every level, the encoded byte.
class ProfilesBytesSizer final : public ProfilesSizer {
 public:
  int64_t DeltaSize(int64_t n) const override { return ProtoDeltaSize(n); }
  int64_t ProfileSize(const pprofile::Profile& p) const override { return m_.ProfileSize(p); }
  int64_t ProfilesSize(const pprofile::Profiles& pd) const override { return m_.ProfilesSize(pd); }
  int64_t ResourceProfilesSize(const pprofile::ResourceProfiles& rp) const override {
    return m_.ResourceProfilesSize(rp);
  }
  int64_t ScopeProfilesSize(const pprofile::ScopeProfiles& sp) const override { return m_.ScopeProfilesSize(sp); }
  Result<std::string> MarshalProfiles(const pprofile::Profiles& pd) const { return m_.MarshalProfiles(pd); }

 private:
  pprofile::ProtoMarshaler m_;
};

}  // namespace kes::exporterhelper::sizer
