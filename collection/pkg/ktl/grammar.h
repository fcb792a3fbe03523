// The syntax of the transformation language: tokens, syntax trees, the three parsers (statement,
// condition, value expression), the checks run on a parsed tree, the walk that finds paths, and
// the written form of paths and keys.
//
// Trees are immutable once parsed; nodes may be shared between parents (the parser memoises rules
// per token and reuses what it built while trying alternatives).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::ktl::grammar {

// Limits of one text: bytes and nesting of brackets ( [ {.
inline constexpr size_t kMaxTextBytes = 64 * 1024;
inline constexpr int kMaxNesting = 100;

struct Position {
  int offset = 0;  // bytes from the start, from 0
  int line = 1;    // from 1
  int column = 1;  // characters since the last line break, from 1
};

// Comparison operators: eq 0, ne 1, lt 2, lte 3, gte 4, gt 5.
enum class CompareOp : int { kEq = 0, kNe = 1, kLt = 2, kLte = 3, kGte = 4, kGt = 5 };
// "eq", "ne", ... and "UNKNOWN OP!" for another code.
std::string_view CompareOpString(CompareOp op);
// Arithmetic operators: add 0, sub 1, mult 2, div 3.
enum class MathOp : int { kAdd = 0, kSub = 1, kMult = 2, kDiv = 3 };
// "+", "-", "*", "/" and "UNKNOWN OP!" for another code.
std::string_view MathOpString(MathOp op);

struct ValueNode;
struct PathNode;
struct KeyNode;
struct MathExpression;
struct BooleanExpression;
struct LambdaExpr;

using ValuePtr = std::shared_ptr<const ValueNode>;

// An editor (lower-case name) or converter (upper-case name) call with the keys written after it.
struct Argument {
  std::string name;  // empty for a positional argument
  ValuePtr value;    // null when a function is passed by name
  std::optional<std::string> function_name;
};
struct Call {
  std::string function;
  std::vector<Argument> arguments;
  std::vector<std::shared_ptr<const KeyNode>> keys;
};
using CallPtr = std::shared_ptr<const Call>;

struct MathExprLiteral {
  CallPtr editor;
  CallPtr converter;
  std::optional<double> float_value;
  std::optional<int64_t> int_value;
  std::shared_ptr<const PathNode> path;
};
using LiteralPtr = std::shared_ptr<const MathExprLiteral>;

struct MathValue {
  std::optional<MathOp> unary_op;
  LiteralPtr literal;
  std::shared_ptr<const MathExpression> sub_expression;
};
struct AddSubTerm {
  std::shared_ptr<const MathValue> left;
  std::vector<std::pair<MathOp, std::shared_ptr<const MathValue>>> right;
};
struct MathExpression {
  std::shared_ptr<const AddSubTerm> left;
  std::vector<std::pair<MathOp, std::shared_ptr<const AddSubTerm>>> right;
};

struct KeyNode {
  std::optional<std::string> string_value;
  std::optional<int64_t> int_value;
  std::shared_ptr<const MathExpression> math_expression;
  LiteralPtr expression;  // never filled by the parser (the arithmetic alternative takes it first)
};
struct FieldNode {
  std::string name;
  std::vector<std::shared_ptr<const KeyNode>> keys;
};
struct PathNode {
  Position pos;
  std::string context;
  std::vector<FieldNode> fields;
};

struct LambdaBody {
  ValuePtr value;
  std::shared_ptr<const BooleanExpression> expr;
};
struct LambdaExpr {
  std::vector<std::string> params;  // "_" is a blank parameter
  LambdaBody body;
};

struct MapItem {
  std::string key;
  ValuePtr value;
};

struct ValueNode {
  bool is_nil = false;
  LiteralPtr literal;
  std::shared_ptr<const LambdaExpr> lambda;
  std::shared_ptr<const MathExpression> math_expression;
  std::optional<std::string> bytes;
  std::optional<std::string> string_value;
  std::optional<bool> bool_value;
  std::optional<std::string> enum_symbol;
  std::shared_ptr<const std::vector<MapItem>> map;
  std::shared_ptr<const std::vector<ValuePtr>> list;
};

