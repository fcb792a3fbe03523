/*
 * Supplies the log-specific operations of a queued request: sizing, finding the data to retry in
 * an error, and converting to and from bytes. The two error values and the sizers are
 * function-local statics, built on first use, so the returned references stay valid after the
 * call.
 */
#include "core/consumer/consumererror/consumererror.h"
#include "core/exporter/exporterhelper/internal/queuebatch/signal_request.h"
#include "core/pdata/internal/otlp/migrate.h"

namespace kes::exporterhelper::queuebatch {

const Error& ErrUnknownSizerType() {
  static const Error e = NewError("unknown sizer type");
  return e;
}

const Error& ErrInvalidInputType() {
  static const Error e = NewError("invalid input type");
  return e;
}

int64_t LogsTraits::BytesSize(const Data& d) { return plog::ProtoMarshaler().LogsSize(d); }

const LogsTraits::Sizer& LogsTraits::CountSizer() {
  static const sizer::LogsCountSizer s;
  return s;
}

const LogsTraits::Sizer& LogsTraits::BytesSizer() {
  static const sizer::LogsBytesSizer s;
  return s;
}

// Only an error that carries logs yields data; for others the caller gets nullopt.
std::optional<LogsTraits::Data> LogsTraits::RetryData(const Error& err) {
  if (const auto* e = errors::As<consumererror::Logs>(err)) return e->Data();
  return std::nullopt;
}

std::string LogsTraits::Marshal(const Context& ctx, const Data& d) { return xpdata::request::MarshalLogs(ctx, d); }

Result<xpdata::request::WithContext<LogsTraits::Data>> LogsTraits::Unmarshal(std::string_view b) {
  return xpdata::request::UnmarshalLogs(b);
}

Result<LogsTraits::Data> LogsTraits::UnmarshalPlain(std::string_view b) {
  auto ld = plog::ProtoUnmarshaler().UnmarshalLogs(b);
  // Migration edits the decoded records in place, so it must run before they are handed out.
  if (ld.ok()) pdata::otlp::MigrateLogs(ld->orig()->ResourceLogs);
  return ld;
}


}  // namespace kes::exporterhelper::queuebatch
