// The compiler (syntax tree to a flat list of stack-machine instructions) and the machine that runs
// them. The compiler recurses over a tree whose depth the parser bounds; the machine is one loop.
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "collection/internal/common/regex/regex.h"
#include "collection/pkg/exprlang/exprlang.h"
#include "core/base/pool.h"

namespace kes::exprlang {
namespace {

// Compile parses the source, lets patch visitors edit the tree, and has the compiler append
// postfix instructions to a Program::Impl while tracking a rough static type for the boolean
// option. Instructions refer by index to the constant, name and regex tables in that same Impl,
// which a run reads without changing, apart from the pattern cache. Run keeps operands on the
// machine's stack, and every complete subexpression leaves exactly one value there, so the last
// one left is the answer. An error at any stage ends the work at once and is returned as a Result.
enum class Code : uint8_t {
  kConst,        // push consts[a]
  kName,         // push env.Get(names[a])
  kMember,       // x -> x.names[a]
  kIndex,        // x i -> x[i]
  kUnary,        // x -> op x
  kBinary,       // x y -> x op y
  kMatchConst,   // s -> s matches regexes[a]
  kAnd,          // b: false -> keep it and jump to a; true -> pop it
  kOr,           // b: true -> keep it and jump to a; false -> pop it
  kCheckBool,    // the right operand of && or || (op) must be a boolean
  kJumpIfFalse,  // pop the condition of ?: and jump to a when it is false
  kJump,         // jump to a
  kBuiltin,      // builtin a on b arguments
  kCall,         // the environment's function names[a] on b arguments
};

enum Builtin : int32_t { kLen, kLower, kUpper };

// The meaning of a and b depends on the code, as listed at Code. For && and || the op serves only
// to name the operator in errors, and pos lets a failure while running point back at the source.
struct Instr {
  Code code;
  Op op = Op::kNone;
  int32_t a = 0;
  int32_t b = 0;
  size_t pos = 0;
};

// What the compiler knows of a subtree's result, for the boolean option.
enum class Static { kUnknown, kBool, kNil, kInt, kFloat, kString, kNumber, kNumberOrString, kNonBool };

// The default branch also covers kUnknown, so callers must rule that out first, as Compile does.
std::string_view StaticName(Static s) {
  switch (s) {
    case Static::kNil: return "nil";
    case Static::kInt: return "int64";
    case Static::kFloat: return "float64";
    case Static::kString: return "string";
    case Static::kNumber: return "a number";
    case Static::kNumberOrString: return "a number or string";
    case Static::kNonBool: return "a non-boolean value";
    default: return "bool";
  }
}

// Kinds without a static counterpart become kUnknown, which defers the boolean check to the run
// instead of rejecting the program.
Static StaticOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool: return Static::kBool;
    case Value::Kind::kNil: return Static::kNil;
    case Value::Kind::kInt: return Static::kInt;
    case Value::Kind::kFloat: return Static::kFloat;
    case Value::Kind::kString: return Static::kString;
    default: return Static::kUnknown;
  }
}

// kNumberOrString is left out because the value may still turn out to be a string.
bool IsNumeric(Static s) { return s == Static::kInt || s == Static::kFloat || s == Static::kNumber; }

// Positions are counted from zero and printed from one, so pos 0 reads "at column 1".
std::string Col(size_t pos) { return fmt::format("at column {}", pos + 1); }

