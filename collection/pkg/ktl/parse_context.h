// The state of one parse and the builders that turn syntax trees into getters, expressions and
// conditions. Used only by the parser and the tests of the language core.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "collection/pkg/ktl/boolexpr.h"
#include "collection/pkg/ktl/functions.h"
#include "collection/pkg/ktl/grammar.h"
#include "collection/pkg/ktl/lambda.h"
#include "collection/pkg/ktl/parser.h"
#include "collection/pkg/ktl/paths.h"

namespace kes::ktl::dyn {

class ParseContext {
 public:
  explicit ParseContext(const Parser& parser) : parser_(parser) {}

  Result<GetterPtr> NewGetter(const grammar::ValueNode& v);
  Result<GetterPtr> NewGetterFromConverter(const grammar::Call& c);
  Result<Expr> NewFunctionCall(const grammar::Call& c);
  Result<BoolExprPtr> NewBoolExpr(const grammar::BooleanExpression* e);
  Result<GetSetterPtr> BuildGetSetterFromPath(const grammar::PathNode& p);
  Result<KeyList> NewKeys(const std::vector<std::shared_ptr<const grammar::KeyNode>>& keys);
  Result<GetterPtr> EvaluateMathExpression(const grammar::MathExpression& m);
  Result<LambdaExpressionPtr> NewLambdaExpression(const grammar::LambdaExpr& l);

 private:
  Result<GetterPtr> NewGetterFromLiteral(const grammar::MathExprLiteral& l, bool* handled);
  Result<BoolExprPtr> NewBooleanTermEvaluator(const grammar::Term* t);
  Result<BoolExprPtr> NewBooleanValueEvaluator(const grammar::BooleanValue* b);
  Result<BoolExprPtr> NewComparisonExpr(const grammar::Comparison* c);
  Error BuildArgs(const grammar::Call& c, Arguments& args);
  Result<std::any> BuildArg(const grammar::ValueNode* v, ParamKind kind);
  Result<std::any> BuildSliceArg(const grammar::ValueNode* v, ParamKind kind);
  Result<std::any> BuildFunctionGetterArg(const grammar::Argument& a);
  Result<std::unique_ptr<BasePath>> NewPath(const grammar::PathNode& p);
  Error Validate(BasePath& first);
  Result<GetSetterPtr> ParsePath(BasePath& first);
  Result<GetterPtr> EvaluateAddSubTerm(const grammar::AddSubTerm& t);
  Result<GetterPtr> EvaluateMathValue(const grammar::MathValue& v);
  std::string TypedName(std::string_view getter) const;

  const Parser& parser_;
  grammar::LocalScopeStack scopes_;
};

// Applies index keys to a value, in order.
Result<Value> GetIndexedValue(const Context& ctx, TCtx tctx, const Value& v, const KeyList& keys);
// snake_case or camelCase to the UpperCamelCase of a parameter name.
std::string ArgumentNameToFieldName(std::string_view name);
// Checks that the context's parser used every segment and every set of keys.
Error IsComplete(const BasePath& first);

}  // namespace kes::ktl::dyn
