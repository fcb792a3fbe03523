#include "core/consumer/signal.h"
#include "core/processor/batchprocessor/split.h"
#include "core/processor/batchprocessor/split_tree.h"

namespace kes::batchprocessor {

namespace {

struct LogsTree : consumer::SignalTraits<plog::Logs> {
  using Resource = plog::ResourceLogs;
  using Scope = plog::ScopeLogs;
  using Item = plog::LogRecord;
  static auto Resources(const Data& d) { return d.ResourceLogs(); }
  static auto Scopes(const Resource& r) { return r.ScopeLogs(); }
  static auto Items(const Scope& s) { return s.LogRecords(); }
};

}  // namespace

int64_t ResourceLRC(const plog::ResourceLogs& rl) { return ResourceItemCount<LogsTree>(rl); }

plog::Logs SplitLogs(int64_t size, const plog::Logs& src) { return SplitTree<LogsTree>(size, src); }

}  // namespace kes::batchprocessor
