/*
 * Runs lambdas by binding argument values to names that the body looks up through the Context. The
 * order of calls is ValidateArity, then Activate, then SetArg and Eval as often as needed, then
 * Close. Each activation points to the one that was current when it was made, so a nested lambda
 * also sees the names around it.
 */
#include "collection/pkg/ktl/lambda.h"

#include <fmt/format.h>

#include "core/base/pool.h"
#include "core/base/text.h"

namespace kes::ktl::dyn {

namespace {

// The current activation of a call; private to the lambda machinery.
const ContextKey<const LocalActivation*> kActivationKey;

using ActivationPool = ThreadLocalPool<LambdaActivation, 256>;

}  // namespace

Context PushLocalActivation(const Context& ctx, LocalActivation* activation) {
  const LocalActivation* const* current = ctx.Value(kActivationKey);
  activation->parent = current != nullptr ? *current : nullptr;
  // The new Context holds a bare pointer, so the activation must stay in place for as long as
  // lookups go through that Context.
  return ctx.WithValue<const LocalActivation*>(kActivationKey, activation);
}

Result<Value> ResolveLocalIdentifierBinding(const Context& ctx, const std::string& name) {
  const LocalActivation* const* current = ctx.Value(kActivationKey);
  if (current == nullptr || *current == nullptr) {
    return NewError("local identifier " + text::Quote(name) + " evaluated outside of an active local scope");
  }
  // The walk goes from the innermost scope outwards, so an inner x hides an outer x.
  for (const LocalActivation* a = *current; a != nullptr; a = a->parent) {
    for (const auto& [n, v] : a->bindings) {
      if (*n == name) return v;
    }
  }
  return NewError("missing value for local identifier " + text::Quote(name));
}

LambdaExpression::LambdaExpression(std::vector<LocalIdentifierDecl> formals, GetterPtr body, BoolExprPtr body_expr)
    : formals_(std::move(formals)), body_(std::move(body)), body_expr_(std::move(body_expr)) {}

Error LambdaExpression::ValidateArity(int64_t n) const {
  if (n == static_cast<int64_t>(formals_.size())) {
    arity_validated_.store(true, std::memory_order_release);
    return Error();
  }
  // A failed check withdraws an earlier success, and Activate refuses the lambda until a check
  // passes.
  arity_validated_.store(false, std::memory_order_release);
  return NewError(fmt::format("lambda should be defined with exactly {} formal(s), but has {}", n, formals_.size()));
}

Result<LambdaActivation*> LambdaExpression::Activate(const Context& ctx) const {
  if (!arity_validated_.load(std::memory_order_acquire)) {
    return NewError("lambda arity was not validated: ValidateArity must be called before Activate");
  }
  LambdaActivation* a = ActivationPool::Get();
  a->expr_ = this;
  // A pooled object may last have served a lambda with a different number of formals.
  a->args_.resize(formals_.size());
  a->ctx_ = PushLocalActivation(ctx, &a->activation_);
  return a;
}

Error LambdaActivation::SetArg(int64_t index, Value v) {
  if (index < 0 || index >= static_cast<int64_t>(args_.size())) {
    return NewError(fmt::format("argument index {} out of range (len={})", index, args_.size()));
  }
  args_[static_cast<size_t>(index)] = std::move(v);
  return Error();
}

bool LambdaActivation::IsArgBound(int64_t index) const {
  if (index < 0 || index >= static_cast<int64_t>(expr_->formals_.size())) return false;
  return !expr_->formals_[static_cast<size_t>(index)].IsBlank();
}

Result<Value> LambdaActivation::Eval(TCtx tctx) {
  const LambdaExpression& e = *expr_;
  // Literal and constant bodies need no names, so they are answered before any argument is bound.
  if (e.body_ && e.body_->IsLiteral()) return e.body_->Get(ctx_, tctx);
  if (e.body_expr_) {
    if (auto c = e.body_expr_->Constant()) return Value::Bool(*c);
  }
  for (size_t i = 0; i < e.formals_.size(); ++i) {
    if (e.formals_[i].IsBlank()) continue;
    const std::string* name = &e.formals_[i].Name();
    bool found = false;
    for (auto& [n, v] : activation_.bindings) {
      // Names are compared by address, which works because they belong to this expression's
      // formals and Close empties the bindings before reuse. A repeated Eval thus replaces the
      // value and adds no second entry.
      if (n == name) {
        v = args_[i];
        found = true;
      }
    }
    if (!found) activation_.bindings.emplace_back(name, args_[i]);
  }
  if (e.body_expr_) {
    BoolResult r = e.body_expr_->Eval(ctx_, tctx);
    if (r.err) return r.err;
    return Value::Bool(r.value);
  }
  if (e.body_) return e.body_->Get(ctx_, tctx);
  return NewError("invalid lambda: no body");
}

void LambdaActivation::Close() {
  // Everything is cleared before Put, so a pooled object holds no old values and the next user
  // starts without bindings. The caller must not use the activation afterwards.
  ctx_ = Context();
  activation_.parent = nullptr;
  activation_.bindings.clear();
  for (auto& a : args_) a = Value();
  expr_ = nullptr;
  ActivationPool::Put(this);
}

}  // namespace kes::ktl::dyn
