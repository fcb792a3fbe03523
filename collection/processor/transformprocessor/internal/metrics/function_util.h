// What the metric functions of this package share: the factory form, the records they run on and
// the argument checks made when a statement is parsed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "collection/pkg/ktl/contexts/ktldatapoint/ktldatapoint.h"
#include "collection/pkg/ktl/contexts/ktlmetric/ktlmetric.h"
#include "collection/pkg/ktl/ktl.h"
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"
#include "core/base/result.h"
#include "core/pdata/pmetric/enums.h"

namespace kes::transformprocessor::metrics::internal {

using ktl::dyn::Arguments;
using ktl::dyn::ExprFunc;
using ktl::dyn::Param;
using ktl::dyn::ParamKind;
using ktl::dyn::TCtx;
using ktl::dyn::Value;
using StringGetterPtr = ktl::dyn::TypedGetterPtr<std::string>;

// The bound function of an editor over records of K: body(ctx, record) -> Error.
template <class K, class Body>
ExprFunc Editor(Body body) {
  return ExprFunc([body = std::move(body)](const Context& ctx, TCtx t) -> Result<Value> {
    if (Error err = body(ctx, ktl::Record<K>(t))) return err;
    return Value();
  });
}

// A factory of K whose create function refuses any record but its own with record_error.
template <class K>
ktl::Factory<K> NewFunctionFactory(std::string name, ktl::dyn::Params params, std::string record_error,
                                   ktl::ktlfuncs::StandardCreateFunction create) {
  return ktl::FactoryOf<K>(
      ktl::ktlfuncs::NewStandardFactory(std::move(name), std::move(params), std::move(record_error), std::move(create)));
}

// An optional text argument, or def when it was left out (a given empty text stays empty).
inline std::string TextOr(const Arguments& args, size_t i, std::string_view def) {
  return args.Has(i) ? args.Get<std::string>(i) : std::string(def);
}

// "delta" or "cumulative"; anything else fails with "unknown aggregation temporality: <text>".
Result<pmetric::AggregationTemporality> ParseTemporality(std::string_view text);

}  // namespace kes::transformprocessor::metrics::internal