// s with every code point mapped by ICU's simple (one-to-one) case mapping; bytes that are not
// well-formed UTF-8 are kept.
std::string MapCase(std::string_view s, bool upper) {
  // The reserved size is only a first guess, since a mapped character can need a different number
  // of bytes than the original.
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 r;
    // U8_NEXT moves i past at least one byte even on bad input, so the loop always ends; a
    // negative r marks the ill-formed bytes from start up to i.
    U8_NEXT(p, i, n, r);
    if (r < 0) {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    // A one-to-one mapping cannot expand a character, so upper turns "straße" into "STRAßE", not
    // "STRASSE".
    const UChar32 m = upper ? u_toupper(r) : u_tolower(r);
    char buf[U8_MAX_LENGTH];
    int32_t k = 0;
    U8_APPEND_UNSAFE(buf, k, m);
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

}  // namespace

// The index tables belong together with code: an operand such as names[a] has meaning only within
// the same Impl. Variables, fields and called functions share the one names table. The tree is
// kept after compilation because Program::Ast hands out a reference to it.
struct Program::Impl {
  std::string source;
  NodePtr ast;
  std::vector<Instr> code;
  std::vector<Value> consts;
  std::vector<std::string> names;
  std::vector<regex::Regexp> regexes;
  bool expect_bool = false;
  // Patterns of `matches` computed when running.
  mutable regex::CompileCache pattern_cache;
};

namespace {

class Compiler {
 public:
  explicit Compiler(Program::Impl& p) : p_(p) {}

  // Emits the code for n after the code of its operands and returns what is known of the result's
  // type. On an error the Impl is left half filled, and Compile discards it. The type never
  // changes the emitted instructions; it only lets Compile reject some non-boolean programs early.
  Result<Static> Emit(const Node& n) {
    switch (n.kind) {
      case NodeKind::kLiteral:
        Push(Code::kConst, n.pos, Const(n.literal));
        return StaticOf(n.literal);
      case NodeKind::kIdentifier:
        Push(Code::kName, n.pos, Name(n.name));
        return Static::kUnknown;
      case NodeKind::kMember: {
        if (auto r = Emit(*n.children[0]); !r.ok()) return r;
        Push(Code::kMember, n.pos, Name(n.name));
        return Static::kUnknown;
      }
      case NodeKind::kIndex: {
        if (auto r = Emit(*n.children[0]); !r.ok()) return r;
        if (auto r = Emit(*n.children[1]); !r.ok()) return r;
        Push(Code::kIndex, n.pos);
        return Static::kUnknown;
      }
      case NodeKind::kUnary: {
        auto r = Emit(*n.children[0]);
        if (!r.ok()) return r;
        Push(Code::kUnary, n.pos, 0, 0, n.op);
        // The machine rejects a non-boolean operand of !, so a result that exists is certainly a
        // boolean. Negation likewise yields a number or fails, and keeps the operand's exact
        // numeric type when that is known.
        if (n.op == Op::kNot) return Static::kBool;
        return IsNumeric(*r) ? *r : Static::kNumber;
      }
      case NodeKind::kBinary: return EmitBinary(n);
      case NodeKind::kConditional: {
        if (auto r = Emit(*n.children[0]); !r.ok()) return r;
        // Both jumps are pushed with target 0 and filled in once the target is known. They are
        // held as indexes because later pushes may reallocate the vector. For c ? 1 : 2 the code
        // is 0 kName, 1 kJumpIfFalse to 4, 2 kConst, 3 kJump to 5, 4 kConst, so exactly one branch
        // leaves a value.
        const size_t jf = Push(Code::kJumpIfFalse, n.pos);
        auto yes = Emit(*n.children[1]);
        if (!yes.ok()) return yes;
        const size_t j = Push(Code::kJump, n.pos);
        p_.code[jf].a = Here();
        auto no = Emit(*n.children[2]);
        if (!no.ok()) return no;
        p_.code[j].a = Here();
        // If one branch may be a boolean the answer depends on the condition, so c ? 1 : true
        // stays unknown and is checked when running. Two different types that are both surely not
        // boolean, as in c ? 1 : "x", merge into kNonBool and can be rejected early.
        if (*yes == *no) return *yes;
        if (*yes == Static::kUnknown || *no == Static::kUnknown || *yes == Static::kBool || *no == Static::kBool) {
          return Static::kUnknown;
        }
        return Static::kNonBool;
      }
      case NodeKind::kCall: return EmitCall(n);
    }
    return Static::kUnknown;
  }

 private:
  Result<Static> EmitBinary(const Node& n) {
    const Node& l = *n.children[0];
    const Node& r = *n.children[1];
    if (n.op == Op::kAnd || n.op == Op::kOr) {
      if (auto s = Emit(l); !s.ok()) return s;
      const size_t jump = Push(n.op == Op::kAnd ? Code::kAnd : Code::kOr, n.pos, 0, 0, n.op);
      if (auto s = Emit(r); !s.ok()) return s;
      Push(Code::kCheckBool, n.pos, 0, 0, n.op);
      // The target lies behind the kCheckBool, since a short-circuited left operand has already
      // been checked. For a && b the code is 0 kName, 1 kAnd to 4, 2 kName, 3 kCheckBool; a false
      // a stays on the stack as the result and b is never read.
      p_.code[jump].a = Here();
      return Static::kBool;
    }
    auto ls = Emit(l);
    if (!ls.ok()) return ls;
    // A literal pattern is compiled here once, so a bad one fails compilation instead of a run. It
    // is not emitted as an operand, which is why kMatchConst finds just the text on the stack
    // while kBinary expects two values.
    if (n.op == Op::kMatches && r.kind == NodeKind::kLiteral) {
      if (!r.literal.IsString()) {
        return NewError(fmt::format("matches: pattern must be a string, got {} {}", TypeName(r.literal), Col(r.pos)));
      }
      auto re = regex::Compile(r.literal.AsString());
      if (!re.ok()) return Wrap(re.error(), fmt::format("invalid pattern in matches {}", Col(r.pos)));
      p_.regexes.push_back(std::move(*re));
      Push(Code::kMatchConst, n.pos, static_cast<int32_t>(p_.regexes.size() - 1));
      return Static::kBool;
    }
    auto rs = Emit(r);
    if (!rs.ok()) return rs;
    Push(Code::kBinary, n.pos, 0, 0, n.op);
    switch (n.op) {
      case Op::kAdd:
        // Unknown operands end up at kNumberOrString, which is still enough to reject a sum where
        // a boolean is required, because + yields nothing else.
        if (*ls == Static::kString && *rs == Static::kString) return Static::kString;
        if (*ls == Static::kInt && *rs == Static::kInt) return Static::kInt;
        if (IsNumeric(*ls) && IsNumeric(*rs)) return Static::kNumber;
        return Static::kNumberOrString;
      case Op::kSub:
      case Op::kMul:
        if (*ls == Static::kInt && *rs == Static::kInt) return Static::kInt;
        return Static::kNumber;
      case Op::kDiv: return Static::kFloat;
      case Op::kMod: return Static::kInt;
      default: return Static::kBool;
    }
  }

  Result<Static> EmitCall(const Node& n) {
    static constexpr std::pair<std::string_view, Builtin> kBuiltins[] = {
        {"len", kLen}, {"lower", kLower}, {"upper", kUpper}};
    // Builtin names are tried first, so a function of the environment called "len" cannot be
    // reached by a call, although the identifier len still reads the environment.
    for (const auto& [name, id] : kBuiltins) {
      if (n.name != name) continue;
      if (n.children.size() != 1) {
        return NewError(fmt::format("{} expects 1 argument, got {} {}", name, n.children.size(), Col(n.pos)));
      }
      if (auto r = Emit(*n.children[0]); !r.ok()) return r;
      Push(Code::kBuiltin, n.pos, id, 1);
      return id == kLen ? Static::kInt : Static::kString;
    }
    // Arguments are emitted left to right, so they lie on the stack in call order and can be
    // passed as one contiguous span.
    for (const auto& arg : n.children) {
      if (auto r = Emit(*arg); !r.ok()) return r;
    }
    Push(Code::kCall, n.pos, Name(n.name), static_cast<int32_t>(n.children.size()));
    return Static::kUnknown;
  }

  size_t Push(Code c, size_t pos, int32_t a = 0, int32_t b = 0, Op op = Op::kNone) {
    p_.code.push_back(Instr{c, op, a, b, pos});
    return p_.code.size() - 1;
  }
  int32_t Here() const { return static_cast<int32_t>(p_.code.size()); }
  int32_t Const(const Value& v) {
    p_.consts.push_back(v);
    return static_cast<int32_t>(p_.consts.size() - 1);
  }
  // Equal names share a slot: a.b + a.c fills the table with a, b, c, and both reads of a use
  // index 0. Constants, by contrast, get a new slot each time.
  int32_t Name(const std::string& s) {
    for (size_t i = 0; i < p_.names.size(); ++i) {
      if (p_.names[i] == s) return static_cast<int32_t>(i);
    }
    p_.names.push_back(s);
    return static_cast<int32_t>(p_.names.size() - 1);
  }

  Program::Impl& p_;
};

Error OperandError(Op op, const Value& a, const Value& b, size_t pos) {
  return NewError(fmt::format("invalid operation: {} {} {} {}", TypeName(a), OpName(op), TypeName(b), Col(pos)));
}

Error MustBeBool(std::string_view what, const Value& v, size_t pos) {
  return NewError(fmt::format("{} must be bool, got {} {}", what, TypeName(v), Col(pos)));
}

// Strings only add to strings; there is no conversion, so "a" + 1 is an error. Two integers stay
// integers except under division, and any float operand turns the result into a float.
Result<Value> Arith(Op op, const Value& a, const Value& b, size_t pos) {
  if (op == Op::kAdd && a.IsString() && b.IsString()) {
    std::string s;
    s.reserve(a.AsString().size() + b.AsString().size());
    s += a.AsString();
    s += b.AsString();
    return Value::String(std::move(s));
  }
  if (!a.IsNumber() || !b.IsNumber()) return OperandError(op, a, b, pos);
  // Division always works in floating point, so 7 / 2 is 3.5, and it comes before the integer
  // branch for that reason.
  if (op == Op::kDiv) return Value::Float(a.AsNumber() / b.AsNumber());
  if (op == Op::kMod) {
    if (a.kind() != Value::Kind::kInt || b.kind() != Value::Kind::kInt) return OperandError(op, a, b, pos);
    if (b.AsInt() == 0) return NewError(fmt::format("integer modulo by zero {}", Col(pos)));
    // The smallest int64 modulo -1 overflows in C++ and can trap, while the remainder by -1 is 0
    // for every integer. Otherwise the sign follows the left operand: -7 % 3 is -1.
    if (b.AsInt() == -1) return Value::Int(0);
    return Value::Int(a.AsInt() % b.AsInt());
  }
  // The checked builtins report a result outside int64 as an error instead of wrapping round.
  if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) {
    int64_t r = 0;
    bool overflow = false;
    switch (op) {
      case Op::kAdd: overflow = __builtin_add_overflow(a.AsInt(), b.AsInt(), &r); break;
      case Op::kSub: overflow = __builtin_sub_overflow(a.AsInt(), b.AsInt(), &r); break;
      default: overflow = __builtin_mul_overflow(a.AsInt(), b.AsInt(), &r); break;
    }
    if (overflow) return NewError(fmt::format("integer overflow in {} {}", OpName(op), Col(pos)));
    return Value::Int(r);
  }
  const double x = a.AsNumber();
  const double y = b.AsNumber();
  switch (op) {
    case Op::kAdd: return Value::Float(x + y);
    case Op::kSub: return Value::Float(x - y);
    default: return Value::Float(x * y);
  }
}

// Two integers are compared exactly and only a mixed or float pair goes through double. Strings
// are ordered by bytes, not by any locale.
Result<Value> Compare(Op op, const Value& a, const Value& b, size_t pos) {
  int c = 0;  // -1, 0, 1; 2 for unordered (NaN)
  if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) {
    c = a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt() ? 1 : 0;
  } else if (a.IsNumber() && b.IsNumber()) {
    const double x = a.AsNumber();
    const double y = b.AsNumber();
    c = x < y ? -1 : x > y ? 1 : x == y ? 0 : 2;
  } else if (a.IsString() && b.IsString()) {
    const int r = a.AsString().compare(b.AsString());
    c = r < 0 ? -1 : r > 0 ? 1 : 0;
  } else {
    return OperandError(op, a, b, pos);
  }
  // An unordered pair has c == 2, which none of the tests accept, so all four comparisons with NaN
  // are false.
  switch (op) {
    case Op::kLt: return Value::Bool(c == -1);
    case Op::kLe: return Value::Bool(c == -1 || c == 0);
    case Op::kGt: return Value::Bool(c == 1);
    default: return Value::Bool(c == 1 || c == 0);
  }
}

