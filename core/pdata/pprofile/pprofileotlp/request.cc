/*
 * Creates export requests and runs their codecs directly on the record, with no conversion of
 * attribute references on the way. Every codec works through orig(), so a request built from a
 * Profiles encodes and decodes that caller's own tree.
 */
#include "core/pdata/pprofile/pprofileotlp/request.h"

#include <memory>

namespace kes::pprofileotlp {

namespace pi = pdata::internal;

ExportRequest NewExportRequest() {
  // A plain record, never one from the pools.
  return ExportRequest(std::make_shared<pi::Tree<pi::ExportProfilesServiceRequest>>(new pi::ExportProfilesServiceRequest()));
}

ExportRequest NewExportRequestFromProfiles(const pprofile::Profiles& pd) { return ExportRequest(pd.tree()); }

Result<std::string> ExportRequest::MarshalProto() const { return pi::MarshalProtoBytes(*orig()); }

Error ExportRequest::UnmarshalProto(std::string_view buf) const { return orig()->UnmarshalProto(buf); }

Result<std::string> ExportRequest::MarshalJSON() const { return pi::MarshalJSONBytes(*orig()); }

// The false argument turns off the rejection of unknown fields.
Error ExportRequest::UnmarshalJSON(std::string_view buf) const { return pi::UnmarshalJSONBytes(buf, false, orig()); }

}  // namespace kes::pprofileotlp
