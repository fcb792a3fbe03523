// The profile transform context: KTL statements and conditions that run once per profile.
//
// Paths (with EnablePathContextNames every path starts with one of `profile.`, `scope.`,
// `instrumentation_scope.`, `resource.` or `kescol.`; without it the prefix `profile.` may be left
// out):
//   profile_id, profile_id.string        the identifier (pprofile.ProfileID) or its 32 hex digits;
//                                        an all-zero identifier cannot be written
//   time, time_unix_nano                 the start time as a time or int64 nanoseconds
//   duration, duration_unix_nano         int64 nanoseconds, not negative
//   period                               int64
//   period_type, sample_type             the value type (pprofile.ValueType, a live view)
//   period_type.type, .unit, ...         its texts, looked up in and interned into the string table
//   sample                               the samples (pprofile.SampleSlice, a live view)
//   attribute_indices                    the attribute positions as int64s (written unchecked)
//   attributes, attributes[<key>]...     the attributes, read through the dictionary as a new Map;
//                                        writes intern keys and entries
//   dropped_attributes_count             int64; a write stores the low 32 bits
//   original_payload                     a copy of the bytes
//   original_payload_format              text
//   cache, cache[<key>]...               this record's scratch map, empty for every profile
//   resource.<path>, scope.<path>, instrumentation_scope.<path>, kescol.<path>
// No enum symbols: "enum symbol, <symbol>, not found".
//
// Threads: the dictionary is shared by every profile of its container, and writes through any
// record change its tables. This context takes no lock: run the statements of one container's
// profiles on one thread at a time.
//
// Records come from a per-thread pool: NewTransformContextPtr takes one, Close empties its cache
// and returns it. Pair every NewTransformContextPtr with exactly one Close; a closed record may be
// handed to another thread at once. A record is used by one thread at a time.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/ktl/contexts/internal/ctxcommon/ctxcommon.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/base/pool.h"
#include "core/component/telemetry.h"
#include "core/log/field.h"
#include "core/pdata/pcommon/generated_wrappers.h"
#include "core/pdata/pprofile/generated_wrappers.h"

namespace kes::ktlprofile {

class TransformContext final : public ctxcommon::TransformContextBase<TransformContext>, public log::ObjectMarshaler {
 public:
  static constexpr std::string_view kTypeName = "ktlprofile.TransformContext";

  pprofile::Profile GetProfile() const { return profile_; }
  pprofile::ProfilesDictionary GetProfilesDictionary() const { return dictionary_; }
  pcommon::InstrumentationScope GetInstrumentationScope() const { return instrumentation_scope_; }
  pcommon::Resource GetResource() const { return resource_; }
  ctxcommon::SchemaURLItem GetScopeSchemaURLItem() const { return scope_profiles_; }
  ctxcommon::SchemaURLItem GetResourceSchemaURLItem() const { return resource_profiles_; }

  // Forgets the profile, the dictionary, the scope, the resource and both containers, empties the
  // cache (entries and storage) and returns the record to the pool. The record must not be used
  // afterwards.
  void Close();

  // Writes "resource", "scope", "profile" (resolved through the dictionary) and "cache".
  Error MarshalLogObject(log::ObjectEncoder& enc) const override;

 private:
  friend class ThreadLocalPool<TransformContext>;
  friend TransformContext* NewTransformContextPtr(pprofile::ResourceProfiles, pprofile::ScopeProfiles,
                                                  pprofile::Profile, pprofile::ProfilesDictionary,
                                                  std::initializer_list<std::function<void(TransformContext&)>>);
  TransformContext() = default;

  pprofile::Profile profile_;
  pprofile::ProfilesDictionary dictionary_;
  pcommon::InstrumentationScope instrumentation_scope_;
  pcommon::Resource resource_;
  pprofile::ScopeProfiles scope_profiles_;
  pprofile::ResourceProfiles resource_profiles_;
};

using TransformContextOption = std::function<void(TransformContext&)>;
using Parser = ktl::Parser<TransformContext>;

// A record from the pool for the profile, the dictionary of its container and the enclosing
// containers, the options applied in order.
TransformContext* NewTransformContextPtr(pprofile::ResourceProfiles resource_profiles,
                                         pprofile::ScopeProfiles scope_profiles, pprofile::Profile profile,
                                         pprofile::ProfilesDictionary dictionary,
                                         std::initializer_list<TransformContextOption> options = {});

// The path-expression parser of the profile context (its own paths, `cache`, `resource.`,
// `scope.`, `instrumentation_scope.`, `kescol.`).
ktl::PathExpressionParser<TransformContext> NewPathParser();

Result<Parser> NewParser(const std::map<std::string, ktl::Factory<TransformContext>>& functions,
                         const component::TelemetrySettings& settings,
                         const std::vector<ktl::Option<TransformContext>>& options = {});

// Requires every path to start with `profile.`, `instrumentation_scope.`, `scope.`, `resource.` or
// `kescol.`.
ktl::Option<TransformContext> EnablePathContextNames();

// Sequences: ktl::NewStatementSequence / ktl::NewConditionSequence, deduced from the statements or
// conditions of this context (error mode "propagate", logic "or", then the options).
using ktl::NewConditionSequence;
using ktl::NewStatementSequence;
using ktl::WithConditionSequenceErrorMode;
using ktl::WithStatementSequenceErrorMode;

}  // namespace kes::ktlprofile
