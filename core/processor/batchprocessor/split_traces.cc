#include "core/processor/batchprocessor/split.h"

namespace kes::batchprocessor {

int64_t ResourceSC(const ptrace::ResourceSpans& rs) {
  int64_t n = 0;
  for (auto [_, ss] : rs.ScopeSpans().All()) n += ss.Spans().Len();
  return n;
}

ptrace::Traces SplitTraces(int64_t size, const ptrace::Traces& src) {
  if (src.SpanCount() <= size) return src;
  int64_t moved = 0;
  ptrace::Traces dest = ptrace::NewTraces();
  const ptrace::ResourceSpansSlice dest_rss = dest.ResourceSpans();
  src.ResourceSpans().RemoveIf([&](const ptrace::ResourceSpans& src_rs) {
    if (moved == size) return false;
    const int64_t n = ResourceSC(src_rs);
    if (moved + n <= size) {
      moved += n;
      src_rs.MoveTo(dest_rss.AppendEmpty());
      return true;
    }
    const ptrace::ResourceSpans dest_rs = dest_rss.AppendEmpty();
    src_rs.Resource().CopyTo(dest_rs.Resource());
    dest_rs.SetSchemaUrl(src_rs.SchemaUrl());
    const ptrace::ScopeSpansSlice dest_sss = dest_rs.ScopeSpans();
    src_rs.ScopeSpans().RemoveIf([&](const ptrace::ScopeSpans& src_ss) {
      if (moved == size) return false;
      const int64_t sn = src_ss.Spans().Len();
      if (moved + sn <= size) {
        moved += sn;
        src_ss.MoveTo(dest_sss.AppendEmpty());
        return true;
      }
      const ptrace::ScopeSpans dest_ss = dest_sss.AppendEmpty();
      src_ss.Scope().CopyTo(dest_ss.Scope());
      dest_ss.SetSchemaUrl(src_ss.SchemaUrl());
      const ptrace::SpanSlice dest_spans = dest_ss.Spans();
      dest_spans.EnsureCapacity(size - moved);
      src_ss.Spans().RemoveIf([&](const ptrace::Span& span) {
        if (moved == size) return false;
        span.MoveTo(dest_spans.AppendEmpty());
        ++moved;
        return true;
      });
      return false;
    });
    return src_rs.ScopeSpans().Len() == 0;
  });
  return dest;
}

}  // namespace kes::batchprocessor
