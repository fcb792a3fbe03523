// Boolean expressions over one KTL transform-context type: the common shape of every filter and
// where-condition. An absent expression (nullptr) is a legitimate value; callers test for it before
// evaluating and then skip nothing.
//
// Expressions are immutable once built and are evaluated from many pipeline threads at once; the
// combinators here keep no state between calls and allocate nothing while evaluating.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "collection/pkg/ktl/ktl.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace kes::filter::expr {

template <class K>
class BoolExpr {
 public:
  virtual ~BoolExpr() = default;
  // True when the item seen through tctx matches. With an error the boolean carries no decision.
  [[nodiscard]] virtual Result<bool> Eval(const Context& ctx, K& tctx) const = 0;
};

template <class K>
using BoolExprPtr = std::shared_ptr<const BoolExpr<K>>;

namespace internal {

template <class K>
class OrMatcher final : public BoolExpr<K> {
 public:
  explicit OrMatcher(std::vector<BoolExprPtr<K>> matchers) : matchers_(std::move(matchers)) {}
  Result<bool> Eval(const Context& ctx, K& tctx) const override {
    for (const auto& m : matchers_) {
      auto r = m->Eval(ctx, tctx);
      if (!r.ok()) return r;
      if (*r) return true;
    }
    return false;
  }

 private:
  std::vector<BoolExprPtr<K>> matchers_;
};

template <class K>
class NotMatcher final : public BoolExpr<K> {
 public:
  explicit NotMatcher(BoolExprPtr<K> matcher) : matcher_(std::move(matcher)) {}
  Result<bool> Eval(const Context& ctx, K& tctx) const override {
    // Result<bool> carries no value beside an error, so a failing operand's answer is the error alone.
    auto r = matcher_->Eval(ctx, tctx);
    if (!r.ok()) return r;
    return !*r;
  }

 private:
  BoolExprPtr<K> matcher_;
};

template <class K>
class AlwaysTrueMatcher final : public BoolExpr<K> {
 public:
  Result<bool> Eval(const Context&, K&) const override { return true; }
};

template <class K>
class ConditionSequenceExpr final : public BoolExpr<K> {
 public:
  explicit ConditionSequenceExpr(ktl::ConditionSequence<K> seq) : seq_(std::move(seq)) {}
  Result<bool> Eval(const Context& ctx, K& tctx) const override { return seq_.Eval(ctx, tctx); }

 private:
  ktl::ConditionSequence<K> seq_;
};

}  // namespace internal

// No operands: the absent expression; one: that operand itself; more: true as soon as one operand
// is true, in the given order; the first operand error ends the evaluation with that error.
template <class K>
BoolExprPtr<K> Or(std::vector<BoolExprPtr<K>> operands) {
  if (operands.empty()) return nullptr;
  if (operands.size() == 1) return std::move(operands.front());
  return std::make_shared<const internal::OrMatcher<K>>(std::move(operands));
}

// The negation of a present operand (callers leave absent expressions out).
template <class K>
BoolExprPtr<K> Not(BoolExprPtr<K> operand) {
  return std::make_shared<const internal::NotMatcher<K>>(std::move(operand));
}

// True for every item; one shared instance per context type.
template <class K>
BoolExprPtr<K> AlwaysTrue() {
  static const BoolExprPtr<K> instance = std::make_shared<const internal::AlwaysTrueMatcher<K>>();
  return instance;
}

// A parsed KTL condition sequence as a boolean expression.
template <class K>
BoolExprPtr<K> FromConditionSequence(ktl::ConditionSequence<K> seq) {
  return std::make_shared<const internal::ConditionSequenceExpr<K>>(std::move(seq));
}

}  // namespace kes::filter::expr
