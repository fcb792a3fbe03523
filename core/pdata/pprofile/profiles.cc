/*
 * Creates and counts Profiles trees and converts them to and from protobuf and JSON. Encoding goes
 * through a ReferencedTree built over the record, which supplies the form with string-table
 * references. Decoding fills a new tree first and resolves the references afterwards, so callers
 * get plain attributes back.
 */
#include "core/pdata/pprofile/profiles.h"

#include "core/pdata/pprofile/dictionary_internal.h"

namespace kes::pprofile {

namespace pi = pdata::internal;

Profiles NewProfiles() { return Profiles(pi::NewTree<pi::ExportProfilesServiceRequest>()); }

int64_t Profiles::ProfileCount() const {
  int64_t n = 0;
  for (const auto& rp : orig()->ResourceProfiles) {
    for (const auto& sp : rp->ScopeProfiles) n += static_cast<int64_t>(sp->Profiles.size());
  }
  return n;
}

// Counts sample records, not the values inside them: two profiles with 3 and 4 samples give 7, and
// an empty tree gives 0.
int64_t Profiles::SampleCount() const {
  int64_t n = 0;
  for (const auto& rp : orig()->ResourceProfiles) {
    for (const auto& sp : rp->ScopeProfiles) {
      for (const auto& p : sp->Profiles) n += static_cast<int64_t>(p->Samples.size());
    }
  }
  return n;
}

Result<std::string> ProtoMarshaler::MarshalProfiles(const Profiles& pd) const {
  detail::ReferencedTree form(*pd.orig());
  std::string out(form.SizeProto(), '\0');
  auto* begin = reinterpret_cast<uint8_t*>(out.data());
  // The encoder gets the end of the buffer and writes towards the front, so out must be exactly
  // SizeProto bytes long.
  form.MarshalProtoTo(begin + out.size());
  return out;
}

int64_t ProtoMarshaler::ProfilesSize(const Profiles& pd) const {
  return static_cast<int64_t>(detail::ReferencedTree(*pd.orig()).SizeProto());
}
// Unlike ProfilesSize, this measures the record as stored, without turning attributes into
// references.
int64_t ProtoMarshaler::ResourceProfilesSize(const ResourceProfiles& rp) const {
  return static_cast<int64_t>(rp.orig()->SizeProto());
}
int64_t ProtoMarshaler::ScopeProfilesSize(const ScopeProfiles& sp) const {
  return static_cast<int64_t>(sp.orig()->SizeProto());
}
int64_t ProtoMarshaler::ProfileSize(const Profile& p) const { return static_cast<int64_t>(p.orig()->SizeProto()); }

Result<Profiles> ProtoUnmarshaler::UnmarshalProfiles(std::string_view buf) const {
  Profiles pd = NewProfiles();
  // On a failure the partly filled tree is dropped and only the error is returned.
  if (Error e = pd.orig()->UnmarshalProto(buf)) return e;
  // This has to wait for the whole input, since the dictionary may follow the resource profiles
  // that refer to it.
  detail::ResolveReferences(*pd.orig());
  return pd;
}

Result<std::string> JSONMarshaler::MarshalProfiles(const Profiles& pd) const {
  detail::ReferencedTree form(*pd.orig());
  pdata::json::Stream* s = pdata::json::BorrowStream();
  form.MarshalJSON(*s);
  Error err = s->Error();
  std::string out;
  // The text and the error are copied out before the borrowed stream goes back, and the stream is
  // returned on failure too.
  if (!err) out = s->Buffer();
  pdata::json::ReturnStream(s);
  if (err) return err;
  return out;
}

Result<Profiles> JSONUnmarshaler::UnmarshalProfiles(std::string_view buf) const {
  Profiles pd = NewProfiles();
  if (Error e = pi::UnmarshalJSONBytes(buf, DisallowUnknownFields, pd.orig())) return e;
  detail::ResolveReferences(*pd.orig());
  return pd;
}

}  // namespace kes::pprofile
