// The collection's expression language: a small, side-effect-free language for conditions and
// computed values in configurations ("attributes.logtag == 'F'", "lower(body.name)",
// "MetricName matches '^http_' && HasLabel('code')"). An expression is compiled once into a
// Program; a Program is immutable and may be run from any number of threads at once, each run on
// an Environment that supplies the variables and functions of that one evaluation.
//
// Grammar (lowest precedence first; binary operators are left-associative, ?: groups to the right):
//
//   expr        = or [ "?" expr ":" expr ]
//   or          = and { ( "||" | "or" ) and }
//   and         = comparison { ( "&&" | "and" ) comparison }
//   comparison  = additive { ( "==" | "!=" | "<" | "<=" | ">" | ">=" | "in" | "matches"
//                            | "contains" | "startsWith" | "endsWith" ) additive }
//   additive    = multiplicative { ( "+" | "-" ) multiplicative }
//   multiplicative = unary { ( "*" | "/" | "%" ) unary }
//   unary       = ( "!" | "not" | "-" ) unary | postfix
//   postfix     = primary { "." name | "[" expr "]" }
//   primary     = literal | name | name "(" [ expr { "," expr } ] ")" | "(" expr ")"
//   literal     = integer | float | string | "true" | "false" | "nil"
//
// Lexical rules: names are ASCII letters, digits, "_" and "$", not starting with a digit ("$" alone
// is a name). Integers are decimal digits within int64; floats have a fraction and/or an exponent
// ("1.5", "2e3", "1.5e-3"). Strings are in single or double quotes with the escapes \\ \' \" \n \r
// \t \0 \xHH \uHHHH. White space separates tokens. The words true false nil not and or in matches
// contains startsWith endsWith are reserved.
//
// Semantics:
// - Names are looked up in the environment when the expression runs; a name the environment does not
//   define is nil. `.name` and `[key]` read a map's entry, `[i]` a list's element (from 0); a missing
//   key, an index out of range and any access on nil give nil. Access on other values fails.
// - `!`/`not`, `&&`/`and`, `||`/`or` and the condition of `?:` take booleans only. `&&` and `||`
//   stop at the first operand that decides the result; `?:` evaluates one branch.
// - Arithmetic on integers stays integer (overflow fails); with a float operand it is float. `/`
//   always divides as floats; `%` takes integers; integer division by zero fails. `+` also joins two
//   texts.
// - `==` and `!=` compare any values (1 == 1.0; values of different kinds are unequal);
//   `< <= > >=` compare two numbers or two texts.
// - `x in list` tests membership, `key in map` whether the map holds the key; `x in nil` is false.
// - `s matches re` (RE2 syntax, unanchored), `s contains t`, `s startsWith t`, `s endsWith t` take
//   texts; nil on the left gives false. A literal pattern is compiled with the expression, so a
//   bad one fails compilation.
// - Calls: the builtins `len(x)` (bytes of a text, elements of a list or map, 0 for nil),
//   `lower(s)` and `upper(s)` (Unicode simple case mapping), and otherwise the environment's
//   function of that name (Environment::Call).
//
// Bounds: sources longer than kMaxSourceLength bytes and trees deeper than kMaxDepth levels are
// refused when parsing (ast.h), so compilation and evaluation never recurse past a fixed depth.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/exprlang/ast.h"
#include "collection/pkg/exprlang/value.h"
#include "core/base/result.h"

namespace kes::exprlang {

// What one evaluation sees. Implementations are used by one thread during a run.
class Environment {
 public:
  virtual ~Environment() = default;
  // The value of the variable, nil when the environment does not define it.
  virtual Value Get(std::string_view name) const = 0;
  // Calls the environment's function `name`. The default calls the Function value that Get(name)
  // returns and fails with "unknown function NAME" when it is not a function.
  virtual Result<Value> Call(std::string_view name, std::span<const Value> args) const;
};

// An environment over a map of variables; functions are Function values in the map.
class MapEnvironment : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(Map vars) : vars_(std::move(vars)) {}
  Value Get(std::string_view name) const override;
  Map& vars() { return vars_; }
  const Map& vars() const { return vars_; }

 private:
  Map vars_;
};

// The scratch space of one evaluation (its value stack). A machine serves one run at a time; take
// one per thread from the pool (PooledMachine) and reuse it for many runs.
class Machine {
 public:
  Machine() = default;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

 private:
  friend class Program;
  friend class PooledMachine;
  std::vector<Value> stack_;
};

// A machine taken from the process-wide pool for the lifetime of this object and given back (emptied)
// when it ends.
class PooledMachine {
 public:
  PooledMachine();
  ~PooledMachine();
  PooledMachine(const PooledMachine&) = delete;
  PooledMachine& operator=(const PooledMachine&) = delete;
  Machine& operator*() const { return *m_; }
  Machine* operator->() const { return m_; }

 private:
  Machine* m_;
};

// Compile options, applied in the order given.
struct CompileOptions {
  // Rewrites applied to the syntax tree, in order, after parsing and before compiling.
  std::vector<std::function<void(Node&)>> patchers;
  // The result must be a boolean: an expression whose result is provably not one fails to compile
  // with "expected bool, but expression returns TYPE", and a run whose result is not a boolean fails
  // with "expected bool, but got TYPE".
  bool expect_bool = false;
};
using Option = std::function<void(CompileOptions&)>;

// Calls visitor(node) for every node of the tree before it is compiled (see Walk).
Option Patch(std::function<void(Node&)> visitor);
// Requires a boolean result (CompileOptions::expect_bool).
Option AsBool();

class Program {
 public:
  // Runs the program on a machine taken from the pool for this one run.
  [[nodiscard]] Result<Value> Run(const Environment& env) const;
  // Runs the program on the caller's machine (a thread running many evaluations keeps one).
  [[nodiscard]] Result<Value> Run(Machine& machine, const Environment& env) const;

  // The source text and the (patched) syntax tree the program was compiled from.
  std::string_view Source() const;
  const Node& Ast() const;

  struct Impl;

 private:
  friend Result<Program> Compile(std::string_view source, std::span<const Option> options);
  explicit Program(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Parses, patches and compiles an expression. Fails with the parser's error, a builtin called
// with the wrong number of arguments ("len expects 1 argument, got 2 at column N"), a literal
// pattern that RE2 refuses ("invalid pattern in matches at column N: error parsing regexp: ..."),
// or the boolean option's error. Functions of the environment are looked up when the program runs.
[[nodiscard]] Result<Program> Compile(std::string_view source, std::span<const Option> options);
[[nodiscard]] inline Result<Program> Compile(std::string_view source, std::initializer_list<Option> options = {}) {
  return Compile(source, std::span<const Option>(options.begin(), options.size()));
}

}  // namespace kes::exprlang