// Lists are searched with the language's own equality, so 1 in a list holding 1.0 is true; maps
// are searched by key, not by value. A nil container holds nothing, which makes a missing variable
// yield false rather than an error.
Result<Value> In(const Value& x, const Value& c, size_t pos) {
  switch (c.kind()) {
    case Value::Kind::kNil: return Value::Bool(false);
    case Value::Kind::kList:
      for (const auto& e : c.AsList()) {
        if (e == x) return Value::Bool(true);
      }
      return Value::Bool(false);
    case Value::Kind::kMap:
      if (x.IsNil()) return Value::Bool(false);
      if (!x.IsString()) return OperandError(Op::kIn, x, c, pos);
      return Value::Bool(c.AsMap().find(x.AsString()) != c.AsMap().end());
    default: return OperandError(Op::kIn, x, c, pos);
  }
}

// contains, startsWith, endsWith and matches with a pattern computed when running.
Result<Value> TextOp(const Program::Impl& p, Op op, const Value& s, const Value& t, size_t pos) {
  // This test comes before any look at t, so a nil text gives false even when the right operand
  // has the wrong type or is an invalid pattern.
  if (s.IsNil()) return Value::Bool(false);
  if (!s.IsString()) {
    return NewError(fmt::format("{}: left operand must be a string, got {} {}", OpName(op), TypeName(s), Col(pos)));
  }
  if (!t.IsString()) {
    return NewError(fmt::format("{}: {} must be a string, got {} {}", OpName(op),
                                op == Op::kMatches ? "pattern" : "right operand", TypeName(t), Col(pos)));
  }
  std::string_view a = s.AsString();
  std::string_view b = t.AsString();
  switch (op) {
    case Op::kContains: return Value::Bool(a.find(b) != std::string_view::npos);
    case Op::kStartsWith: return Value::Bool(a.starts_with(b));
    case Op::kEndsWith: return Value::Bool(a.ends_with(b));
    default: {
      auto re = p.pattern_cache.Get(b);
      if (!re.ok()) return Wrap(re.error(), fmt::format("invalid pattern in matches {}", Col(pos)));
      // The match is unanchored: "abc" matches "b" is true, and a pattern needs ^ and $ to cover
      // the whole text.
      return Value::Bool(RE2::PartialMatch(a, **re));
    }
  }
}

