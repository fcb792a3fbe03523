#include "core/exporter/exporterhelper/internal/sizer/sizer.h"

namespace kes::exporterhelper::sizer {

int64_t LogsCountSizer::ResourceLogsSize(const plog::ResourceLogs& rl) const {
  int64_t n = 0;
  auto scopes = rl.ScopeLogs();
  for (int64_t i = 0; i < scopes.Len(); ++i) n += scopes.At(i).LogRecords().Len();
  return n;
}

int64_t TracesCountSizer::ResourceSpansSize(const ptrace::ResourceSpans& rs) const {
  int64_t n = 0;
  auto scopes = rs.ScopeSpans();
  for (int64_t i = 0; i < scopes.Len(); ++i) n += scopes.At(i).Spans().Len();
  return n;
}

}  // namespace kes::exporterhelper::sizer
