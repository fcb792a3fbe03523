// ExportRequest: the body of an OTLP profiles export, a second view of a Profiles tree.
//
// A request made from a Profiles and the Profiles of a request share the same records and State:
// nothing is copied between them, and a read-only tree gives a read-only request. Unlike the
// encoders of pprofile, the request's codecs write and read the tree exactly as it is: resource and
// scope attributes given as string-table references stay references.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/pdata/internal/root.h"
#include "core/pdata/pprofile/profiles.h"

namespace kes::pprofileotlp {

class ExportRequest : public pdata::internal::Root<pdata::internal::ExportProfilesServiceRequest> {
 public:
  using Root::Root;

  // The Profiles view of the same tree.
  pprofile::Profiles Profiles() const { return pprofile::Profiles(tree()); }

  // Protobuf of the request record; never fails.
  Result<std::string> MarshalProto() const;
  // Decodes into this request's record (merging with what it holds); on an error the record keeps
  // what was decoded before it. Does not consult the State.
  Error UnmarshalProto(std::string_view buf) const;
  // OTLP/JSON of the request record; on a writer error no bytes.
  Result<std::string> MarshalJSON() const;
  // Decodes OTLP/JSON into this request's record; unknown members are skipped.
  Error UnmarshalJSON(std::string_view buf) const;
};

// A new empty, writable request over a record of its own.
ExportRequest NewExportRequest();
// A request over pd's tree: the same records and State.
ExportRequest NewExportRequestFromProfiles(const pprofile::Profiles& pd);

}  // namespace kes::pprofileotlp
