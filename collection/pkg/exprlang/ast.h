// The syntax tree of an expression, as Parse builds it. Callers may rewrite a tree between Parse
// and Compile (see Walk), for instance to redirect calls of one function to another.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/exprlang/value.h"
#include "core/base/result.h"

namespace kes::exprlang {

// Bounds on what Parse accepts, so that no input can drive the parser, the compiler or the
// evaluator (which recurse over the tree) past a fixed depth.
inline constexpr size_t kMaxSourceLength = 16384;  // bytes
inline constexpr int kMaxDepth = 100;               // levels of the syntax tree

enum class NodeKind {
  kLiteral,      // literal: nil, true/false, an integer, a float or a text
  kIdentifier,   // name: a variable of the environment
  kMember,       // children[0].name
  kIndex,        // children[0][children[1]]
  kUnary,        // op children[0]
  kBinary,       // children[0] op children[1]
  kConditional,  // children[0] ? children[1] : children[2]
  kCall,         // name(children...): a builtin or a function of the environment
};

enum class Op {
  kNone,
  // unary
  kNot, kNeg,
  // binary
  kMul, kDiv, kMod, kAdd, kSub,
  kEq, kNe, kLt, kLe, kGt, kGe,
  kIn, kMatches, kContains, kStartsWith, kEndsWith,
  kAnd, kOr,
};

// The operator's spelling in the language ("!", "*", "startsWith", "&&", ...).
std::string_view OpName(Op op);

struct Node;
using NodePtr = std::unique_ptr<Node>;

struct Node {
  NodeKind kind = NodeKind::kLiteral;
  size_t pos = 0;         // byte offset of the node's first token in the source
  Op op = Op::kNone;      // kUnary, kBinary
  std::string name;       // kIdentifier: the name; kMember: the field; kCall: the callee
  Value literal;          // kLiteral
  std::vector<NodePtr> children;
};

// Parses an expression. Errors name what was wrong and where ("unexpected token ')' at column 5").
// Fails with "expression too long: N bytes (limit 16384)" and "expression nested too deeply (limit
// 100 levels) at column N" beyond the bounds above.
Result<NodePtr> Parse(std::string_view source);

// Calls visit(node) for every node of the tree, parents before their children. The visitor may
// change the node it is given (its kind, name, literal or op); it must not add or remove children.
template <typename F>
void Walk(Node& root, F&& visit) {
  std::vector<Node*> todo{&root};
  while (!todo.empty()) {
    Node* n = todo.back();
    todo.pop_back();
    visit(*n);
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) todo.push_back(it->get());
  }
}

}  // namespace kes::exprlang
