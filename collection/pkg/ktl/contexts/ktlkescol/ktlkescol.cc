/*
 * Ties the `kescol` context together: parsers made here get their path handlers and enum lookup
 * from this code, and run on pooled records that carry nothing but a cache.
 */
#include "collection/pkg/ktl/contexts/ktlkescol/ktlkescol.h"

#include "collection/pkg/ktl/contexts/internal/ctxkescol/ctxkescol.h"
#include "collection/pkg/ktl/contexts/internal/logging/logging.h"

namespace kes::ktlkescol {

using K = TransformContext;

TransformContext* NewTransformContextPtr(std::initializer_list<TransformContextOption> options) {
  TransformContext* t = TransformContext::Take();
  for (const auto& o : options) o(*t);
  return t;
}

namespace {

pcommon::Map GetCache(K& k) { return k.GetCache(); }

// The symbol is never looked at, so a null pointer and a real name fail with the same error.
Result<int64_t> ParseEnum(const std::string*) { return NewError("context `kescol` does not provide Enum support"); }

}  // namespace

ktl::PathExpressionParser<K> NewPathParser() {
  // `kescol` is the only context registered, so paths of resource or scope have no handler here;
  // the cache is reached through GetCache instead.
  return ctxcommon::PathExpressionParser<K>(std::string(ctxkescol::kName), std::string(ctxkescol::kPathReference),
                                            GetCache, {{std::string(ctxkescol::kName), ctxkescol::PathGetSetter<K>}});
}

Result<Parser> NewParser(const std::map<std::string, ktl::Factory<K>>& functions,
                         const component::TelemetrySettings& settings, const std::vector<ktl::Option<K>>& options) {
  return ctxcommon::NewParser<K>(functions, settings, NewPathParser(), ParseEnum, options);
}

ktl::Option<K> EnablePathContextNames() { return ktl::WithPathContextNames<K>({std::string(ctxkescol::kName)}); }

Error TransformContext::MarshalLogObject(log::ObjectEncoder& enc) const {
  return enc.AddObject("cache", ktl::logging::Map(GetCache()));
}

}  // namespace kes::ktlkescol
