// The paths of the profile context (what follows "profile."), for any transform context that
// offers GetProfile() and GetProfilesDictionary().
//
//   profile_id, profile_id.string, time, time_unix_nano, duration, duration_unix_nano, period,
//   period_type, period_type.type, period_type.unit, sample_type, sample_type.type,
//   sample_type.unit, sample, attribute_indices, attributes, attributes[k]...,
//   dropped_attributes_count, original_payload, original_payload_format
//
// Attribute keys and the type and unit texts of period_type and sample_type live in the
// dictionary's string table: reads look them up, writes intern them. Every path is resolved once
// at parse time; the getters and setters call the record's accessors anew on every run.
#pragma once

#include <concepts>
#include <string_view>

#include "collection/pkg/ktl/contexts/internal/ctxprofilecommon/attributes.h"
#include "collection/pkg/ktl/contexts/internal/ctxutil/ctxutil.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/pdata/pprofile/dictionary.h"
#include "core/pdata/pprofile/generated_wrappers.h"

namespace kes::ctxutil {
// The records that the profile paths hand out whole: live views into the profile.
template <> struct ObjectType<pprofile::ValueType> : NamedObject<"pprofile.ValueType"> {};
template <> struct ObjectType<pprofile::SampleSlice> : NamedObject<"pprofile.SampleSlice"> {};
}  // namespace kes::ctxutil

namespace kes::ctxprofile {

// The name of this context in paths and messages.
inline constexpr std::string_view kName = "profile";
// Where the valid paths of the context are listed (printed in path errors).
inline constexpr std::string_view kPathReference = "collection/pkg/ktl/contexts/ktlprofile/ktlprofile.h";

template <class K>
concept ProfileContext = requires(K& k) {
  { k.GetProfile() } -> std::convertible_to<pprofile::Profile>;
  { k.GetProfilesDictionary() } -> std::convertible_to<pprofile::ProfilesDictionary>;
};

// What every path works on: the profile and the dictionary of its container.
struct ProfileRecord {
  pprofile::Profile profile;
  pprofile::ProfilesDictionary dictionary;
};
using ProfileAccess = ctxprofilecommon::Access<ProfileRecord>;

// The access of a path, or the path error naming the profile context.
Result<ProfileAccess> ParseProfilePath(ktl::Path& path);

template <ProfileContext K>
Result<ktl::GetSetter<K>> PathGetSetter(ktl::Path& path) {
  auto access = ParseProfilePath(path);
  if (!access.ok()) return access.error();
  return ktl::GetSetter<K>(ktl::StandardGetSetter<K>{
      [get = std::move(access->get)](const Context& ctx, K& k) -> Result<ktl::Value> {
        return get(ctx, ktl::Handle(k), ProfileRecord{k.GetProfile(), k.GetProfilesDictionary()});
      },
      [set = std::move(access->set)](const Context& ctx, K& k, const ktl::Value& v) -> Error {
        return set(ctx, ktl::Handle(k), ProfileRecord{k.GetProfile(), k.GetProfilesDictionary()}, v);
      }});
}

}  // namespace kes::ctxprofile
