// Boolean expressions: the conditions of statements and condition texts, folded at parse time.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "collection/pkg/ktl/getters.h"

namespace kes::ktl::dyn {

// A result together with a failure: a failing expression still answers a bool (false, or the
// negation of the inner result under "not"); callers look at err first.
struct BoolResult {
  bool value = false;
  Error err;
};

class BoolExpr {
 public:
  virtual ~BoolExpr() = default;
  BoolResult Eval(const Context& ctx, TCtx tctx) const {
    BoolResult r;
    r.value = Evaluate(ctx, tctx, r.err);
    return r;
  }
  // The result; a failure is stored into err (which the caller passes in empty).
  virtual bool Evaluate(const Context& ctx, TCtx tctx, Error& err) const = 0;
  // The constant of a folded expression (literal true or false), else nothing.
  virtual std::optional<bool> Constant() const { return std::nullopt; }
};
using BoolExprPtr = std::shared_ptr<const BoolExpr>;

BoolExprPtr NewLiteralExpr(bool v);
// The folding combiners: constants decide or drop out, one operand stands alone.
BoolExprPtr NewAndExprs(std::vector<BoolExprPtr> exprs);
BoolExprPtr NewOrExprs(std::vector<BoolExprPtr> exprs);
BoolExprPtr NewNotBoolExpr(BoolExprPtr e);
BoolExprPtr NewComparisonExpr(GetterPtr left, GetterPtr right, grammar::CompareOp op);
// A converter used as a condition; a constant getter is checked now.
Result<BoolExprPtr> NewConverterExpr(GetterPtr getter);

}  // namespace kes::ktl::dyn
