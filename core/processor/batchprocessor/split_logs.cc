/*
 * Counts and cuts log records by instantiating the shared tree templates with the logs traits, so
 * no logic particular to logs lives here.
 */
#include "core/consumer/signal.h"
#include "core/processor/batchprocessor/split.h"
#include "core/processor/batchprocessor/split_tree.h"

namespace kes::batchprocessor {

namespace {

using LogsTree = consumer::SignalTraits<plog::Logs>;

}  // namespace

int64_t ResourceLRC(const plog::ResourceLogs& rl) { return ResourceItemCount<LogsTree>(rl); }

plog::Logs SplitLogs(int64_t size, const plog::Logs& src) { return SplitTree<LogsTree>(size, src); }

}  // namespace kes::batchprocessor
