/*
 * Implements the nodes of a condition tree and the functions that build them. Conditions are
 * simplified while they are built: constants are folded away, a lone operand replaces its "and" or
 * "or", and a comparison gets the most specific node that fits its operands. Evaluation walks the
 * finished tree with the same ctx and tctx, and nodes signal failure through the shared err
 * argument while still returning a bool. A caller must therefore pass err in empty and test it
 * before trusting the result. Nodes are immutable after construction and are held through shared
 * pointers to const.
 */
#include "collection/pkg/ktl/boolexpr.h"

#include "collection/pkg/ktl/shaped_path.h"

namespace kes::ktl::dyn {

namespace {

// The one node here that overrides Constant, which is how the combiners below recognise an operand
// they can fold.
class LiteralExpr final : public BoolExpr {
 public:
  explicit LiteralExpr(bool v) : v_(v) {}
  bool Evaluate(const Context&, TCtx, Error&) const override { return v_; }
  std::optional<bool> Constant() const override { return v_; }

 private:
  bool v_;
};

class NotBoolExpr final : public BoolExpr {
 public:
  explicit NotBoolExpr(BoolExprPtr e) : e_(std::move(e)) {}
  bool Evaluate(const Context& ctx, TCtx tctx, Error& err) const override { return !e_->Evaluate(ctx, tctx, err); }

 private:
  BoolExprPtr e_;
};

// The operands of "and" and "or": the evaluation walks plain pointers; keep_ owns them.
class Operands {
 public:
  // The raw pointers refer to the expressions themselves and not to slots of keep_, so they stay
  // valid when keep_ is moved. Their order is the source order, on which short-circuiting depends.
  explicit Operands(std::vector<BoolExprPtr> e) : keep_(std::move(e)) {
    ptrs_.reserve(keep_.size());
    for (const auto& x : keep_) ptrs_.push_back(x.get());
  }
  const std::vector<const BoolExpr*>& ptrs() const { return ptrs_; }

 private:
  std::vector<BoolExprPtr> keep_;
  std::vector<const BoolExpr*> ptrs_;
};

class AndExprs final : public BoolExpr {
 public:
  explicit AndExprs(std::vector<BoolExprPtr> e) : e_(std::move(e)) {}
  bool Evaluate(const Context& ctx, TCtx tctx, Error& err) const override {
    for (const BoolExpr* e : e_.ptrs()) {
      // The error is tested as well as the result, because a failing operand under "not" answers
      // true; without the test the loop would run on past the failure.
      if (!e->Evaluate(ctx, tctx, err) || err) return false;
    }
    return true;
  }

 private:
  Operands e_;
};

class OrExprs final : public BoolExpr {
 public:
  explicit OrExprs(std::vector<BoolExprPtr> e) : e_(std::move(e)) {}
  bool Evaluate(const Context& ctx, TCtx tctx, Error& err) const override {
    for (const BoolExpr* e : e_.ptrs()) {
      // Operands run left to right and stop at the first true or the first failure. So "true or
      // failing" is true, while "failing or true" reports the error.
      const bool v = e->Evaluate(ctx, tctx, err);
      if (err) return false;
      if (v) return true;
    }
    return false;
  }

 private:
  Operands e_;
};

// The common scalar pairs are decided here; everything else by the shared comparator.
inline bool CompareValues(const Value& a, const Value& b, grammar::CompareOp op) {
  using ktlcommon::Kind;
  // Only equality between two ints or two strings is settled here. Orderings such as 1 < 2 leave
  // the switch through default, and mixed kinds such as int and float skip the block; both reach
  // the comparator.
  if (a.kind() == b.kind()) {
    if (a.kind() == Kind::kInt) {
      const int64_t x = a.AsInt();
      const int64_t y = b.AsInt();
      switch (op) {
        case grammar::CompareOp::kEq: return x == y;
        case grammar::CompareOp::kNe: return x != y;
        default: break;
      }
    } else if (a.kind() == Kind::kString) {
      switch (op) {
        case grammar::CompareOp::kEq: return a.AsString() == b.AsString();
        case grammar::CompareOp::kNe: return a.AsString() != b.AsString();
        default: break;
      }
    }
  }
  return NewValueComparator().Compare(a, b, op);
}

class ComparisonExpr final : public BoolExpr {
 public:
  ComparisonExpr(GetterPtr l, GetterPtr r, grammar::CompareOp op) : l_(std::move(l)), r_(std::move(r)), op_(op) {}
  bool Evaluate(const Context& ctx, TCtx tctx, Error& err) const override {
    // The left side is read first, and if it fails the right side is not evaluated at all.
    auto a = l_->Get(ctx, tctx);
    if (!a.ok()) {
      err = a.error();
      return false;
    }
    auto b = r_->Get(ctx, tctx);
    if (!b.ok()) {
      err = b.error();
      return false;
    }
    return CompareValues(*a, *b, op_);
  }

