/*
 * Implements moving and copying of the partial success, and the creation and coding of export
 * responses. Unlike a request, a response needs no migration after decoding.
 */
#include "core/pdata/pmetric/pmetricotlp/response.h"

#include <utility>

#include "core/pdata/internal/json/json.h"

namespace kes::pmetricotlp {

namespace internal = pdata::internal;

void ExportPartialSuccess::MoveTo(ExportPartialSuccess dest) const {
  state_->AssertMutable();
  dest.state_->AssertMutable();
  // Without this return, a move onto itself would clear the content it was meant to keep.
  if (orig_ == dest.orig_) return;
  // Clears dest in place, so the swap leaves the emptied record on this side.
  internal::DeleteExportMetricsPartialSuccess(dest.orig_, false);
  std::swap(*orig_, *dest.orig_);
}

void ExportPartialSuccess::CopyTo(ExportPartialSuccess dest) const {
  dest.state_->AssertMutable();
  internal::CopyExportMetricsPartialSuccess(dest.orig_, orig_);
}

ExportResponse NewExportResponse() {
  return ExportResponse(internal::NewTree<internal::ExportMetricsServiceResponse>());
}

Result<std::string> ExportResponse::MarshalProto() const { return internal::MarshalProtoBytes(*orig()); }

Error ExportResponse::UnmarshalProto(std::string_view buf) const { return orig()->UnmarshalProto(buf); }

Error ExportResponse::MarshalJSON(std::string* out) const {
  pdata::json::Stream* s = pdata::json::BorrowStream();
  orig()->MarshalJSON(*s);
  // Error and bytes must be taken before the stream is returned, as it may then be reused.
  Error err = s->Error();
  *out = s->Buffer();
  pdata::json::ReturnStream(s);
  return err;
}

Error ExportResponse::UnmarshalJSON(std::string_view buf) const {
  return internal::UnmarshalJSONBytes(buf, /*disallow_unknown=*/false, orig());
}

}  // namespace kes::pmetricotlp
