// The walk of the processors that edit items selected by a skip expression: every item of a
// resource -> scope -> item tree, in storage order, for which the expression is false.
#pragma once

#include <cstdint>

#include "collection/internal/filter/expr/expr.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace kes::filter::expr {

// Calls edit(item) for every item whose skip expression is false, and for every item when there
// is no expression. scopes_of(resource) gives a resource container's scope containers,
// items_of(scope) a scope container's items, and take(resource, scope, item) a transform context
// from its pool, closed again right after the evaluation. The first evaluation error ends the walk
// and is returned; the items edited before it stay edited.
template <class K, class Resources, class ScopesOf, class ItemsOf, class Take, class Edit>
Error ForEachSelected(const Context& ctx, const BoolExprPtr<K>& skip, const Resources& resources, ScopesOf scopes_of,
                      ItemsOf items_of, Take take, Edit edit) {
  for (int64_t i = 0; i < resources.Len(); ++i) {
    auto resource = resources.At(i);
    auto scopes = scopes_of(resource);
    for (int64_t j = 0; j < scopes.Len(); ++j) {
      auto scope = scopes.At(j);
      auto items = items_of(scope);
      for (int64_t k = 0; k < items.Len(); ++k) {
        auto item = items.At(k);
        if (skip) {
          K* tctx = take(resource, scope, item);
          Result<bool> skipped = skip->Eval(ctx, *tctx);
          tctx->Close();
          if (!skipped.ok()) return skipped.error();
          if (*skipped) continue;
        }
        edit(item);
      }
    }
  }
  return Error();
}

}  // namespace kes::filter::expr
