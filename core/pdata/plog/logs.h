// Logs: the container of log records that a logs pipeline carries, and its codecs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/pdata/internal/root.h"
#include "core/pdata/plog/enums.h"
#include "core/pdata/plog/generated_wrappers.h"

namespace kes::plog {

class Logs : public pdata::internal::Root<pdata::internal::ExportLogsServiceRequest> {
 public:
  using Root::Root;

  ResourceLogsSlice ResourceLogs() const { return ResourceLogsSlice(&orig()->ResourceLogs, state()); }
  // Moves the whole tree into dest, leaving this one empty.
  void MoveTo(const Logs& dest) const { MoveRootTo(dest); }
  // Replaces dest's tree with a deep copy of this one.
  void CopyTo(const Logs& dest) const { CopyRootTo(dest); }
  // Number of log records, counted afresh on every call.
  int64_t LogRecordCount() const;
};

// A new, empty, writable tree.
Logs NewLogs();

class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual Result<std::string> MarshalLogs(const Logs& td) const = 0;
};

class Unmarshaler {
 public:
  virtual ~Unmarshaler() = default;
  virtual Result<Logs> UnmarshalLogs(std::string_view buf) const = 0;
};

class Sizer {
 public:
  virtual ~Sizer() = default;
  virtual int64_t LogsSize(const Logs& td) const = 0;
};

class ProtoMarshaler final : public Marshaler, public Sizer {
 public:
  Result<std::string> MarshalLogs(const Logs& td) const override;
  int64_t LogsSize(const Logs& td) const override;
  int64_t ResourceLogsSize(const ResourceLogs& rs) const;
  int64_t ScopeLogsSize(const ScopeLogs& ss) const;
  int64_t LogRecordSize(const LogRecord& lr) const;
};

class ProtoUnmarshaler final : public Unmarshaler {
 public:
  // Scope groups of the deprecated field 1000 stay where they are (not visible to wrappers).
  Result<Logs> UnmarshalLogs(std::string_view buf) const override;
};

class JSONMarshaler final : public Marshaler {
 public:
  Result<std::string> MarshalLogs(const Logs& td) const override;
};

class JSONUnmarshaler final : public Unmarshaler {
 public:
  bool DisallowUnknownFields = false;
  // Migrates the deprecated field-1000 scope groups into place.
  Result<Logs> UnmarshalLogs(std::string_view buf) const override;
};

}  // namespace kes::plog
