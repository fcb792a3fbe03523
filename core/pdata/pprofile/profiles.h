// Profiles: the container that a profiles pipeline carries, with its dictionary, and its codecs.
//
// One Profiles tree holds resource profiles and one ProfilesDictionary: the mapping, location,
// function, link, string, attribute and stack tables that every profile of the tree refers to by
// position (see dictionary.h). Moving or copying a whole Profiles carries the dictionary along;
// moving or copying anything smaller carries positions over unchanged, still naming the source
// tree's dictionary. MergeTo carries profiles into another tree with their positions re-indexed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/pdata/internal/root.h"
#include "core/pdata/pprofile/dictionary.h"
#include "core/pdata/pprofile/generated_wrappers.h"
#include "core/pdata/pprofile/profile_id.h"

namespace kes::pprofile {

class Profiles : public pdata::internal::Root<pdata::internal::ExportProfilesServiceRequest> {
 public:
  using Root::Root;

  ResourceProfilesSlice ResourceProfiles() const {
    return ResourceProfilesSlice(&orig()->ResourceProfiles, state());
  }
  // The tree's dictionary; it shares the tree's State, so a read-only tree has a read-only dictionary.
  ProfilesDictionary Dictionary() const { return ProfilesDictionary(&orig()->Dictionary, state()); }

  // Moves the resource profiles and the whole dictionary into dest, leaving this tree empty.
  void MoveTo(const Profiles& dest) const { MoveRootTo(dest); }
  // Replaces dest's tree, dictionary included, with a deep copy of this one.
  void CopyTo(const Profiles& dest) const { CopyRootTo(dest); }

  // Numbers of profiles and of sample records in the tree, counted afresh on every call.
  int64_t ProfileCount() const;
  int64_t SampleCount() const;

  // Appends this tree's resource profiles to dest's, re-indexed into dest's dictionary (which gains
  // the entries it lacks, each only when no equal entry is there yet), and marks this tree
  // read-only. Resource and scope attributes given as string-table references are re-indexed too. Every position of this tree is checked first: a position outside its table gives an
  // error (for example "error switching dictionary for resource profile 0: error switching
  // dictionary for scope profile 0: error switching dictionary for profile 0: error switching
  // dictionary for sample 3: invalid stack index 9") and then neither tree has changed. Merging a
  // tree into itself does nothing. Both trees must be writable.
  Error MergeTo(const Profiles& dest) const;
};

// A new, empty, writable tree (all seven dictionary tables empty).
Profiles NewProfiles();

class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual Result<std::string> MarshalProfiles(const Profiles& pd) const = 0;
};

class Unmarshaler {
 public:
  virtual ~Unmarshaler() = default;
  virtual Result<Profiles> UnmarshalProfiles(std::string_view buf) const = 0;
};

// The profile encoders write resource and scope attributes as string-table references: keys and
// non-empty string values are written as positions in the dictionary's string table, texts it lacks
// being written after its last entry. The tree being encoded is never changed, so read-only trees
// are encoded in place. The decoders resolve those references again.

class ProtoMarshaler final : public Marshaler {
 public:
  Result<std::string> MarshalProfiles(const Profiles& pd) const override;
  // The exact length that MarshalProfiles writes for the tree.
  int64_t ProfilesSize(const Profiles& pd) const;
  // Encoded sizes of single records as they are (without their tag and length prefix).
  int64_t ResourceProfilesSize(const ResourceProfiles& rp) const;
  int64_t ScopeProfilesSize(const ScopeProfiles& sp) const;
  int64_t ProfileSize(const Profile& p) const;
};

class ProtoUnmarshaler final : public Unmarshaler {
 public:
  Result<Profiles> UnmarshalProfiles(std::string_view buf) const override;
};

class JSONMarshaler final : public Marshaler {
 public:
  Result<std::string> MarshalProfiles(const Profiles& pd) const override;
};

class JSONUnmarshaler final : public Unmarshaler {
 public:
  bool DisallowUnknownFields = false;
  Result<Profiles> UnmarshalProfiles(std::string_view buf) const override;
};

}  // namespace kes::pprofile