struct Comparison {
  ValuePtr left;
  CompareOp op = CompareOp::kEq;
  ValuePtr right;
};
struct ConstExpr {
  std::optional<bool> boolean;
  CallPtr converter;
};
struct BooleanValue {
  bool negation = false;
  std::shared_ptr<const Comparison> comparison;
  std::shared_ptr<const ConstExpr> const_expr;
  std::shared_ptr<const BooleanExpression> sub_expr;
};
struct Term {
  std::shared_ptr<const BooleanValue> left;
  std::vector<std::shared_ptr<const BooleanValue>> right;  // each after "and"
};
struct BooleanExpression {
  std::shared_ptr<const Term> left;
  std::vector<std::shared_ptr<const Term>> right;  // each after "or"
};

struct ParsedStatement {
  CallPtr editor;     // null when the statement starts with a converter
  CallPtr converter;  // null when it starts with an editor
  std::shared_ptr<const BooleanExpression> where_clause;
};

// Parses a whole text with one of the three roots. A failure is "<line>:<column>: <message>"
// (the lexer's, the matching step's "unexpected token ..." at the furthest token any alternative
// reached, a literal conversion's, or a limit's).
Result<std::shared_ptr<const ParsedStatement>> ParseStatementText(std::string_view text);
Result<std::shared_ptr<const BooleanExpression>> ParseConditionText(std::string_view text);
Result<ValuePtr> ParseValueText(std::string_view text);

// The post-parse checks: indexed editors, lower-case functions used as values, lambdas returning
// lambdas. One failure, or several joined by "; ".
Error CheckForCustomError(const ParsedStatement& s);
Error CheckForCustomError(const BooleanExpression& e);
Error CheckForCustomError(const ValueNode& v);

// The paths of a tree in walk order, lambda parameters in scope left out.
std::vector<PathNode> GetParsedStatementPaths(const ParsedStatement& s);
std::vector<PathNode> GetConditionPaths(const BooleanExpression& e);
std::vector<PathNode> GetValuePaths(const ValueNode& v);

// Written forms for messages: resource.attributes[host][0]; a float expression key with ten
// decimals ([1.5000000000]); an arithmetic key as empty brackets.
std::string BuildOriginalText(const PathNode& p);
std::string BuildOriginalKeysText(const std::vector<std::shared_ptr<const KeyNode>>& keys);

// The tree walk, for the checks and path collection above and for tests.
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual void VisitConverter(const Call&) {}
  virtual void VisitEditor(const Call&) {}
  virtual void VisitLambdaBody(const LambdaBody&) {}
  virtual void VisitMathExprLiteral(const MathExprLiteral&) {}
  virtual void VisitPath(const PathNode&) {}
  virtual void VisitValue(const ValueNode&) {}
  // Local scopes: called around the body of a lambda when HasScopes() is true.
  virtual bool HasScopes() const { return false; }
  virtual void PushLocalIdentifiers(const std::vector<std::string>&) {}
  virtual void PopLocalIdentifiers() {}
};
void Accept(const ParsedStatement& s, Visitor& v);  // editor then where clause
void Accept(const BooleanExpression& e, Visitor& v);
void Accept(const ValueNode& n, Visitor& v);
void AcceptCall(const Call& c, bool editor, Visitor& v);

// A stack of sets of names, innermost last.
class LocalScopeStack {
 public:
  void Push(std::vector<std::string> names) { frames_.push_back(std::move(names)); }
  void Pop() {
    if (!frames_.empty()) frames_.pop_back();
  }
  bool Empty() const { return frames_.empty(); }
  bool InScope(std::string_view name) const;

 private:
  std::vector<std::vector<std::string>> frames_;
};

// The leading name of a path (its context, else its first field's name).
std::string_view LeadingName(const PathNode& p);

// A visitor that keeps the parameters of the lambdas it is inside of in scope while it walks (the
// blank parameter "_" names nothing), so that it can tell the paths that read a parameter.
class ScopedVisitor : public Visitor {
 public:
  bool HasScopes() const override { return true; }
  void PushLocalIdentifiers(const std::vector<std::string>& params) override;
  void PopLocalIdentifiers() override { scopes_.Pop(); }
  // Whether the path's leading name is a parameter of an enclosing lambda.
  bool IsLocal(const PathNode& p) const { return scopes_.InScope(LeadingName(p)); }

 private:
  LocalScopeStack scopes_;
};

}  // namespace kes::ktl::grammar
