/*
 * Splits a batch by walking resource entries, scope entries and items in order, and copying each
 * item into an output batch chosen by its trace ID. The lookup from trace ID to output slice lives
 * for one scope entry, so a trace met under two scopes gives two batches. Traces and logs take the
 * same steps.
 */
#include "collection/pkg/batchpersignal/batchpersignal.h"

#include <map>

namespace kes::batchpersignal {
namespace {

// Copies of one resource entry's and one scope entry's own fields (not their items).
template <class RS, class SS>
void CopyEnvelope(RS src_rs, SS src_ss, RS dst_rs, SS dst_ss) {
  src_rs.Resource().CopyTo(dst_rs.Resource());
  dst_rs.SetSchemaUrl(src_rs.SchemaUrl());
  src_ss.Scope().CopyTo(dst_ss.Scope());
  dst_ss.SetSchemaUrl(src_ss.SchemaUrl());
}

}  // namespace

std::vector<ptrace::Traces> SplitTraces(const ptrace::Traces& batch) {
  std::vector<ptrace::Traces> out;
  const auto rss = batch.ResourceSpans();
  for (int64_t i = 0; i < rss.Len(); ++i) {
    const ptrace::ResourceSpans rs = rss.At(i);
    for (int64_t j = 0; j < rs.ScopeSpans().Len(); ++j) {
      const ptrace::ScopeSpans ss = rs.ScopeSpans().At(j);
      std::map<pcommon::TraceID, ptrace::SpanSlice> by_trace;
      // Batches are made when a span is met, so a scope entry without spans adds nothing to the
      // output. Spans of traces A, B, A give two batches: A with the first and third, B with the
      // second.
      for (int64_t k = 0; k < ss.Spans().Len(); ++k) {
        const ptrace::Span span = ss.Spans().At(k);
        auto it = by_trace.find(span.TraceID());
        if (it == by_trace.end()) {
          ptrace::Traces t = ptrace::NewTraces();
          ptrace::ResourceSpans nrs = t.ResourceSpans().AppendEmpty();
          ptrace::ScopeSpans nss = nrs.ScopeSpans().AppendEmpty();
          CopyEnvelope(rs, ss, nrs, nss);
          // The pushed handle and nss must refer to the same data, because the spans are appended
          // through by_trace after this push.
          out.push_back(t);
          it = by_trace.emplace(span.TraceID(), nss.Spans()).first;
        }
        span.CopyTo(it->second.AppendEmpty());
      }
    }
  }
  return out;
}

std::vector<plog::Logs> SplitLogs(const plog::Logs& batch) {
  std::vector<plog::Logs> out;
  const auto rls = batch.ResourceLogs();
  for (int64_t i = 0; i < rls.Len(); ++i) {
    const plog::ResourceLogs rl = rls.At(i);
    for (int64_t j = 0; j < rl.ScopeLogs().Len(); ++j) {
      const plog::ScopeLogs sl = rl.ScopeLogs().At(j);
      // An unset trace ID is a key like any other here.
      std::map<pcommon::TraceID, plog::LogRecordSlice> by_trace;
      for (int64_t k = 0; k < sl.LogRecords().Len(); ++k) {
        const plog::LogRecord lr = sl.LogRecords().At(k);
        auto it = by_trace.find(lr.TraceID());
        if (it == by_trace.end()) {
          plog::Logs l = plog::NewLogs();
          plog::ResourceLogs nrl = l.ResourceLogs().AppendEmpty();
          plog::ScopeLogs nsl = nrl.ScopeLogs().AppendEmpty();
          CopyEnvelope(rl, sl, nrl, nsl);
          out.push_back(l);
          it = by_trace.emplace(lr.TraceID(), nsl.LogRecords()).first;
        }
        lr.CopyTo(it->second.AppendEmpty());
      }
    }
  }
  return out;
}

}  // namespace kes::batchpersignal
