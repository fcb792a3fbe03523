// The instrumentation scope transform context: KTL statements and conditions that run once per
// scope-level container (of spans, metrics, log records or profiles).
//
// Paths (with EnablePathContextNames every path starts with `scope.`, `resource.` or `kescol.`;
// without it the prefix `scope.` may be left out and `instrumentation_scope.` is a second name):
//   name, version                      the scope's texts
//   attributes, attributes[<key>]...   the scope's attributes (a live Map) or one entry
//   dropped_attributes_count           int64; a write stores the low 32 bits
//   schema_url                         the schema URL of the scope-level container
//   cache, cache[<key>]...             this record's scratch map, empty for every scope
//   resource.<path>                    the owning resource (see ktlresource.h)
//   kescol.<path>                      the request (collector context)
// No enum symbols: "instrumentation scope context does not provide Enum support".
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
#include "core/component/telemetry.h"
#include "core/log/field.h"
#include "core/pdata/pcommon/generated_wrappers.h"

namespace kes::ktlscope {

class TransformContext final : public ctxcommon::TransformContextBase<TransformContext>, public log::ObjectMarshaler {
 public:
  static constexpr std::string_view kTypeName = "ktlscope.TransformContext";

  pcommon::InstrumentationScope GetInstrumentationScope() const { return scope_; }
  pcommon::Resource GetResource() const { return resource_; }
  ctxcommon::SchemaURLItem GetScopeSchemaURLItem() const { return scope_schema_url_item_; }
  ctxcommon::SchemaURLItem GetResourceSchemaURLItem() const { return resource_schema_url_item_; }

  // Forgets the scope, the resource and both containers, empties the cache (entries and storage)
  // and returns the record to the pool. The record must not be used afterwards.
  void Close();

  // Writes "resource", "scope" and "cache".
  Error MarshalLogObject(log::ObjectEncoder& enc) const override;

 private:
  friend class ThreadLocalPool<TransformContext>;
  friend TransformContext* NewTransformContextPtr(pcommon::InstrumentationScope, pcommon::Resource,
                                                  ctxcommon::SchemaURLItem, ctxcommon::SchemaURLItem,
                                                  std::initializer_list<std::function<void(TransformContext&)>>);
  TransformContext() = default;

  pcommon::InstrumentationScope scope_;
  pcommon::Resource resource_;
  ctxcommon::SchemaURLItem scope_schema_url_item_;
  ctxcommon::SchemaURLItem resource_schema_url_item_;
};

using TransformContextOption = std::function<void(TransformContext&)>;
using Parser = ktl::Parser<TransformContext>;

// A record from the pool for the scope, its resource, the scope-level container (whose schema URL
// is the scope's) and the resource-level container, the options applied in order.
TransformContext* NewTransformContextPtr(pcommon::InstrumentationScope scope, pcommon::Resource resource,
                                         ctxcommon::SchemaURLItem scope_schema_url_item,
                                         ctxcommon::SchemaURLItem resource_schema_url_item,
                                         std::initializer_list<TransformContextOption> options = {});

// The path-expression parser of the scope context.
ktl::PathExpressionParser<TransformContext> NewPathParser();

Result<Parser> NewParser(const std::map<std::string, ktl::Factory<TransformContext>>& functions,
                         const component::TelemetrySettings& settings,
                         const std::vector<ktl::Option<TransformContext>>& options = {});

// Requires every path to start with `scope.`, `resource.` or `kescol.` (`instrumentation_scope.`
// is refused here, though lower contexts accept it).
ktl::Option<TransformContext> EnablePathContextNames();

// Sequences: ktl::NewStatementSequence / ktl::NewConditionSequence, deduced from the statements or
// conditions of this context (error mode "propagate", logic "or", then the options).
using ktl::NewConditionSequence;
using ktl::NewStatementSequence;
using ktl::WithConditionSequenceErrorMode;
using ktl::WithStatementSequenceErrorMode;

}  // namespace kes::ktlscope
