/*
 * Connects the path names of span statements to the functions that read and write them, and writes
 * a record for debug logs. NewParser joins the table from NewPathParser with the span enum
 * symbols, while EnablePathContextNames is an option the caller passes in. The getters and setters
 * work on the record given at execution, so one parser serves many records.
 */
#include "collection/pkg/ktl/contexts/ktlspan/ktlspan.h"

#include "collection/pkg/ktl/contexts/internal/ctxkescol/ctxkescol.h"
#include "collection/pkg/ktl/contexts/internal/ctxresource/ctxresource.h"
#include "collection/pkg/ktl/contexts/internal/ctxscope/ctxscope.h"
#include "collection/pkg/ktl/contexts/internal/ctxspan/ctxspan.h"
#include "collection/pkg/ktl/contexts/internal/logging/logging.h"

namespace kes::ktlspan {

using K = TransformContext;

namespace {
// Lets `cache` paths resolve against the record being run. The returned Map is a view, so writes
// through it stay in the record.
pcommon::Map GetCache(K& k) { return k.GetCache(); }
}  // namespace

ktl::PathExpressionParser<K> NewPathParser() {
  // Both scope names map to the same functions, so `scope.name` and `instrumentation_scope.name`
  // read one field.
  return ctxcommon::PathExpressionParser<K>(std::string(ctxspan::kName), std::string(ctxspan::kPathReference),
                                            GetCache,
                                            {{std::string(ctxresource::kName), ctxresource::PathGetSetter<K>},
                                             {std::string(ctxscope::kName), ctxscope::PathGetSetter<K>},
                                             {std::string(ctxscope::kLegacyName), ctxscope::PathGetSetter<K>},
                                             {std::string(ctxspan::kName), ctxspan::PathGetSetter<K>},
                                             {std::string(ctxkescol::kName), ctxkescol::PathGetSetter<K>}});
}

Result<Parser> NewParser(const std::map<std::string, ktl::Factory<K>>& functions,
                         const component::TelemetrySettings& settings, const std::vector<ktl::Option<K>>& options) {
  return ctxcommon::NewParser<K>(functions, settings, NewPathParser(), ctxspan::ParseEnum, options);
}

ktl::Option<K> EnablePathContextNames() {
  // Keep these names in step with the table in NewPathParser.
  return ktl::WithPathContextNames<K>({std::string(ctxspan::kName), std::string(ctxresource::kName),
                                       std::string(ctxscope::kLegacyName), std::string(ctxscope::kName),
                                       std::string(ctxkescol::kName)});
}

Error TransformContext::MarshalLogObject(log::ObjectEncoder& enc) const {
  // All four parts are attempted even if an earlier one fails; the errors are collected and
  // returned together.
  ktl::logging::JoinedErrors errs;
  errs.Add(enc.AddObject("resource", ktl::logging::Resource(GetResource())));
  errs.Add(enc.AddObject("scope", ktl::logging::InstrumentationScope(GetInstrumentationScope())));
  errs.Add(enc.AddObject("span", ktl::logging::Span(span_)));
  errs.Add(enc.AddObject("cache", ktl::logging::Map(GetCache())));
  return errs.Take();
}

}  // namespace kes::ktlspan
