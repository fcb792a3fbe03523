// The resource transform context: KTL statements and conditions that run once per resource.
//
// Paths (with EnablePathContextNames every path starts with `resource.` or `kescol.`; without it
// the prefix `resource.` may be left out):
//   attributes, attributes[<key>]...   the resource's attributes (a live Map) or one entry
//   dropped_attributes_count           int64; a write stores the low 32 bits
//   schema_url                         the schema URL of the resource-level container
//   cache, cache[<key>]...             this record's scratch map, empty for every resource
//   kescol.<path>                      the request (collector context)
// No enum symbols: "resource context does not provide Enum support".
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
#include "core/pdata/pcommon/map.h"

namespace kes::ktlresource {

class TransformContext final : public ctxcommon::TransformContextBase<TransformContext>, public log::ObjectMarshaler {
 public:
  static constexpr std::string_view kTypeName = "ktlresource.TransformContext";

  pcommon::Resource GetResource() const { return resource_; }
  ctxcommon::SchemaURLItem GetResourceSchemaURLItem() const { return schema_url_item_; }

  // Forgets the resource and the container, empties the cache (entries and storage) and returns
  // the record to the pool. The record must not be used afterwards.
  void Close();

  // Writes "resource" and "cache".
  Error MarshalLogObject(log::ObjectEncoder& enc) const override;

 private:
  friend class ThreadLocalPool<TransformContext>;
  friend TransformContext* NewTransformContextPtr(pcommon::Resource,
                                                  ctxcommon::SchemaURLItem,
                                                  std::initializer_list<std::function<void(TransformContext&)>>);
  TransformContext() = default;

  pcommon::Resource resource_;
  ctxcommon::SchemaURLItem schema_url_item_;
};

using TransformContextOption = std::function<void(TransformContext&)>;
using Parser = ktl::Parser<TransformContext>;

// A record from the pool for the resource and its container, the options applied in order.
TransformContext* NewTransformContextPtr(pcommon::Resource resource, ctxcommon::SchemaURLItem schema_url_item,
                                         std::initializer_list<TransformContextOption> options = {});

// The path-expression parser of the resource context (its own paths, `cache`, `kescol.`).
ktl::PathExpressionParser<TransformContext> NewPathParser();

Result<Parser> NewParser(const std::map<std::string, ktl::Factory<TransformContext>>& functions,
                         const component::TelemetrySettings& settings,
                         const std::vector<ktl::Option<TransformContext>>& options = {});

// Requires every path to start with `resource.` or `kescol.`.
ktl::Option<TransformContext> EnablePathContextNames();

// Sequences: ktl::NewStatementSequence / ktl::NewConditionSequence, deduced from the statements or
// conditions of this context (error mode "propagate", logic "or", then the options).
using ktl::NewConditionSequence;
using ktl::NewStatementSequence;
using ktl::WithConditionSequenceErrorMode;
using ktl::WithStatementSequenceErrorMode;

}  // namespace kes::ktlresource
