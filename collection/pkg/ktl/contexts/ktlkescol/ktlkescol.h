// The collector transform context `kescol`: statements and conditions about the request that
// carried the telemetry (its client address, authentication attributes, client metadata and
// incoming gRPC metadata; see ctxkescol.h for the paths), evaluated once per request with the
// request's Context. The record holds only its cache. This context has no statement or condition
// sequences: its statements and conditions are parsed and evaluated one by one.
//
// Paths: client.addr, client.auth.attributes[...], client.metadata[...], grpc.metadata[...] and
// cache[...], with or without the prefix `kescol.` (with EnablePathContextNames the prefix is
// required). No enum symbols: "context `kescol` does not provide Enum support".
//
// Records come from a per-thread pool: NewTransformContextPtr takes one, Close empties its cache
// and returns it. Pair every NewTransformContextPtr with exactly one Close.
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

namespace kes::ktlkescol {

class TransformContext final : public ctxcommon::TransformContextBase<TransformContext>, public log::ObjectMarshaler {
 public:
  static constexpr std::string_view kTypeName = "ktlkescol.TransformContext";
  // Statements and conditions of this context run one by one: no sequences.
  static constexpr bool kNoSequences = true;

  // Empties the cache (entries and storage) and returns the record to the pool.
  void Close() { ReturnToPool(); }

  // Writes "cache".
  Error MarshalLogObject(log::ObjectEncoder& enc) const override;

 private:
  friend class ThreadLocalPool<TransformContext>;
  friend TransformContext* NewTransformContextPtr(std::initializer_list<std::function<void(TransformContext&)>>);
  TransformContext() = default;
};

using TransformContextOption = std::function<void(TransformContext&)>;
using Parser = ktl::Parser<TransformContext>;

// A record from the pool, the options applied in order.
TransformContext* NewTransformContextPtr(std::initializer_list<TransformContextOption> options = {});

// The path-expression parser of the collector context.
ktl::PathExpressionParser<TransformContext> NewPathParser();

Result<Parser> NewParser(const std::map<std::string, ktl::Factory<TransformContext>>& functions,
                         const component::TelemetrySettings& settings,
                         const std::vector<ktl::Option<TransformContext>>& options = {});

// Requires every path to start with `kescol.`.
ktl::Option<TransformContext> EnablePathContextNames();

}  // namespace kes::ktlkescol