// Serves both x.name and x[i]. Nil, a missing key and an index outside the list all yield nil, so
// a.b.c is nil when b is absent; a key of the wrong type is an error.
Result<Value> Access(const Value& x, const Value& key, size_t pos) {
  switch (x.kind()) {
    case Value::Kind::kNil: return Value();
    case Value::Kind::kMap: {
      if (!key.IsString()) return NewError(fmt::format("map key must be a string, got {} {}", TypeName(key), Col(pos)));
      auto it = x.AsMap().find(key.AsString());
      return it == x.AsMap().end() ? Value() : it->second;
    }
    case Value::Kind::kList: {
      if (key.kind() != Value::Kind::kInt) {
        return NewError(fmt::format("list index must be an integer, got {} {}", TypeName(key), Col(pos)));
      }
      const int64_t i = key.AsInt();
      // The sign is tested before the cast, as a negative index would otherwise become a huge
      // unsigned number. Negative indexes do not count from the end.
      if (i < 0 || static_cast<uint64_t>(i) >= x.AsList().size()) return Value();
      return x.AsList()[static_cast<size_t>(i)];
    }
    default:
      if (key.IsString()) {
        return NewError(fmt::format("cannot read field '{}' of {} {}", key.AsString(), TypeName(x), Col(pos)));
      }
      return NewError(fmt::format("cannot index {} {}", TypeName(x), Col(pos)));
  }
}

