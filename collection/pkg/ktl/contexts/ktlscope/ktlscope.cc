/*
 * Ties a scope, its resource and the containers holding their schema URLs to a pooled record, and
 * builds the parser that resolves KTL paths against such records. NewTransformContextPtr fills a
 * record, statements and conditions work on the telemetry through it, and Close detaches it and
 * hands it back. NewParser joins the path table from NewPathParser with an enum lookup that always
 * fails.
 */
#include "collection/pkg/ktl/contexts/ktlscope/ktlscope.h"

#include "collection/pkg/ktl/contexts/internal/ctxkescol/ctxkescol.h"
#include "collection/pkg/ktl/contexts/internal/ctxresource/ctxresource.h"
#include "collection/pkg/ktl/contexts/internal/ctxscope/ctxscope.h"
#include "collection/pkg/ktl/contexts/internal/logging/logging.h"

namespace kes::ktlscope {

using K = TransformContext;

// Returning to the pool comes last: from then on another user may hold the record, so clearing a
// field later could wipe that user's data.
void TransformContext::Close() {
  scope_ = pcommon::InstrumentationScope();
  resource_ = pcommon::Resource();
  scope_schema_url_item_ = ctxcommon::SchemaURLItem();
  resource_schema_url_item_ = ctxcommon::SchemaURLItem();
  ReturnToPool();
}

TransformContext* NewTransformContextPtr(pcommon::InstrumentationScope scope, pcommon::Resource resource,
                                         ctxcommon::SchemaURLItem scope_schema_url_item,
                                         ctxcommon::SchemaURLItem resource_schema_url_item,
                                         std::initializer_list<TransformContextOption> options) {
  // A reused record is overwritten in all four fields before any option runs, so options see the
  // complete record and may still change it.
  TransformContext* t = TransformContext::Take();
  t->scope_ = scope;
  t->resource_ = resource;
  t->scope_schema_url_item_ = scope_schema_url_item;
  t->resource_schema_url_item_ = resource_schema_url_item;
  for (const auto& o : options) o(*t);
  return t;
}

namespace {

// Gives the path parser a plain function through which `cache` paths reach the record's own map.
pcommon::Map GetCache(K& k) { return k.GetCache(); }

// Fails without looking at the argument, so a null symbol gets the same error.
Result<int64_t> ParseEnum(const std::string*) {
  return NewError("instrumentation scope context does not provide Enum support");
}

}  // namespace

ktl::PathExpressionParser<K> NewPathParser() {
  // Both scope names lead to the same accessor, so `instrumentation_scope.name` and `scope.name`
  // read the same text.
  return ctxcommon::PathExpressionParser<K>(std::string(ctxscope::kName), std::string(ctxscope::kPathReference),
                                            GetCache,
                                            {{std::string(ctxresource::kName), ctxresource::PathGetSetter<K>},
                                             {std::string(ctxscope::kName), ctxscope::PathGetSetter<K>},
                                             {std::string(ctxscope::kLegacyName), ctxscope::PathGetSetter<K>},
                                             {std::string(ctxkescol::kName), ctxkescol::PathGetSetter<K>}});
}

Result<Parser> NewParser(const std::map<std::string, ktl::Factory<K>>& functions,
                         const component::TelemetrySettings& settings, const std::vector<ktl::Option<K>>& options) {
  return ctxcommon::NewParser<K>(functions, settings, NewPathParser(), ParseEnum, options);
}

ktl::Option<K> EnablePathContextNames() {
  // Lists three names where the path table has four: the legacy scope name is left out and so is
  // refused once prefixes are required.
  return ktl::WithPathContextNames<K>(
      {std::string(ctxscope::kName), std::string(ctxresource::kName), std::string(ctxkescol::kName)});
}

Error TransformContext::MarshalLogObject(log::ObjectEncoder& enc) const {
  // Errors are gathered instead of returned at once, so a failure in the resource still lets the
  // scope and the cache be written.
  ktl::logging::JoinedErrors errs;
  errs.Add(enc.AddObject("resource", ktl::logging::Resource(resource_)));
  errs.Add(enc.AddObject("scope", ktl::logging::InstrumentationScope(scope_)));
  errs.Add(enc.AddObject("cache", ktl::logging::Map(GetCache())));
  return errs.Take();
}

}  // namespace kes::ktlscope
