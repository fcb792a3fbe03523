// Structured-log views of profiles: the dictionary indices a profile holds are resolved while it
// is written, so the log shows sample and period types by name and unit, each sample's stack as
// locations with their mapping, lines and functions, attributes as key and value texts and the
// linked trace and span.
//
// A lookup that fails does not stop the encoding: the record it should give is written empty and
// the failure ("string index out of bounds: <i>", "mapping ...", "function ...", "link ...",
// "attribute index out of bounds: <i>") is joined into the result of the encoder that asked for it.
// The lookups the tables give no error text for (a sample's stack, a location index inside a
// stack, an attribute entry's key) also write an empty record, and report nothing. Nothing is read
// outside a dictionary table, whatever the indices say.
//
// Entries and their order are listed in logprofile.cc. A profile writes one "sample" entry per
// sample, all under that same key (not an array). The encoders only read; use them on the thread
// that holds the profile and drop them after the call.
#pragma once

#include "collection/pkg/ktl/debug_encoding.h"
#include "core/base/error.h"
#include "core/log/field.h"
#include "core/pdata/pprofile/generated_wrappers.h"

namespace kes::ktl::logprofile {

// A profile together with the dictionary of its container.
class Profile final : public pprofile::Profile, public log::ObjectMarshaler, public PDataView {
 public:
  Profile(pprofile::Profile profile, pprofile::ProfilesDictionary dictionary)
      : pprofile::Profile(profile), dictionary_(dictionary) {}

  pprofile::ProfilesDictionary dictionary() const { return dictionary_; }

  Error MarshalLogObject(log::ObjectEncoder& enc) const override;
  bool IsGone() const override { return orig() == nullptr || dictionary_.orig() == nullptr; }

 private:
  pprofile::ProfilesDictionary dictionary_;
};

// One sample with the profile that holds it and the dictionary.
class ProfileSample final : public pprofile::Sample, public log::ObjectMarshaler, public PDataView {
 public:
  ProfileSample(pprofile::Sample sample, pprofile::Profile profile, pprofile::ProfilesDictionary dictionary)
      : pprofile::Sample(sample), profile_(profile), dictionary_(dictionary) {}

  pprofile::Profile profile() const { return profile_; }
  pprofile::ProfilesDictionary dictionary() const { return dictionary_; }

  Error MarshalLogObject(log::ObjectEncoder& enc) const override;
  bool IsGone() const override { return orig() == nullptr || dictionary_.orig() == nullptr; }

 private:
  pprofile::Profile profile_;
  pprofile::ProfilesDictionary dictionary_;
};

}  // namespace kes::ktl::logprofile
