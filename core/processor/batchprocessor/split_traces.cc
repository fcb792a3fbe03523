#include "core/consumer/signal.h"
#include "core/processor/batchprocessor/split.h"
#include "core/processor/batchprocessor/split_tree.h"

namespace kes::batchprocessor {

namespace {

struct TracesTree : consumer::SignalTraits<ptrace::Traces> {
  using Resource = ptrace::ResourceSpans;
  using Scope = ptrace::ScopeSpans;
  using Item = ptrace::Span;
  static auto Resources(const Data& d) { return d.ResourceSpans(); }
  static auto Scopes(const Resource& r) { return r.ScopeSpans(); }
  static auto Items(const Scope& s) { return s.Spans(); }
};

}  // namespace

int64_t ResourceSC(const ptrace::ResourceSpans& rs) { return ResourceItemCount<TracesTree>(rs); }

ptrace::Traces SplitTraces(int64_t size, const ptrace::Traces& src) { return SplitTree<TracesTree>(size, src); }

}  // namespace kes::batchprocessor