Result<Value> CallBuiltin(int32_t id, const Value& x, size_t pos) {
  if (id == kLen) {
    switch (x.kind()) {
      case Value::Kind::kNil: return Value::Int(0);
      // This counts bytes, not characters: len("é") is 2 in UTF-8. Nil has length 0, whereas lower
      // and upper reject it.
      case Value::Kind::kString: return Value::Int(static_cast<int64_t>(x.AsString().size()));
      case Value::Kind::kList: return Value::Int(static_cast<int64_t>(x.AsList().size()));
      case Value::Kind::kMap: return Value::Int(static_cast<int64_t>(x.AsMap().size()));
      default: return NewError(fmt::format("len: invalid argument of type {} {}", TypeName(x), Col(pos)));
    }
  }
  const bool upper = id == kUpper;
  if (!x.IsString()) {
    return NewError(fmt::format("{}: argument must be a string, got {} {}", upper ? "upper" : "lower", TypeName(x), Col(pos)));
  }
  return Value::String(MapCase(x.AsString(), upper));
}

}  // namespace

Result<Value> Environment::Call(std::string_view name, std::span<const Value> args) const {
  // Holding the value in a local keeps the shared function alive until the call returns. An absent
  // name and a name bound to something other than a function give the same error.
  Value f = Get(name);
  if (f.kind() != Value::Kind::kFunction) return NewError(fmt::format("unknown function {}", name));
  return f.AsFunction()(args);
}

