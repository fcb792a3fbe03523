/*
 * Writes schema URLs through the type-erased container holder and turns hexadecimal text into
 * trace, span and profile identifiers.
 */
#include "collection/pkg/ktl/contexts/internal/ctxcommon/ctxcommon.h"

#include "core/base/fatal.h"

namespace kes::ctxcommon {

void SchemaURLItem::SetSchemaUrl(std::string_view url) const {
  // An unset holder has no function table, so the write must stop before the call through ops_.
  if (ops_ == nullptr) Fatal("schema URL written through an unset holder");
  ops_->set(buf_, url);
}

namespace {

template <class ID>
Result<ID> ParseID(std::string_view text, std::string_view length_message) {
  // For the 8-byte span id, 15 characters halve to 7 and fail here, while 17 halve to 8 and reach
  // the decoder, which reports the odd length.
  if (text.size() / 2 != ID::kSize) return NewError(std::string(length_message));
  ID id;
  std::string err = pdata::internal::DecodeHex(text, id.bytes.data(), ID::kSize);
  if (!err.empty()) return NewError(std::move(err));
  return id;
}

}  // namespace

Result<pcommon::TraceID> ParseTraceID(std::string_view text) {
  return ParseID<pcommon::TraceID>(text, "trace ids must be 32 hex characters");
}
Result<pcommon::SpanID> ParseSpanID(std::string_view text) {
  return ParseID<pcommon::SpanID>(text, "span ids must be 16 hex characters");
}
Result<pprofile::ProfileID> ParseProfileID(std::string_view text) {
  return ParseID<pprofile::ProfileID>(text, "profile ids must be 32 hex characters");
}

}  // namespace kes::ctxcommon
