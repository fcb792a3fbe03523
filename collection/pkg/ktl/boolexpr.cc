#include "collection/pkg/ktl/boolexpr.h"

namespace kes::ktl::dyn {

namespace {

class LiteralExpr final : public BoolExpr {
 public:
  explicit LiteralExpr(bool v) : v_(v) {}
  BoolResult Eval(const Context&, TCtx) const override { return {v_, Error()}; }
  std::optional<bool> Constant() const override { return v_; }

 private:
  bool v_;
};

class NotBoolExpr final : public BoolExpr {
 public:
  explicit NotBoolExpr(BoolExprPtr e) : e_(std::move(e)) {}
  BoolResult Eval(const Context& ctx, TCtx tctx) const override {
    BoolResult r = e_->Eval(ctx, tctx);
    r.value = !r.value;
    return r;
  }

 private:
  BoolExprPtr e_;
};

class AndExprs final : public BoolExpr {
 public:
  explicit AndExprs(std::vector<BoolExprPtr> e) : e_(std::move(e)) {}
  BoolResult Eval(const Context& ctx, TCtx tctx) const override {
    for (const auto& e : e_) {
      BoolResult r = e->Eval(ctx, tctx);
      if (r.err) return {false, std::move(r.err)};
      if (!r.value) return {false, Error()};
    }
    return {true, Error()};
  }

 private:
  std::vector<BoolExprPtr> e_;
};

class OrExprs final : public BoolExpr {
 public:
  explicit OrExprs(std::vector<BoolExprPtr> e) : e_(std::move(e)) {}
  BoolResult Eval(const Context& ctx, TCtx tctx) const override {
    for (const auto& e : e_) {
      BoolResult r = e->Eval(ctx, tctx);
      if (r.err) return {false, std::move(r.err)};
      if (r.value) return {true, Error()};
    }
    return {false, Error()};
  }

 private:
  std::vector<BoolExprPtr> e_;
};

class ComparisonExpr final : public BoolExpr {
 public:
  ComparisonExpr(GetterPtr l, GetterPtr r, grammar::CompareOp op) : l_(std::move(l)), r_(std::move(r)), op_(op) {}
  BoolResult Eval(const Context& ctx, TCtx tctx) const override {
    auto a = l_->Get(ctx, tctx);
    if (!a.ok()) return {false, a.error()};
    auto b = r_->Get(ctx, tctx);
    if (!b.ok()) return {false, b.error()};
    return {NewValueComparator().Compare(*a, *b, op_), Error()};
  }

 private:
  GetterPtr l_;
  GetterPtr r_;
  grammar::CompareOp op_;
};

Error NotBool(const Value& v) {
  return NewError("value returned from Converter in constant expression must be bool but got " + ktlcommon::TypeName(v));
}

class ConverterExpr final : public BoolExpr {
 public:
  explicit ConverterExpr(GetterPtr g) : g_(std::move(g)) {}
  BoolResult Eval(const Context& ctx, TCtx tctx) const override {
    auto v = g_->Get(ctx, tctx);
    if (!v.ok()) return {false, v.error()};
    if (v->kind() != ktlcommon::Kind::kBool) return {false, NotBool(*v)};
    return {v->AsBool(), Error()};
  }

 private:
  GetterPtr g_;
};

}  // namespace

BoolExprPtr NewLiteralExpr(bool v) {
  static const BoolExprPtr kTrue = std::make_shared<const LiteralExpr>(true);
  static const BoolExprPtr kFalse = std::make_shared<const LiteralExpr>(false);
  return v ? kTrue : kFalse;
}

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

BoolExprPtr NewNotBoolExpr(BoolExprPtr e) { return std::make_shared<const NotBoolExpr>(std::move(e)); }

BoolExprPtr NewComparisonExpr(GetterPtr left, GetterPtr right, grammar::CompareOp op) {
  return std::make_shared<const ComparisonExpr>(std::move(left), std::move(right), op);
}

Result<BoolExprPtr> NewConverterExpr(GetterPtr getter) {
  if (auto v = GetLiteralValue(getter)) {
    if (v->kind() != ktlcommon::Kind::kBool) return NotBool(*v);
    return NewLiteralExpr(v->AsBool());
  }
  return BoolExprPtr(std::make_shared<const ConverterExpr>(std::move(getter)));
}

}  // namespace kes::ktl::dyn