Value MapEnvironment::Get(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? Value() : it->second;
}

PooledMachine::PooledMachine() : m_(ThreadLocalPool<Machine>::Get()) {}
PooledMachine::~PooledMachine() {
  // The stack is emptied before the machine goes back, so an idle pooled machine does not keep
  // lists or maps alive, even after a run that ended in an error.
  m_->stack_.clear();
  ThreadLocalPool<Machine>::Put(m_);
}

Option Patch(std::function<void(Node&)> visitor) {
  return [v = std::move(visitor)](CompileOptions& o) { o.patchers.push_back(v); };
}

Option AsBool() {
  return [](CompileOptions& o) { o.expect_bool = true; };
}

Result<Program> Compile(std::string_view source, std::span<const Option> options) {
  CompileOptions opts;
  for (const auto& o : options) o(opts);
  auto ast = Parse(source);
  if (!ast.ok()) return ast.error();
  // Patches run in the order of the options, each over the whole tree, so a later one sees the
  // edits of an earlier one. They must finish before Emit, which reads the tree once.
  for (const auto& patch : opts.patchers) Walk(**ast, patch);
  auto impl = std::make_shared<Program::Impl>();
  impl->source = std::string(source);
  impl->ast = std::move(*ast);
  impl->expect_bool = opts.expect_bool;
  auto type = Compiler(*impl).Emit(*impl->ast);
  if (!type.ok()) return type.error();
  // Only a surely wrong type is refused here: 1 + 2 fails with int64, while a plain variable is
  // unknown and passes on to the check at the end of Run.
  if (opts.expect_bool && *type != Static::kUnknown && *type != Static::kBool) {
    return NewError(fmt::format("expected bool, but expression returns {}", StaticName(*type)));
  }
  return Program(std::move(impl));
}

std::string_view Program::Source() const { return impl_->source; }
const Node& Program::Ast() const { return *impl_->ast; }

Result<Value> Program::Run(const Environment& env) const {
  PooledMachine m;
  return Run(*m, env);
}

