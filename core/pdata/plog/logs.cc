/*
 * Names severity numbers, counts log records and takes a whole tree to and from protobuf and JSON.
 * Both decoders fill a fresh tree from NewLogs and hand it out only if decoding succeeded. The
 * JSON decoder then passes the resource entries to MigrateLogs, while the protobuf decoder returns
 * the tree as it was read.
 */
#include "core/pdata/plog/logs.h"

#include <array>

#include "core/pdata/internal/otlp/migrate.h"

namespace kes::plog {

namespace internal = pdata::internal;

std::string_view String(SeverityNumber n) {
  // Indexed by the enum's value, so the order must follow SeverityNumber: 0 gives "Unspecified",
  // 13 gives "Warn" and 24 gives "Fatal4".
  static constexpr std::array<std::string_view, 25> kNames = {
      "Unspecified", "Trace", "Trace2", "Trace3", "Trace4", "Debug", "Debug2", "Debug3", "Debug4",
      "Info",        "Info2", "Info3",  "Info4",  "Warn",   "Warn2", "Warn3",  "Warn4",  "Error",
      "Error2",      "Error3", "Error4", "Fatal", "Fatal2", "Fatal3", "Fatal4"};
  auto i = static_cast<int32_t>(n);
  // Any int32_t can arrive in the enum, so both ends are checked before the cast to size_t, which
  // would turn -1 into a huge index.
  if (i < 0 || i >= static_cast<int32_t>(kNames.size())) return "";
  return kNames[static_cast<size_t>(i)];
}

Logs NewLogs() { return Logs(internal::NewTree<internal::ExportLogsServiceRequest>()); }

int64_t Logs::LogRecordCount() const {
  int64_t n = 0;
  for (const auto& rl : orig()->ResourceLogs) {
    for (const auto& sl : rl->ScopeLogs) n += static_cast<int64_t>(sl->LogRecords.size());
  }
  return n;
}

Result<std::string> ProtoMarshaler::MarshalLogs(const Logs& ld) const { return internal::MarshalProtoBytes(*ld.orig()); }
int64_t ProtoMarshaler::LogsSize(const Logs& ld) const { return static_cast<int64_t>(ld.orig()->SizeProto()); }
int64_t ProtoMarshaler::ResourceLogsSize(const ResourceLogs& rl) const {
  return static_cast<int64_t>(rl.orig()->SizeProto());
}
int64_t ProtoMarshaler::ScopeLogsSize(const ScopeLogs& sl) const {
  return static_cast<int64_t>(sl.orig()->SizeProto());
}
int64_t ProtoMarshaler::LogRecordSize(const LogRecord& lr) const {
  return static_cast<int64_t>(lr.orig()->SizeProto());
}

Result<Logs> ProtoUnmarshaler::UnmarshalLogs(std::string_view buf) const {
  Logs ld = NewLogs();
  if (Error e = ld.orig()->UnmarshalProto(buf)) return e;
  return ld;
}

Result<std::string> JSONMarshaler::MarshalLogs(const Logs& ld) const { return internal::MarshalJSONBytes(*ld.orig()); }

Result<Logs> JSONUnmarshaler::UnmarshalLogs(std::string_view buf) const {
  Logs ld = NewLogs();
  if (Error e = internal::UnmarshalJSONBytes(buf, DisallowUnknownFields, ld.orig())) return e;
  pdata::otlp::MigrateLogs(ld.orig()->ResourceLogs);
  return ld;
}

}  // namespace kes::plog
