#include "core/processor/batchprocessor/split.h"

namespace kes::batchprocessor {

int64_t ResourceLRC(const plog::ResourceLogs& rl) {
  int64_t n = 0;
  for (auto [_, sl] : rl.ScopeLogs().All()) n += sl.LogRecords().Len();
  return n;
}

plog::Logs SplitLogs(int64_t size, const plog::Logs& src) {
  if (src.LogRecordCount() <= size) return src;
  int64_t moved = 0;
  plog::Logs dest = plog::NewLogs();
  const plog::ResourceLogsSlice dest_rls = dest.ResourceLogs();
  src.ResourceLogs().RemoveIf([&](const plog::ResourceLogs& src_rl) {
    if (moved == size) return false;
    const int64_t n = ResourceLRC(src_rl);
    if (moved + n <= size) {
      moved += n;
      src_rl.MoveTo(dest_rls.AppendEmpty());
      return true;
    }
    const plog::ResourceLogs dest_rl = dest_rls.AppendEmpty();
    src_rl.Resource().CopyTo(dest_rl.Resource());
    dest_rl.SetSchemaUrl(src_rl.SchemaUrl());
    const plog::ScopeLogsSlice dest_sls = dest_rl.ScopeLogs();
    src_rl.ScopeLogs().RemoveIf([&](const plog::ScopeLogs& src_sl) {
      if (moved == size) return false;
      const int64_t sn = src_sl.LogRecords().Len();
      if (moved + sn <= size) {
        moved += sn;
        src_sl.MoveTo(dest_sls.AppendEmpty());
        return true;
      }
      const plog::ScopeLogs dest_sl = dest_sls.AppendEmpty();
      src_sl.Scope().CopyTo(dest_sl.Scope());
      dest_sl.SetSchemaUrl(src_sl.SchemaUrl());
      const plog::LogRecordSlice dest_records = dest_sl.LogRecords();
      dest_records.EnsureCapacity(size - moved);
      src_sl.LogRecords().RemoveIf([&](const plog::LogRecord& record) {
        if (moved == size) return false;
        record.MoveTo(dest_records.AppendEmpty());
        ++moved;
        return true;
      });
      return false;
    });
    return src_rl.ScopeLogs().Len() == 0;
  });
  return dest;
}

}  // namespace kes::batchprocessor
