/*
 * Applies the shared three-level split to traces: TracesTree tells the templates of split_tree.h
 * how to walk a span tree, with spans as the items counted.
 */
#include "core/consumer/signal.h"
#include "core/processor/batchprocessor/split.h"
#include "core/processor/batchprocessor/split_tree.h"

namespace kes::batchprocessor {

namespace {

using TracesTree = consumer::SignalTraits<ptrace::Traces>;

}  // namespace

int64_t ResourceSC(const ptrace::ResourceSpans& rs) { return ResourceItemCount<TracesTree>(rs); }

ptrace::Traces SplitTraces(int64_t size, const ptrace::Traces& src) { return SplitTree<TracesTree>(size, src); }

}  // namespace kes::batchprocessor
