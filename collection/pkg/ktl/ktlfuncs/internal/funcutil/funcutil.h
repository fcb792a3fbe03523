// Support for the library functions that take lambdas: one activation per call, closed on every
// way out; argument binding; lambda results of a required type; sources that are a list or a map.
//
// The order of use: the function validates the lambda's arity once, when it is created; each of
// its evaluations calls Activate, then EvaluateFunction per element (or SetLambdaArgs and
// EvaluateLambdaActivation), and the activation closes when it goes out of scope.
#pragma once

#include <span>
#include <string>

#include "collection/pkg/ktl/getters.h"
#include "collection/pkg/ktl/lambda.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace kes::ktl::ktlfuncs::funcutil {

using dyn::Value;

// A lambda activated for one call of a function. Closes the activation (returning it to the
// lambda's pool) when destroyed.
class Activation {
 public:
  // The lambda's activation in a context derived from ctx; the core's error when its arity was
  // not validated.
  static Result<Activation> Activate(const dyn::LambdaExpression& lambda, const Context& ctx);

  Activation(Activation&& other) noexcept : a_(other.a_) { other.a_ = nullptr; }
  Activation& operator=(Activation&&) = delete;
  Activation(const Activation&) = delete;
  ~Activation() {
    if (a_ != nullptr) a_->Close();
  }

  dyn::LambdaActivation& get() const { return *a_; }

 private:
  explicit Activation(dyn::LambdaActivation* a) : a_(a) {}
  dyn::LambdaActivation* a_;
};

// Stores the arguments in the activation's slots in order: a blank formal's slot gets nil, a named
// one the argument in its normal form (ktlcommon::NormalizeValue). The first slot that does not
// exist fails with "argument index %d out of range (len=%d)" and later arguments are not set. The
// arguments are moved from.
Error SetLambdaArgs(dyn::LambdaActivation& a, std::span<Value> args);

// Evaluates the activation with its arguments set and requires a result of type T:
//   bool: a bool, or a data-model value of kind Bool (its bool);
//   std::string: a text, or a data-model value of kind Str (a copy of its text);
//   Value: any result but nil, unchanged.
// Any other result fails with "lambda expression must return a value of type <T>, got <%T>", <T>
// being "bool", "string" or "<nil>" (for Value). Errors of the body are returned unchanged.
template <class T>
Result<T> EvaluateLambdaActivation(dyn::TCtx tctx, dyn::LambdaActivation& a);
template <>
Result<bool> EvaluateLambdaActivation<bool>(dyn::TCtx tctx, dyn::LambdaActivation& a);
template <>
Result<std::string> EvaluateLambdaActivation<std::string>(dyn::TCtx tctx, dyn::LambdaActivation& a);
template <>
Result<Value> EvaluateLambdaActivation<Value>(dyn::TCtx tctx, dyn::LambdaActivation& a);

// SetLambdaArgs, then EvaluateLambdaActivation.
template <class T>
Result<T> EvaluateFunction(dyn::TCtx tctx, dyn::LambdaActivation& a, std::span<Value> args) {
  if (Error err = SetLambdaArgs(a, args)) return err;
  return EvaluateLambdaActivation<T>(tctx, a);
}

// Reads a source that must be a list or a map. Yields a value of kind kPSlice or kPMap: a
// data-model list or map itself (the one held by a data-model value of kind Slice or Map, not a
// copy), or a new one converted from a plain list or plain string-keyed map. A read error or a
// conversion error is returned unchanged; any other value fails with "unsupported type provided:
// %T". A new container is owned by the yielded value (Value::Owned()).
Result<Value> GetSliceOrMapValue(const Context& ctx, dyn::TCtx tctx, const dyn::Getter& source);

}  // namespace kes::ktl::ktlfuncs::funcutil
