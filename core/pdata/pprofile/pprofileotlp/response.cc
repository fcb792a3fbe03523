/*
 * Moves, copies and encodes export responses. The partial-success operations check the State of
 * each side they write before touching a record, while the codecs work on the response's record
 * directly and do not look at the State.
 */
#include "core/pdata/pprofile/pprofileotlp/response.h"

#include <utility>

namespace kes::pprofileotlp {

namespace pi = pdata::internal;

void ExportPartialSuccess::MoveTo(ExportPartialSuccess dest) const {
  state_->AssertMutable();
  dest.state_->AssertMutable();
  // Without this return, moving a record onto itself would clear it first and lose the content.
  if (orig_ == dest.orig_) return;
  // Emptying dest before the swap is what leaves the source empty: with 5 here and 2 in dest, dest
  // drops to 0, then the swap gives dest 5 and this side 0.
  pi::DeleteExportProfilesPartialSuccess(dest.orig_, false);
  std::swap(*orig_, *dest.orig_);
}

void ExportPartialSuccess::CopyTo(ExportPartialSuccess dest) const {
  dest.state_->AssertMutable();
  pi::CopyExportProfilesPartialSuccess(dest.orig_, orig_);
}

ExportResponse NewExportResponse() { return ExportResponse(pi::NewTree<pi::ExportProfilesServiceResponse>()); }

Result<std::string> ExportResponse::MarshalProto() const { return pi::MarshalProtoBytes(*orig()); }

Error ExportResponse::UnmarshalProto(std::string_view buf) const { return orig()->UnmarshalProto(buf); }

Result<std::string> ExportResponse::MarshalJSON() const { return pi::MarshalJSONBytes(*orig()); }

Error ExportResponse::UnmarshalJSON(std::string_view buf) const { return pi::UnmarshalJSONBytes(buf, false, orig()); }

}  // namespace kes::pprofileotlp