Result<Value> Program::Run(Machine& machine, const Environment& env) const {
  const Impl& p = *impl_;
  auto& st = machine.stack_;
  // A failed run returns with operands still on the stack, so a reused machine has to be emptied
  // first. It also means that a function called by the expression must not run another program on
  // this same machine.
  st.clear();
  const size_t n = p.code.size();
  for (size_t pc = 0; pc < n; ++pc) {
    const Instr& in = p.code[pc];
    switch (in.code) {
      case Code::kConst: st.push_back(p.consts[static_cast<size_t>(in.a)]); break;
      case Code::kName: st.push_back(env.Get(p.names[static_cast<size_t>(in.a)])); break;
      case Code::kMember: {
        auto r = Access(st.back(), Value::String(p.names[static_cast<size_t>(in.a)]), in.pos);
        if (!r.ok()) return r;
        st.back() = std::move(*r);
        break;
      }
      case Code::kIndex: {
        // The operands are references into the stack, so the result must be complete before
        // anything is popped. Both stay in place during the call, and the result then overwrites
        // the slot of x.
        auto r = Access(st[st.size() - 2], st.back(), in.pos);
        if (!r.ok()) return r;
        st.pop_back();
        st.back() = std::move(*r);
        break;
      }
      case Code::kUnary: {
        Value& x = st.back();
        if (in.op == Op::kNot) {
          if (!x.IsBool()) return MustBeBool("operand of !", x, in.pos);
          x = Value::Bool(!x.AsBool());
        } else if (x.kind() == Value::Kind::kInt) {
          // The smallest int64 has no positive counterpart, so negating it would overflow.
          if (x.AsInt() == std::numeric_limits<int64_t>::min()) {
            return NewError(fmt::format("integer overflow in - {}", Col(in.pos)));
          }
          x = Value::Int(-x.AsInt());
        } else if (x.kind() == Value::Kind::kFloat) {
          x = Value::Float(-x.AsFloat());
        } else {
          return NewError(fmt::format("invalid operation: -{} {}", TypeName(x), Col(in.pos)));
        }
        break;
      }
      case Code::kBinary: {
        const Value& a = st[st.size() - 2];
        const Value& b = st.back();
        Result<Value> r = Value();
        switch (in.op) {
          case Op::kEq: r = Value::Bool(a == b); break;
          case Op::kNe: r = Value::Bool(!(a == b)); break;
          case Op::kLt:
          case Op::kLe:
          case Op::kGt:
          case Op::kGe: r = Compare(in.op, a, b, in.pos); break;
          case Op::kIn: r = In(a, b, in.pos); break;
          case Op::kMatches:
          case Op::kContains:
          case Op::kStartsWith:
          case Op::kEndsWith: r = TextOp(p, in.op, a, b, in.pos); break;
          default: r = Arith(in.op, a, b, in.pos); break;
        }
        if (!r.ok()) return r;
        st.pop_back();
        st.back() = std::move(*r);
        break;
      }
      case Code::kMatchConst: {
        Value& s = st.back();
        if (s.IsNil()) {
          s = Value::Bool(false);
        } else if (!s.IsString()) {
          return NewError(fmt::format("matches: left operand must be a string, got {} {}", TypeName(s), Col(in.pos)));
        } else {
          s = Value::Bool(RE2::PartialMatch(s.AsString(), *p.regexes[static_cast<size_t>(in.a)]));
        }
        break;
      }
      case Code::kAnd:
      case Code::kOr: {
        const Value& x = st.back();
        if (!x.IsBool()) return MustBeBool(fmt::format("operand of {}", OpName(in.op)), x, in.pos);
        // One test serves both operators: && keeps a false operand and || keeps a true one. The
        // target is reduced by one because the loop increments pc afterwards.
        if (x.AsBool() == (in.code == Code::kOr)) {
          pc = static_cast<size_t>(in.a) - 1;
        } else {
          st.pop_back();
        }
        break;
      }
      case Code::kCheckBool:
        if (!st.back().IsBool()) return MustBeBool(fmt::format("operand of {}", OpName(in.op)), st.back(), in.pos);
        break;
      case Code::kJumpIfFalse: {
        if (!st.back().IsBool()) return MustBeBool("condition of ?:", st.back(), in.pos);
        // The condition is copied before the pop destroys it; neither branch expects it on the
        // stack.
        const bool c = st.back().AsBool();
        st.pop_back();
        if (!c) pc = static_cast<size_t>(in.a) - 1;
        break;
      }
      case Code::kJump: pc = static_cast<size_t>(in.a) - 1; break;
      case Code::kBuiltin: {
        auto r = CallBuiltin(in.a, st.back(), in.pos);
        if (!r.ok()) return r;
        st.back() = std::move(*r);
        break;
      }
      case Code::kCall: {
        const auto argc = static_cast<size_t>(in.b);
        const std::string& name = p.names[static_cast<size_t>(in.a)];
        // The span points straight into the stack and is valid only during this call, so a
        // function that needs an argument later must copy it. The arguments are removed only once
        // the result is in hand.
        auto r = env.Call(name, std::span<const Value>(st.data() + st.size() - argc, argc));
        if (!r.ok()) return WithCause(fmt::format("{} {}", r.error().Message(), Col(in.pos)), r.error());
        st.resize(st.size() - argc);
        st.push_back(std::move(*r));
        break;
      }
    }
  }
  Value result = std::move(st.back());
  st.clear();
  // Catches what the static check could not decide, such as a variable that turns out to hold a
  // number or nil.
  if (p.expect_bool && !result.IsBool()) return NewError(fmt::format("expected bool, but got {}", TypeName(result)));
  return result;
}

}  // namespace kes::exprlang
