/*
 * Supplies the trace-specific operations behind a queued request: measuring it, finding what is
 * left to retry after an error, and encoding or decoding it. The work is handed to sizer, error
 * and protobuf helpers.
 */
#include "core/consumer/consumererror/consumererror.h"
#include "core/exporter/exporterhelper/internal/queuebatch/signal_request.h"
#include "core/pdata/internal/otlp/migrate.h"

namespace kes::exporterhelper::queuebatch {

int64_t TracesTraits::BytesSize(const Data& d) { return ptrace::ProtoMarshaler().TracesSize(d); }

const TracesTraits::Sizer& TracesTraits::CountSizer() {
  static const sizer::TracesCountSizer s;
  return s;
}

const TracesTraits::Sizer& TracesTraits::BytesSizer() {
  static const sizer::TracesBytesSizer s;
  return s;
}

// Searches the chain of wrapped errors, so a traces error is still found under outer layers;
// nullopt means there is none.
std::optional<TracesTraits::Data> TracesTraits::RetryData(const Error& err) {
  if (const auto* e = errors::As<consumererror::Traces>(err)) return e->Data();
  return std::nullopt;
}

std::string TracesTraits::Marshal(const Context& ctx, const Data& d) { return xpdata::request::MarshalTraces(ctx, d); }

Result<xpdata::request::WithContext<TracesTraits::Data>> TracesTraits::Unmarshal(std::string_view b) {
  return xpdata::request::UnmarshalTraces(b);
}

Result<TracesTraits::Data> TracesTraits::UnmarshalPlain(std::string_view b) {
  auto td = ptrace::ProtoUnmarshaler().UnmarshalTraces(b);
  // Migration reaches into the decoded value, which exists only if parsing succeeded; a failed
  // result is returned with its error.
  if (td.ok()) pdata::otlp::MigrateTraces(td->orig()->ResourceSpans);
  return td;
}


}  // namespace kes::exporterhelper::queuebatch
