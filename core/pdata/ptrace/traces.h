// Traces: the container of spans that a traces pipeline carries, and its codecs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/pdata/internal/root.h"
#include "core/pdata/ptrace/enums.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace kes::ptrace {

class Traces : public pdata::internal::Root<pdata::internal::ExportTraceServiceRequest> {
 public:
  using Root::Root;

  ResourceSpansSlice ResourceSpans() const { return ResourceSpansSlice(&orig()->ResourceSpans, state()); }
  // Moves the whole tree into dest, leaving this one empty.
  void MoveTo(const Traces& dest) const { MoveRootTo(dest); }
  // Replaces dest's tree with a deep copy of this one.
  void CopyTo(const Traces& dest) const { CopyRootTo(dest); }
  // Number of spans, counted afresh on every call.
  int64_t SpanCount() const;
};

// A new, empty, writable tree.
Traces NewTraces();

class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual Result<std::string> MarshalTraces(const Traces& td) const = 0;
};

class Unmarshaler {
 public:
  virtual ~Unmarshaler() = default;
  virtual Result<Traces> UnmarshalTraces(std::string_view buf) const = 0;
};

class Sizer {
 public:
  virtual ~Sizer() = default;
  virtual int64_t TracesSize(const Traces& td) const = 0;
};

class ProtoMarshaler final : public Marshaler, public Sizer {
 public:
  Result<std::string> MarshalTraces(const Traces& td) const override;
  int64_t TracesSize(const Traces& td) const override;
  int64_t ResourceSpansSize(const ResourceSpans& rs) const;
  int64_t ScopeSpansSize(const ScopeSpans& ss) const;
  int64_t SpanSize(const Span& span) const;
};

class ProtoUnmarshaler final : public Unmarshaler {
 public:
  // Scope groups of the deprecated field 1000 stay where they are (not visible to wrappers).
  Result<Traces> UnmarshalTraces(std::string_view buf) const override;
};

class JSONMarshaler final : public Marshaler {
 public:
  Result<std::string> MarshalTraces(const Traces& td) const override;
};

class JSONUnmarshaler final : public Unmarshaler {
 public:
  bool DisallowUnknownFields = false;
  // Migrates the deprecated field-1000 scope groups into place.
  Result<Traces> UnmarshalTraces(std::string_view buf) const override;
};

}  // namespace kes::ptrace
