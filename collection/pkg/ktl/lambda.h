// Lambdas: anonymous functions passed to functions, and the local identifiers they bind.
//
// A function that takes a lambda validates its arity once when it is created, then for each of its
// own evaluations activates the lambda, sets the arguments, evaluates it as often as it needs and
// closes the activation. Activations come from a bounded per-thread pool; the bindings of the
// current activation travel in the call's Context, so nested lambdas see the outer formals.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "collection/pkg/ktl/boolexpr.h"
#include "collection/pkg/ktl/getters.h"

namespace kes::ktl::dyn {

class LambdaExpression;

// A formal parameter: a name, or "_" for a blank one.
class LocalIdentifierDecl {
 public:
  explicit LocalIdentifierDecl(std::string name) : name_(std::move(name)) {}
  bool IsBlank() const { return name_ == "_"; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// The bindings of one activation and the one it was activated under.
struct LocalActivation {
  const LocalActivation* parent = nullptr;
  std::vector<std::pair<const std::string*, Value>> bindings;
};

// One use of a lambda by one evaluation of its function; owned by one thread from Activate to
// Close.
class LambdaActivation {
 public:
  // Stores argument i ("argument index %d out of range (len=%d)").
  Error SetArg(int64_t index, Value v);
  // Whether formal i is named (not blank); a function may skip computing blank arguments.
  bool IsArgBound(int64_t index) const;
  // Binds the named formals and evaluates the body; a constant body is returned at once.
  Result<Value> Eval(TCtx tctx);
  // Clears the activation and returns it to the pool; the activation must not be used after.
  void Close();

 private:
  friend class LambdaExpression;
  const LambdaExpression* expr_ = nullptr;
  Context ctx_;
  std::vector<Value> args_;
  LocalActivation activation_;
};

class LambdaExpression {
 public:
  LambdaExpression(std::vector<LocalIdentifierDecl> formals, GetterPtr body, BoolExprPtr body_expr);

  // Succeeds when the lambda has exactly n formals ("lambda should be defined with exactly %d
  // formal(s), but has %d").
  Error ValidateArity(int64_t n) const;
  std::vector<LocalIdentifierDecl> Formals() const { return formals_; }
  // An activation made current in a Context derived from ctx; fails before ValidateArity.
  Result<LambdaActivation*> Activate(const Context& ctx) const;

 private:
  friend class LambdaActivation;
  std::vector<LocalIdentifierDecl> formals_;
  GetterPtr body_;
  BoolExprPtr body_expr_;
  mutable std::atomic<bool> arity_validated_{false};
};
using LambdaExpressionPtr = std::shared_ptr<const LambdaExpression>;

// The current activation's value of a name, looked up outwards through the parents.
Result<Value> ResolveLocalIdentifierBinding(const Context& ctx, const std::string& name);
// ctx carrying the activation (its parent becomes the activation ctx held).
Context PushLocalActivation(const Context& ctx, LocalActivation* activation);

}  // namespace kes::ktl::dyn
