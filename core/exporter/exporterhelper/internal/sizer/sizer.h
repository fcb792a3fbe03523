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
#include "core/pdata/ptrace/traces.h"

namespace kes::exporterhelper::sizer {

// The number of bytes of n written as a protobuf base-128 varint.
inline int64_t Sov(uint64_t n) { return (static_cast<int64_t>(std::bit_width(n | 1)) + 6) / 7; }
// The protobuf delta rule: a child message of encoded size n adds n + sov(n) + 1 to its parent.
inline int64_t ProtoDeltaSize(int64_t n) { return n + Sov(static_cast<uint64_t>(n)) + 1; }

class LogsSizer {
 public:
  virtual ~LogsSizer() = default;
  virtual int64_t DeltaSize(int64_t n) const = 0;
  virtual int64_t LogRecordSize(const plog::LogRecord& lr) const = 0;
  virtual int64_t LogsSize(const plog::Logs& ld) const = 0;
  virtual int64_t ResourceLogsSize(const plog::ResourceLogs& rl) const = 0;
  virtual int64_t ScopeLogsSize(const plog::ScopeLogs& sl) const = 0;
};

class TracesSizer {
 public:
  virtual ~TracesSizer() = default;
  virtual int64_t DeltaSize(int64_t n) const = 0;
  virtual int64_t ResourceSpansSize(const ptrace::ResourceSpans& rs) const = 0;
  virtual int64_t ScopeSpansSize(const ptrace::ScopeSpans& ss) const = 0;
  virtual int64_t SpanSize(const ptrace::Span& span) const = 0;
  virtual int64_t TracesSize(const ptrace::Traces& td) const = 0;
};

class LogsCountSizer final : public LogsSizer {
 public:
  int64_t DeltaSize(int64_t n) const override { return n; }
  int64_t LogRecordSize(const plog::LogRecord&) const override { return 1; }
  int64_t LogsSize(const plog::Logs& ld) const override { return ld.LogRecordCount(); }
  int64_t ResourceLogsSize(const plog::ResourceLogs& rl) const override;
  int64_t ScopeLogsSize(const plog::ScopeLogs& sl) const override { return sl.LogRecords().Len(); }
};

class LogsBytesSizer final : public LogsSizer {
 public:
  int64_t DeltaSize(int64_t n) const override { return ProtoDeltaSize(n); }
  int64_t LogRecordSize(const plog::LogRecord& lr) const override { return m_.LogRecordSize(lr); }
  int64_t LogsSize(const plog::Logs& ld) const override { return m_.LogsSize(ld); }
  int64_t ResourceLogsSize(const plog::ResourceLogs& rl) const override { return m_.ResourceLogsSize(rl); }
  int64_t ScopeLogsSize(const plog::ScopeLogs& sl) const override { return m_.ScopeLogsSize(sl); }
  Result<std::string> MarshalLogs(const plog::Logs& ld) const { return m_.MarshalLogs(ld); }

 private:
  plog::ProtoMarshaler m_;
};

class TracesCountSizer final : public TracesSizer {
 public:
  int64_t DeltaSize(int64_t n) const override { return n; }
  int64_t ResourceSpansSize(const ptrace::ResourceSpans& rs) const override;
  int64_t ScopeSpansSize(const ptrace::ScopeSpans& ss) const override { return ss.Spans().Len(); }
  int64_t SpanSize(const ptrace::Span&) const override { return 1; }
  int64_t TracesSize(const ptrace::Traces& td) const override { return td.SpanCount(); }
};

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

}  // namespace kes::exporterhelper::sizer
