/*
 * Runs KTL paths and statements against one profile through a pooled record, and renders that
 * record for debug logs. NewTransformContextPtr fills a record with the profile, its dictionary
 * and both containers. The parser built by NewParser then resolves each path to a getter and
 * setter working on that record, and Close clears the record and gives it back. The resource and
 * scope come from the containers passed in, so these must be the ones enclosing the profile.
 */
#include "collection/pkg/ktl/contexts/ktlprofile/ktlprofile.h"

#include <utility>

#include "collection/pkg/ktl/contexts/internal/ctxkescol/ctxkescol.h"
#include "collection/pkg/ktl/contexts/internal/ctxprofile/paths.h"
#include "collection/pkg/ktl/contexts/internal/ctxresource/ctxresource.h"
#include "collection/pkg/ktl/contexts/internal/ctxscope/ctxscope.h"
#include "collection/pkg/ktl/contexts/internal/logging/logging.h"
#include "collection/pkg/ktl/contexts/internal/logprofile/logprofile.h"

namespace kes::ktlprofile {

namespace {

using K = TransformContext;

pcommon::Map GetCache(K& k) { return k.GetCache(); }

// The profile context has no enumeration symbols.
Result<int64_t> ParseEnum(const std::string* symbol) {
  // Null means the caller had no symbol at all; it is tested first because the next line
  // dereferences the pointer.
  if (symbol == nullptr) return NewError("enum symbol not provided");
  return NewError("enum symbol, " + *symbol + ", not found");
}

}  // namespace

TransformContext* NewTransformContextPtr(pprofile::ResourceProfiles resource_profiles,
                                         pprofile::ScopeProfiles scope_profiles, pprofile::Profile profile,
                                         pprofile::ProfilesDictionary dictionary,
                                         std::initializer_list<TransformContextOption> options) {
  TransformContext* t = TransformContext::Take();
  t->profile_ = profile;
  t->dictionary_ = dictionary;
  t->instrumentation_scope_ = scope_profiles.Scope();
  t->resource_ = resource_profiles.Resource();
  t->scope_profiles_ = scope_profiles;
  t->resource_profiles_ = resource_profiles;
  // Options run last, so they see a filled record and can override what was set above.
  for (const auto& o : options) o(*t);
  return t;
}

void TransformContext::Close() {
  profile_ = pprofile::Profile();
  dictionary_ = pprofile::ProfilesDictionary();
  instrumentation_scope_ = pcommon::InstrumentationScope();
  resource_ = pcommon::Resource();
  scope_profiles_ = pprofile::ScopeProfiles();
  resource_profiles_ = pprofile::ResourceProfiles();
  // Must stay the last step: once returned, the record can be taken again, and a later reset would
  // wipe the fields of its next user.
  ReturnToPool();
}

Error TransformContext::MarshalLogObject(log::ObjectEncoder& enc) const {
  // Gathers failures instead of returning at the first, so a bad index in the profile still leaves
  // the cache written.
  ktl::logging::JoinedErrors errs;
  errs.Add(enc.AddObject("resource", ktl::logging::Resource(resource_)));
  errs.Add(enc.AddObject("scope", ktl::logging::InstrumentationScope(instrumentation_scope_)));
  errs.Add(enc.AddObject("profile", ktl::logprofile::Profile(profile_, dictionary_)));
  errs.Add(enc.AddObject("cache", ktl::logging::Map(GetCache())));
  return errs.Take();
}

ktl::PathExpressionParser<K> NewPathParser() {
  ctxcommon::ContextParsers<K> parsers;
  parsers.emplace(ctxresource::kName, ctxresource::PathGetSetter<K>);
  parsers.emplace(ctxscope::kName, ctxscope::PathGetSetter<K>);
  // Both scope names share one resolver, so `scope.name` and `instrumentation_scope.name` reach
  // the same field.
  parsers.emplace(ctxscope::kLegacyName, ctxscope::PathGetSetter<K>);
  parsers.emplace(ctxprofile::kName, ctxprofile::PathGetSetter<K>);
  parsers.emplace(ctxkescol::kName, ctxkescol::PathGetSetter<K>);
  return ctxcommon::PathExpressionParser<K>(std::string(ctxprofile::kName), std::string(ctxprofile::kPathReference),
                                            GetCache, std::move(parsers));
}

Result<Parser> NewParser(const std::map<std::string, ktl::Factory<K>>& functions,
                         const component::TelemetrySettings& settings, const std::vector<ktl::Option<K>>& options) {
  return ctxcommon::NewParser<K>(functions, settings, NewPathParser(), ParseEnum, options);
}

ktl::Option<K> EnablePathContextNames() {
  return ktl::WithPathContextNames<K>({std::string(ctxprofile::kName), std::string(ctxscope::kLegacyName),
                                       std::string(ctxscope::kName), std::string(ctxresource::kName),
                                       std::string(ctxkescol::kName)});
}

}  // namespace kes::ktlprofile