 private:
  GetterPtr l_;
  GetterPtr r_;
  grammar::CompareOp op_;
};

// A comparison whose right operand is a constant (the common `path == "literal"`): the constant
// is read once, at parse time.
class ComparisonWithConstant final : public BoolExpr {
 public:
  ComparisonWithConstant(GetterPtr l, GetterPtr keep, Value r, grammar::CompareOp op)
      : l_(std::move(l)), keep_(std::move(keep)), r_(std::move(r)), op_(op) {}
  bool Evaluate(const Context& ctx, TCtx tctx, Error& err) const override {
    auto a = l_->Get(ctx, tctx);
    if (!a.ok()) {
      err = a.error();
      return false;
    }
    return CompareValues(*a, r_, op_);
  }

 private:
  GetterPtr l_;
  GetterPtr keep_;  // keeps the constant's storage
  Value r_;
  grammar::CompareOp op_;
};

// A comparison of any getter with a text or int constant: the constant's kind is known at parse
// time, so the getter's value is compared directly, as the comparator would (a value of a kind
// that cannot be ordered against the constant is only "not equal" to it).
struct TextConstant {
  std::string c;
  template <grammar::CompareOp Op>
  bool Compare(const Value& a) const {
    // With the constant "a", a value of 5 makes != true and the other five operators false.
    if (a.kind() == ktlcommon::Kind::kString) return shaped::Ordered<Op>(a.AsString(), std::string_view(c));
    return Op == grammar::CompareOp::kNe;
  }
};
struct IntConstant {
  int64_t c;
  template <grammar::CompareOp Op>
  bool Compare(const Value& a) const {
    if (a.kind() == ktlcommon::Kind::kInt) return shaped::Ordered<Op>(a.AsInt(), c);
    // An int constant is widened to double for a float value, so 2.5 > 2 holds; against an int
    // value the comparison stays in 64-bit integers.
    if (a.kind() == ktlcommon::Kind::kFloat) return shaped::Ordered<Op>(a.AsFloat(), static_cast<double>(c));
    return Op == grammar::CompareOp::kNe;
  }
};

// The operator is a template argument, so it is chosen once when the condition is built and no
// switch runs per evaluation. Rule holds the constant and supplies Compare for each operator.
template <grammar::CompareOp Op, class Rule>
class ComparisonWithKnownConstant final : public BoolExpr {
 public:
  ComparisonWithKnownConstant(GetterPtr l, Rule rule) : l_(std::move(l)), rule_(std::move(rule)) {}
  bool Evaluate(const Context& ctx, TCtx tctx, Error& err) const override {
    auto a = l_->Get(ctx, tctx);
    if (!a.ok()) {
      err = a.error();
      return false;
    }
    return rule_.template Compare<Op>(*a);
  }

 private:
  GetterPtr l_;
  Rule rule_;
};

// Turns the runtime operator into one of six node types. Callers check the range of op first, so
// the null at the end is not reached for an op they let through.
template <class Rule>
BoolExprPtr WithKnownConstant(GetterPtr l, grammar::CompareOp op, Rule rule) {
  using grammar::CompareOp;
  switch (op) {
    case CompareOp::kEq: return std::make_shared<const ComparisonWithKnownConstant<CompareOp::kEq, Rule>>(std::move(l), std::move(rule));
    case CompareOp::kNe: return std::make_shared<const ComparisonWithKnownConstant<CompareOp::kNe, Rule>>(std::move(l), std::move(rule));
    case CompareOp::kLt: return std::make_shared<const ComparisonWithKnownConstant<CompareOp::kLt, Rule>>(std::move(l), std::move(rule));
    case CompareOp::kLte: return std::make_shared<const ComparisonWithKnownConstant<CompareOp::kLte, Rule>>(std::move(l), std::move(rule));
    case CompareOp::kGte: return std::make_shared<const ComparisonWithKnownConstant<CompareOp::kGte, Rule>>(std::move(l), std::move(rule));
    case CompareOp::kGt: return std::make_shared<const ComparisonWithKnownConstant<CompareOp::kGt, Rule>>(std::move(l), std::move(rule));
  }
  return nullptr;
}

// (getter op c) for a text or int constant c, else null.
BoolExprPtr NewKnownConstantComparison(GetterPtr l, const Value& c, grammar::CompareOp op) {
  // An operator outside 0 to 5 yields null, and NewComparisonExpr then falls back to a node that
  // passes the operator on to the comparator.
  if (static_cast<int>(op) < 0 || static_cast<int>(op) > 5) return nullptr;
  // The text is copied into the node, so it does not depend on the literal getter that supplied
  // it.
  if (c.kind() == ktlcommon::Kind::kString) return WithKnownConstant(std::move(l), op, TextConstant{std::string(c.AsString())});
  if (c.kind() == ktlcommon::Kind::kInt) return WithKnownConstant(std::move(l), op, IntConstant{c.AsInt()});
  return nullptr;
}

// The comparison a shaped path builds with a constant (path op c), or null.
BoolExprPtr NewShapedComparison(const GetterPtr& path, const Value& c, grammar::CompareOp op) {
  // The cast gives null for any getter that is not a shaped path, and the caller then tries the
  // next form.
  const auto* p = dynamic_cast<const ShapedGetSetter*>(path.get());
  if (p == nullptr || static_cast<int>(op) < 0 || static_cast<int>(op) > 5) return nullptr;
  return p->NewComparison(c, op);
}

Error NotBool(const Value& v) {
  return NewError("value returned from Converter in constant expression must be bool but got " + ktlcommon::TypeName(v));
}

// Handles converters whose result is known only at evaluation, so the bool check is repeated on
// each run. Constant getters were already checked by NewConverterExpr.
class ConverterExpr final : public BoolExpr {
 public:
  explicit ConverterExpr(GetterPtr g) : g_(std::move(g)) {}
  bool Evaluate(const Context& ctx, TCtx tctx, Error& err) const override {
    auto v = g_->Get(ctx, tctx);
    if (!v.ok()) {
      err = v.error();
      return false;
    }
    if (v->kind() != ktlcommon::Kind::kBool) {
      err = NotBool(*v);
      return false;
    }
    return v->AsBool();
  }

