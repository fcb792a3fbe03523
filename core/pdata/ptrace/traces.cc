/*
 * Implements the trace container's span count, the names of its enum values, and its protobuf and
 * JSON codecs. The marshalers encode the tree behind a Traces; the unmarshalers fill a new tree
 * and return it only if decoding succeeds. The two decoders differ in one step: only the JSON one
 * migrates deprecated scope groups.
 */
#include "core/pdata/ptrace/traces.h"

#include "core/pdata/internal/otlp/migrate.h"

namespace kes::ptrace {

namespace internal = pdata::internal;

std::string_view String(SpanKind k) {
  switch (k) {
    case SpanKindUnspecified: return "Unspecified";
    case SpanKindInternal: return "Internal";
    case SpanKindServer: return "Server";
    case SpanKindClient: return "Client";
    case SpanKindProducer: return "Producer";
    case SpanKindConsumer: return "Consumer";
  }
  // Reached for numbers without a name, such as kind 6.
  return "";
}

std::string_view String(StatusCode c) {
  switch (c) {
    case StatusCodeUnset: return "Unset";
    case StatusCodeOk: return "Ok";
    case StatusCodeError: return "Error";
  }
  return "";
}

Traces NewTraces() { return Traces(internal::NewTree<internal::ExportTraceServiceRequest>()); }

// Spans in deprecated scope groups are left out until a migration has moved them into ScopeSpans.
int64_t Traces::SpanCount() const {
  int64_t n = 0;
  for (const auto& rs : orig()->ResourceSpans) {
    for (const auto& ss : rs->ScopeSpans) n += static_cast<int64_t>(ss->Spans.size());
  }
  return n;
}

Result<std::string> ProtoMarshaler::MarshalTraces(const Traces& td) const {
  return internal::MarshalProtoBytes(*td.orig());
}
int64_t ProtoMarshaler::TracesSize(const Traces& td) const { return static_cast<int64_t>(td.orig()->SizeProto()); }
int64_t ProtoMarshaler::ResourceSpansSize(const ResourceSpans& rs) const {
  return static_cast<int64_t>(rs.orig()->SizeProto());
}
int64_t ProtoMarshaler::ScopeSpansSize(const ScopeSpans& ss) const {
  return static_cast<int64_t>(ss.orig()->SizeProto());
}
int64_t ProtoMarshaler::SpanSize(const Span& span) const { return static_cast<int64_t>(span.orig()->SizeProto()); }

Result<Traces> ProtoUnmarshaler::UnmarshalTraces(std::string_view buf) const {
  Traces td = NewTraces();
  // On failure the partly filled tree is dropped with td, so callers get an error or a complete
  // tree.
  if (Error e = td.orig()->UnmarshalProto(buf)) return e;
  return td;
}

Result<std::string> JSONMarshaler::MarshalTraces(const Traces& td) const {
  return internal::MarshalJSONBytes(*td.orig());
}

Result<Traces> JSONUnmarshaler::UnmarshalTraces(std::string_view buf) const {
  Traces td = NewTraces();
  if (Error e = internal::UnmarshalJSONBytes(buf, DisallowUnknownFields, td.orig())) return e;
  // Must follow the decoding, which fills the deprecated lists; before it there is nothing to
  // move.
  pdata::otlp::MigrateTraces(td.orig()->ResourceSpans);
  return td;
}

}  // namespace kes::ptrace