 private:
  GetterPtr g_;
};

}  // namespace

BoolExprPtr NewLiteralExpr(bool v) {
  // Two shared nodes serve all constants, so folding allocates nothing after the first use.
  static const BoolExprPtr kTrue = std::make_shared<const LiteralExpr>(true);
  static const BoolExprPtr kFalse = std::make_shared<const LiteralExpr>(false);
  return v ? kTrue : kFalse;
}

// True operands drop out and a false one decides the whole: "true and x" becomes x itself, and "x
// and false" becomes false, so x is never evaluated and cannot report an error. If nothing is
// left, all operands were true.
BoolExprPtr NewAndExprs(std::vector<BoolExprPtr> exprs) {
  std::vector<BoolExprPtr> kept;
  for (auto& e : exprs) {
    if (auto c = e->Constant()) {
      if (!*c) return NewLiteralExpr(false);
      continue;
    }
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return NewLiteralExpr(true);
  if (kept.size() == 1) return kept[0];
  return std::make_shared<const AndExprs>(std::move(kept));
}

// The mirror image of NewAndExprs: false operands drop out, a true one decides, and an empty
// remainder means false.
BoolExprPtr NewOrExprs(std::vector<BoolExprPtr> exprs) {
  std::vector<BoolExprPtr> kept;
  for (auto& e : exprs) {
    if (auto c = e->Constant()) {
      if (*c) return NewLiteralExpr(true);
      continue;
    }
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return NewLiteralExpr(false);
  if (kept.size() == 1) return kept[0];
  return std::make_shared<const OrExprs>(std::move(kept));
}

// Does not fold; ParseContext::NewBooleanValueEvaluator negates constants before it gets here.
BoolExprPtr NewNotBoolExpr(BoolExprPtr e) { return std::make_shared<const NotBoolExpr>(std::move(e)); }

BoolExprPtr NewComparisonExpr(GetterPtr left, GetterPtr right, grammar::CompareOp op) {
  if (auto r = GetLiteralValue(right)) {
    // The helpers receive copies of the shared pointers, so left and right are still intact for
    // the fallback when a helper returns null.
    if (auto e = NewShapedComparison(left, *r, op)) return e;
    if (auto e = NewKnownConstantComparison(left, *r, op)) return e;
    return std::make_shared<const ComparisonWithConstant>(std::move(left), std::move(right), std::move(*r), op);
  }
  // A constant on the left is moved to the right by mirroring the operator, so 5 < x is built as x
  // > 5. If neither special form accepts it, the general node below keeps the original order.
  if (auto l = GetLiteralValue(left)) {
    if (auto e = NewShapedComparison(right, *l, MirrorOp(op))) return e;
    if (auto e = NewKnownConstantComparison(right, *l, MirrorOp(op))) return e;
  }
  return std::make_shared<const ComparisonExpr>(std::move(left), std::move(right), op);
}

Result<BoolExprPtr> NewConverterExpr(GetterPtr getter) {
  if (auto v = GetLiteralValue(getter)) {
    // A constant that is not a bool is rejected while parsing, before any data is evaluated.
    if (v->kind() != ktlcommon::Kind::kBool) return NotBool(*v);
    return NewLiteralExpr(v->AsBool());
  }
  return BoolExprPtr(std::make_shared<const ConverterExpr>(std::move(getter)));
}

}  // namespace kes::ktl::dyn
