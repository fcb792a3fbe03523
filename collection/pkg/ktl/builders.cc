// The builders of one parse: values, function calls and their arguments, paths and keys,
// arithmetic, lambdas and conditions.
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <climits>

#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"
#include "collection/pkg/ktl/parse_context.h"
#include "core/base/text.h"

namespace kes::ktl::dyn {

using ktlcommon::ElemKind;
using ktlcommon::Kind;
using ktlcommon::PlainList;

namespace {

// Built on first use and never destroyed, so the reference stays valid for the life of the
// process, including during shutdown.
const Error& ErrKeyExpressionNil() {
  static const Error* e = new Error(NewError("key expression returned nil, expected an int or string"));
  return *e;
}

// ---------------------------------------------------------------------------------------------
// Getters of lists, maps and converter calls

class ListGetter final : public Getter {
 public:
  // Used for lists with at least one element that is not a literal; NewListGetter folds the others
  // into a constant.
  explicit ListGetter(std::vector<GetterPtr> elems) : elems_(std::move(elems)) {}
  Result<Value> Get(const Context& ctx, TCtx tctx) const override {
    // A new list is built on each evaluation. Elements are evaluated in order, and the first
    // failure is returned as it is, without evaluating the rest.
    auto l = std::make_shared<PlainList>();
    l->reserve(elems_.size());
    for (const auto& g : elems_) {
      auto v = g->Get(ctx, tctx);
      if (!v.ok()) return v.error();
      l->push_back(std::move(*v));
    }
    return Value::List(std::move(l));
  }

 private:
  std::vector<GetterPtr> elems_;
};

// Builds a new map on each evaluation, and once at parse time when NewMapGetter folds a constant
// map. The keys are already unique, because ParseContext::NewGetter merges repeated ones.
class MapGetter final : public Getter {
 public:
  explicit MapGetter(std::vector<std::pair<std::string, GetterPtr>> entries) : entries_(std::move(entries)) {}
  Result<Value> Get(const Context& ctx, TCtx tctx) const override {
    auto m = pcommon::NewMap();
    m.EnsureCapacity(static_cast<int64_t>(entries_.size()));
    for (const auto& [k, g] : entries_) {
      auto v = g->Get(ctx, tctx);
      if (!v.ok()) return v.error();
      if (v->kind() == Kind::kPMap) {
        // Map values are copied into the result, so writing to the result later does not change
        // the map that the value came from.
        v->AsPMap().CopyTo(m.PutEmptyMap(k));
      } else if (v->kind() == Kind::kList && v->AsList() != nullptr) {
        // The list is converted element by element so that maps inside it are copied just like
        // top-level ones. For [{"a": 1}, 2] the first element takes the copy branch and the second
        // goes through FromRawValue.
        auto s = m.PutEmptySlice(k);
        s.EnsureCapacity(static_cast<int64_t>(v->AsList()->size()));
        for (const auto& e : *v->AsList()) {
          if (e.kind() == Kind::kPMap) {
            e.AsPMap().CopyTo(s.AppendEmpty().SetEmptyMap());
          } else if (Error err = ktlcommon::FromRawValue(e, s.AppendEmpty())) {
            return err;
          }
        }
      } else if (Error err = ktlcommon::FromRawValue(*v, m.PutEmpty(k))) {
        return err;
      }
    }
    return Value::OwnedPMap(std::move(m));
  }

 private:
  std::vector<std::pair<std::string, GetterPtr>> entries_;
};

// Runs a converter call and applies the keys written after it. The function was created at parse
// time; only its evaluation happens here.
class ExprGetter final : public Getter {
 public:
  ExprGetter(Expr expr, KeyList keys) : expr_(std::move(expr)), keys_(std::move(keys)) {}
  Result<Value> Get(const Context& ctx, TCtx tctx) const override {
    if (keys_.empty()) return expr_.Eval(ctx, tctx);  // returned in place, not moved
    auto v = expr_.Eval(ctx, tctx);
    if (!v.ok()) return v;
    // The converter's result lives only in this scope. GetIndexedValue takes care that an element
    // picked out of an owned result is owned too, so it can be returned.
    return GetIndexedValue(ctx, tctx, *v, keys_);
  }

 private:
  Expr expr_;
  KeyList keys_;
};

// A list made only of literals is built once and becomes a literal itself: [1, 2] is folded, [1,
// name] is not. An empty list counts as constant.
Result<GetterPtr> NewListGetter(std::vector<GetterPtr> elems) {
  bool constant = true;
  for (const auto& g : elems) constant = constant && g->IsLiteral();
  if (!constant) return GetterPtr(std::make_shared<const ListGetter>(std::move(elems)));
  auto l = std::make_shared<PlainList>();
  l->reserve(elems.size());
  // The cast rests on the rule that a getter whose IsLiteral is true is a LiteralGetter. A new
  // getter type must not answer true without being one.
  for (const auto& g : elems) l->push_back(static_cast<const LiteralGetter&>(*g).value());
  return NewLiteral(Value::List(std::move(l)));
}

// Folds like NewListGetter, but reuses MapGetter to do the building, so constant and computed maps
// are converted by the same rules.
Result<GetterPtr> NewMapGetter(std::vector<std::pair<std::string, GetterPtr>> entries) {
  bool constant = true;
  for (const auto& [k, g] : entries) constant = constant && g->IsLiteral();
  auto getter = std::make_shared<const MapGetter>(std::move(entries));
  if (!constant) return GetterPtr(getter);
  // The empty context and the null transform context are enough because each entry is a literal
  // and reads neither.
  auto v = getter->Get(Context(), nullptr);
  if (!v.ok()) return v.error();
  // A folded map is shared by every evaluation: a write through it stops the process.
  v->MarkReadOnly();
  return NewLiteral(std::move(*v));
}

// ---------------------------------------------------------------------------------------------
// Arithmetic

class NegateGetter final : public Getter {
 public:
  explicit NegateGetter(GetterPtr inner) : inner_(std::move(inner)) {}
  Result<Value> Get(const Context& ctx, TCtx tctx) const override {
    auto v = inner_->Get(ctx, tctx);
    if (!v.ok()) return v;
    // Negating through uint64_t makes the smallest int64 wrap to itself, where signed negation
    // would overflow with undefined behaviour. Durations are a kind of their own and end in the
    // error below.
    if (v->kind() == Kind::kInt) return Value::Int(static_cast<int64_t>(0 - static_cast<uint64_t>(v->AsInt())));
    if (v->kind() == Kind::kFloat) return Value::Float(-v->AsFloat());
    return NewError("unsupported unary minus operation on type " + ktlcommon::TypeName(*v));
  }

 private:
  GetterPtr inner_;
};

// Addition, subtraction and multiplication go through unsigned integers so that overflow wraps,
// since signed overflow is undefined in C++. The largest int64 plus 1 gives the smallest int64.
Result<Value> PerformOpInt(int64_t a, int64_t b, grammar::MathOp op) {
  const auto ua = static_cast<uint64_t>(a);
  const auto ub = static_cast<uint64_t>(b);
  switch (op) {
    case grammar::MathOp::kAdd: return Value::Int(static_cast<int64_t>(ua + ub));
    case grammar::MathOp::kSub: return Value::Int(static_cast<int64_t>(ua - ub));
    case grammar::MathOp::kMult: return Value::Int(static_cast<int64_t>(ua * ub));
    case grammar::MathOp::kDiv:
      if (b == 0) return NewError("attempted to divide by 0");
      // This quotient would be 2^63, which does not fit in int64_t, and the plain division would
      // be undefined. Returning INT64_MIN matches the wrapping of the other operators.
      if (a == INT64_MIN && b == -1) return Value::Int(INT64_MIN);
      // Integer division truncates toward zero, so 7 / 2 is 3 and -7 / 2 is -3.
      return Value::Int(a / b);
  }
  return NewError(fmt::format("invalid operation {}", static_cast<int>(op)));
}

Result<Value> PerformOpFloat(double a, double b, grammar::MathOp op) {
  switch (op) {
    case grammar::MathOp::kAdd: return Value::Float(a + b);
    case grammar::MathOp::kSub: return Value::Float(a - b);
    case grammar::MathOp::kMult: return Value::Float(a * b);
    case grammar::MathOp::kDiv:
      // A zero divisor is an error here and does not produce infinity or NaN. Negative zero
      // compares equal to 0.0 and is refused as well.
      if (b == 0.0) return NewError("attempted to divide by 0");
      return Value::Float(a / b);
  }
  return NewError(fmt::format("invalid operation {}", static_cast<int>(op)));
}

// Subtracts in 128 bits, where the difference of two int64 values always fits, and clamps the
// result to the int64 range. It is used for the distance between two times, while the other time
// arithmetic wraps. INT64_MAX minus -1 gives INT64_MAX.
int64_t SaturatingSub(int64_t a, int64_t b) {
  const __int128 d = static_cast<__int128>(a) - b;
  if (d > INT64_MAX) return INT64_MAX;
  if (d < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Adds with wraparound by way of unsigned integers, which avoids the undefined behaviour of signed
// overflow.
int64_t WrapAdd(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }

// Arithmetic with a time on the left. Time plus or minus a duration gives a time in the zone of t,
// and time minus time gives a duration. Adding two times is an error.
Result<Value> PerformOpTime(ktlcommon::Time t, const Value& r, grammar::MathOp op) {
  switch (op) {
    case grammar::MathOp::kAdd:
      if (r.kind() == Kind::kDuration) return Value::TimeOf({WrapAdd(t.unix_nanos, r.AsInt()), t.zone});
      return NewError("time.Time must be added to time.Duration; found " + ktlcommon::FormatValue(r) + " instead");
    case grammar::MathOp::kSub:
      if (r.kind() == Kind::kDuration) {
        return Value::TimeOf({static_cast<int64_t>(static_cast<uint64_t>(t.unix_nanos) - static_cast<uint64_t>(r.AsInt())),
                              t.zone});
      }
      // Both operands are nanosecond counts from the same origin, so their zones play no part in
      // the difference.
      if (r.kind() == Kind::kTime) return Value::Duration(SaturatingSub(t.unix_nanos, r.AsTime().unix_nanos));
      return NewError("time.Time or time.Duration must be subtracted from time.Time; found " + ktlcommon::FormatValue(r) +
                      " instead");
    default: return NewError("only addition and subtraction supported for time.Time and time.Duration");
  }
}

// Arithmetic with a duration on the left. Duration plus time is accepted and gives a time in that
// time's zone, so addition works in either order. Duration minus time is an error.
Result<Value> PerformOpDuration(int64_t d, const Value& r, grammar::MathOp op) {
  switch (op) {
    case grammar::MathOp::kAdd:
      if (r.kind() == Kind::kDuration) return Value::Duration(WrapAdd(d, r.AsInt()));
      if (r.kind() == Kind::kTime) return Value::TimeOf({WrapAdd(r.AsTime().unix_nanos, d), r.AsTime().zone});
      return NewError("time.Duration must be added to time.Duration or time.Time; found " + ktlcommon::FormatValue(r) +
                      " instead");
    case grammar::MathOp::kSub:
      if (r.kind() == Kind::kDuration) {
        return Value::Duration(static_cast<int64_t>(static_cast<uint64_t>(d) - static_cast<uint64_t>(r.AsInt())));
      }
      return NewError("time.Duration must be subtracted from time.Duration; found " + ktlcommon::FormatValue(r) +
                      " instead");
    default: return NewError("only addition and subtraction supported for time.Time and time.Duration");
  }
}

// The left operand's kind selects the rules, and the right operand is checked against them. If one
// number is a float, the other is widened to double: 1 + 2.5 is 3.5 and 7 / 2.0 is 3.5, while 7 /
// 2 stays an integer. Ints beyond 2^53 can lose precision in that step. An int and a duration do
// not mix.
Result<Value> ApplyMathOperation(const Value* a, grammar::MathOp op_, const Value* b) {
  {
    switch (a->kind()) {
      case Kind::kInt:
        if (b->kind() == Kind::kInt) return PerformOpInt(a->AsInt(), b->AsInt(), op_);
        if (b->kind() == Kind::kFloat) return PerformOpFloat(static_cast<double>(a->AsInt()), b->AsFloat(), op_);
        return NewError(ktlcommon::FormatValue(*b) + " must be int64 or float64");
      case Kind::kFloat:
        if (b->kind() == Kind::kInt) return PerformOpFloat(a->AsFloat(), static_cast<double>(b->AsInt()), op_);
        if (b->kind() == Kind::kFloat) return PerformOpFloat(a->AsFloat(), b->AsFloat(), op_);
        return NewError(ktlcommon::FormatValue(*b) + " must be int64 or float64");
      case Kind::kTime: return PerformOpTime(a->AsTime(), *b, op_);
      case Kind::kDuration: return PerformOpDuration(a->AsInt(), *b, op_);
      default: return NewError(ktlcommon::FormatValue(*a) + " must be int64, float64, time.Time or time.Duration");
    }
  }
}

// One level of arithmetic: the first operand, then (operator, operand) pairs applied left to
// right, so that a - b - c is (a - b) - c. A chain of n operators is one getter (not n nested
// ones), so long chains neither recurse nor build deep structures.
class MathChainGetter final : public Getter {
 public:
  // The pairs keep source order, and all operators of one chain come from the same precedence
  // level, so applying them in sequence is correct.
  MathChainGetter(GetterPtr first, std::vector<std::pair<grammar::MathOp, GetterPtr>> rest)
      : first_(std::move(first)), rest_(std::move(rest)) {}
  Result<Value> Get(const Context& ctx, TCtx tctx) const override {
    auto running = first_->Get(ctx, tctx);
    if (!running.ok()) return running;
    Value cur = std::move(*running);
    // For 10 - 4 - 3 cur goes from 10 to 6 to 3. Each operand is evaluated just before its
    // operator is applied, and the first failure ends the chain, so a division by zero early on
    // leaves later operands unevaluated.
    for (const auto& [op, g] : rest_) {
      auto b = g->Get(ctx, tctx);
      if (!b.ok()) return b;
      auto r = ApplyMathOperation(&cur, op, &*b);
      if (!r.ok()) return r;
      cur = std::move(*r);
    }
    return cur;
  }

 private:
  GetterPtr first_;
  std::vector<std::pair<grammar::MathOp, GetterPtr>> rest_;
};

// ---------------------------------------------------------------------------------------------
// Local identifiers

class LocalIdentifierGetter final : public GetSetter {
 public:
  // Takes copies of the name, the keys and the text, because the path sections they come from are
  // destroyed when path building ends. The text is the whole path as written and is used in the
  // message of Set.
  LocalIdentifierGetter(std::string name, KeyList keys, std::string text)
      : name_(std::move(name)), keys_(std::move(keys)), text_(std::move(text)) {}
  Result<Value> Get(const Context& ctx, TCtx tctx) const override {
    // The name is looked up in ctx at each evaluation, so one getter serves repeated runs of a
    // lambda with different bindings. Without keys, the bound value or the lookup error is
    // returned as it is.
    auto v = ResolveLocalIdentifierBinding(ctx, name_);
    if (!v.ok() || keys_.empty()) return v;
    auto r = GetIndexedValue(ctx, tctx, *v, keys_);
    if (!r.ok()) {
      return WithCause("cannot index local identifier " + text::Quote(name_) + ": " + r.error().Message(), r.error());
    }
    return r;
  }
  // A path must yield a getter that can also set, so local identifiers implement Set too and
  // refuse it when it is called. Parsing alone does not reject such a target.
  Error Set(const Context&, TCtx, const Value&) const override {
    return NewError("local identifier " + text::Quote(text_) + " cannot be set");
  }

 private:
  std::string name_;
  KeyList keys_;
  std::string text_;
};

// ---------------------------------------------------------------------------------------------
// Indexing

struct IndexKey {
  // Selects which of the two fields counts: s when true, i when false. The view s does not own its
  // text, so it must not be used after its source is gone.
  bool is_string = false;
  std::string_view s;
  int64_t i = 0;
  Value keep;  // keeps a computed key's text alive
};

// Turns the result of a computed key into an index. Strings and ints are accepted directly, and a
// pcommon value is accepted if it holds one of them. Floats, bools and the rest are errors;
// nothing is converted, so "1" stays a string key and 1.0 is refused.
Result<IndexKey> CoerceToIndexKey(Value v) {
  IndexKey k;
  switch (v.kind()) {
    case Kind::kString:
      k.is_string = true;
      k.s = v.AsString();
      k.keep = std::move(v);
      return k;
    case Kind::kInt:
    // Both integer kinds are read through AsInt and make an int key.
    case Kind::kPlatformInt: k.i = v.AsInt(); return k;
    case Kind::kPValue: {
      const auto pv = v.AsPValue();
      if (pv.Type() == pcommon::ValueType::Str) {
        k.is_string = true;
        k.s = pv.Str();
        // The value is kept along with the view, because the text in s belongs to the data that it
        // refers to.
        k.keep = std::move(v);
        return k;
      }
      if (pv.Type() == pcommon::ValueType::Int) {
        k.i = pv.Int();
        return k;
      }
      return NewError("key expression must evaluate to string or int, got " + std::string(pcommon::String(pv.Type())));
    }
    default: return NewError("key expression must evaluate to string or int, got " + ktlcommon::TypeName(v));
  }
}

// Tries the forms of a key in a fixed order: literal string, literal int, then expression. The
// first two return a null pointer when the key is not of that form, so a literal key never
// evaluates an expression.
Result<IndexKey> ResolveIndexKey(const Context& ctx, TCtx tctx, const Key& key) {
  auto s = key.String(ctx, tctx);
  if (!s.ok()) return s.error();
  if (*s != nullptr) {
    IndexKey k;
    k.is_string = true;
    // The view points at the string behind the key, so the key must outlive the returned index.
    // GetIndexedValue meets this because its key list stays alive for the whole walk.
    k.s = **s;
    return k;
  }
  auto i = key.Int(ctx, tctx);
  if (!i.ok()) return i.error();
  if (*i != nullptr) {
    IndexKey k;
    k.i = **i;
    return k;
  }
  auto g = key.ExpressionGetter(ctx, tctx);
  if (!g.ok()) return g.error();
  // The key is neither a string nor an int and carries no expression, so there is nothing to index
  // with.
  if (*g == nullptr) return NewError("malformed or empty indexing key");
  auto v = (*g)->Get(ctx, tctx);
  if (!v.ok()) return v.error();
  // Nil gets its own message before the general kind check, which would otherwise report it as a
  // wrong type.
  if (v->IsNil()) return ErrKeyExpressionNil();
  return CoerceToIndexKey(std::move(*v));
}

Error OutOfBounds(int64_t i) { return NewError(fmt::format("index {} out of bounds", i)); }

}  // namespace

// Follows the keys one at a time, each selecting an element of the value found so far. For keys
// "a" and 0, cur becomes the entry "a" of the map and then the first element of that list. Without
// keys the value itself is returned. An index out of range, a missing key or a kind that cannot be
// indexed ends the walk with an error.
Result<Value> GetIndexedValue(const Context& ctx, TCtx tctx, const Value& value, const KeyList& keys) {
  Value cur = value;
  for (const auto& key : keys) {
    auto k = ResolveIndexKey(ctx, tctx, *key);
    if (!k.ok()) return k.error();
    // In this switch, continue goes on to the next key, while break falls out to the error about
    // int indexing below. A new container kind must end with continue once it has updated cur.
    if (!k->is_string) {
      const int64_t i = k->i;
      switch (cur.kind()) {
        case Kind::kPSlice: {
          auto s = cur.AsPSlice();
          // Negative indexes are out of bounds; they do not count from the end.
          if (i < 0 || i >= s.Len()) return OutOfBounds(i);
          cur = ktlcommon::GetValue(s.At(i));
          continue;
        }
        case Kind::kBytes: {
          const auto b = cur.AsBytes();
          if (i < 0 || i >= static_cast<int64_t>(b.size())) return OutOfBounds(i);
          // A single byte keeps its own kind, Uint8, and does not become an ordinary int value.
          cur = Value::Uint8(static_cast<uint8_t>(b[static_cast<size_t>(i)]));
          continue;
        }
        case Kind::kList: {
          const auto* l = cur.AsList();
          // A null list is treated like an empty one, so every index into it is out of bounds.
          if (l == nullptr || i < 0 || i >= static_cast<int64_t>(l->size())) return OutOfBounds(i);
          // The element is copied out before cur is overwritten. It lives inside the list that cur
          // refers to, and assigning directly could release that list while the element is still
          // being read.
          Value next = (*l)[static_cast<size_t>(i)];
          cur = std::move(next);
          continue;
        }
        case Kind::kTypedList: {
          const auto& l = *cur.AsTyped();
          // Typed lists with other element kinds leave the switch and get the same error as values
          // that cannot be indexed.
          if (l.elem != ElemKind::kString && l.elem != ElemKind::kBool && l.elem != ElemKind::kInt64 &&
              l.elem != ElemKind::kFloat64) {
            break;
          }
          if (i < 0 || i >= static_cast<int64_t>(l.size())) return OutOfBounds(i);
          const auto u = static_cast<size_t>(i);
          // Bools share the ints storage of a typed list, so they are turned back into a bool by
          // comparing with 0.
          Value next = l.elem == ElemKind::kString  ? Value::Str(l.strs[u])
                       : l.elem == ElemKind::kBool  ? Value::Bool(l.ints[u] != 0)
                       : l.elem == ElemKind::kInt64 ? Value::Int(l.ints[u])
                                                    : Value::Float(l.floats[u]);
          cur = std::move(next);
          continue;
        }
        default: break;
      }
      return NewError("type " + ktlcommon::TypeName(cur) + " does not support int indexing");
    }
    switch (cur.kind()) {
      case Kind::kPMap: {
        auto [pv, ok] = cur.AsPMap().Get(k->s);
        // A missing key is an error and does not give nil, so callers can tell it from an entry
        // that holds nil.
        if (!ok) return NewError("key not found in map");
        cur = ktlcommon::GetValue(pv);
        continue;
      }
      case Kind::kMap: {
        const auto* m = cur.AsMap();
        // A null map gets a default iterator that only fills the variable; the next line tests the
        // pointer first, so that iterator is never compared or dereferenced.
        auto it = m != nullptr ? m->find(k->s) : decltype(m->end()){};
        if (m == nullptr || it == m->end()) return NewError("key not found in map");
        // Copied out first for the same reason as a list element: the entry belongs to the map
        // that cur refers to.
        Value next = it->second;
        cur = std::move(next);
        continue;
      }
      default: return NewError("type " + ktlcommon::TypeName(cur) + " does not support string indexing");
    }
  }
  // An element read out of a container that only the indexed value keeps alive (a converter's
  // result) must not outlive it as a view.
  if (value.Owned() && !cur.Owned()) return cur.Own();
  return cur;
}

// Converts an argument name as written in a call to the spelling of declared parameters.
// Underscores are dropped and raise the next letter, and so do the start of the name and a
// preceding digit. A capital that follows a capital is lowered. So max_len and maxLen both give
// MaxLen, and keyID gives KeyId.
std::string ArgumentNameToFieldName(std::string_view name) {
  std::string out;
  bool upper_next = true;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_') {
      upper_next = true;
      continue;
    }
    const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
    if (!letter) {
      // Digits are copied and end the effect of an underscore. In key_2x the x is raised because
      // it follows a digit, which gives Key2X.
      out.push_back(c);
      upper_next = false;
      continue;
    }
    const bool after_digit = i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1])) != 0;
    if (upper_next || after_digit) {
      // This test comes before the lowering one, so a letter after an underscore or a digit is
      // raised even if its neighbours are capitals.
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    } else if (std::isupper(static_cast<unsigned char>(c)) && i > 0 && std::isupper(static_cast<unsigned char>(name[i - 1]))) {
      // The neighbour is looked up in the input and not in the output, so a whole run of capitals
      // is lowered after its first letter: HTTPServer becomes Httpserver.
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      out.push_back(c);
    }
    upper_next = false;
  }
  return out;
}

// Checks after path parsing that the context consumed everything that was written. Each section
// must have been fetched, and a section with keys must have had its keys fetched as well. Without
// this check, surplus sections or keys would be silently ignored. The first gap in path order is
// reported.
Error IsComplete(const BasePath& first) {
  for (const BasePath* p = &first; p != nullptr; p = p->next_.get()) {
    if (!p->fetched_) {
      return NewError("the path section " + text::Quote(p->name_) +
                      " was not used by the context - this likely means you are using extra path sections");
    }
    if (!p->keys_.empty() && !p->fetched_keys_) {
      return NewError("the keys indexing " + text::Quote(p->name_) +
                      " were not used by the context - this likely means you are trying to index a path that does not "
                      "support indexing");
    }
  }
  return Error();
}

// Composes the name given to typed getters, for example ktl.StandardIntGetter followed by the
// context type name in brackets.
std::string ParseContext::TypedName(std::string_view getter) const {
  return "ktl." + std::string(getter) + "[" + parser_.settings().context_type_name + "]";
}

// ---------------------------------------------------------------------------------------------
// Values

Result<GetterPtr> ParseContext::NewGetterFromLiteral(const grammar::MathExprLiteral& l, bool* handled) {
  *handled = true;
  // Sets handled to false only when the literal has none of the four forms. Callers need this to
  // tell "nothing here" from a form that was recognised but failed to build, whose error must be
  // passed on.
  if (l.float_value) return NewLiteral(Value::Float(*l.float_value));
  if (l.int_value) return NewLiteral(Value::Int(*l.int_value));
  if (l.path) {
    auto gs = BuildGetSetterFromPath(*l.path);
    if (!gs.ok()) return gs.error();
    return GetterPtr(*gs);
  }
  if (l.converter) return NewGetterFromConverter(*l.converter);
  *handled = false;
  return GetterPtr();
}

// Turns a parsed value into a getter, trying the forms in turn. Constants become literal getters
// at once, and lists, maps and arithmetic recurse into their parts. The result matters beyond
// evaluation: comparison folding and typed getters look at whether a getter is literal.
Result<GetterPtr> ParseContext::NewGetter(const grammar::ValueNode& v) {
  if (v.is_nil) return NewLiteral(Value::Nil());
  if (v.string_value) return NewLiteral(Value::Str(*v.string_value));
  if (v.bool_value) return NewLiteral(Value::Bool(*v.bool_value));
  if (v.bytes) return NewLiteral(Value::Bytes(*v.bytes));
  if (v.enum_symbol) {
    auto e = parser_.enum_parser()(&*v.enum_symbol);
    if (!e.ok()) return e.error();
    // Enum symbols are resolved while parsing and are ordinary int constants from here on. An
    // unknown symbol fails with the enum parser's own error.
    return NewLiteral(Value::Int(*e));
  }
  if (v.lambda) {
    auto l = NewLambdaExpression(*v.lambda);
    if (!l.ok()) return l.error();
    const void* raw = l->get();
    // The value receives both the raw pointer and the shared pointer that owns the expression.
    return NewLiteral(Value::Lambda(raw, *l));
  }
  if (v.literal) {
    bool handled = false;
    auto g = NewGetterFromLiteral(*v.literal, &handled);
    // An unhandled literal is not an error yet; the forms below are still tried.
    if (handled) return g;
  }
  if (v.list) {
    std::vector<GetterPtr> elems;
    elems.reserve(v.list->size());
    for (const auto& e : *v.list) {
      auto g = NewGetter(*e);
      if (!g.ok()) return g.error();
      elems.push_back(std::move(*g));
    }
    return NewListGetter(std::move(elems));
  }
  if (v.map) {
    std::vector<std::pair<std::string, GetterPtr>> entries;
    for (const auto& item : *v.map) {
      auto g = NewGetter(*item.value);
      if (!g.ok()) return g.error();
      bool replaced = false;
      for (auto& [k, old] : entries) {
        if (k == item.key) {
          // A repeated key keeps its first position and takes the last value, so {"a": 1, "b": 2,
          // "a": 3} yields a = 3 and b = 2. The replaced value has still been built, so an error
          // in it fails the parse.
          old = *g;
          replaced = true;
        }
      }
      if (!replaced) entries.emplace_back(item.key, std::move(*g));
    }
    return NewMapGetter(std::move(entries));
  }
  if (v.math_expression) return EvaluateMathExpression(*v.math_expression);
  return NewError("no value field set. This is a bug in the Kestrion Transformation Language");
}

// Creates the function first and the keys after it, so an error in the call is reported before one
// in its keys.
Result<GetterPtr> ParseContext::NewGetterFromConverter(const grammar::Call& c) {
  auto e = NewFunctionCall(c);
  if (!e.ok()) return e.error();
  auto keys = NewKeys(c.keys);
  if (!keys.ok()) return keys.error();
  return GetterPtr(std::make_shared<const ExprGetter>(std::move(*e), std::move(*keys)));
}

// ---------------------------------------------------------------------------------------------
// Function calls and arguments

Result<Expr> ParseContext::NewFunctionCall(const grammar::Call& c) {
  const auto& functions = parser_.settings().functions;
  auto it = functions.find(c.function);
  if (it == functions.end()) return NewError("undefined function " + text::Quote(c.function));
  const FactoryPtr& f = it->second;
  // Null means that the factory declares no parameters, so only an empty argument list is accepted
  // and creation receives a null pointer.
  const auto& params = f->CreateDefaultArguments();
  std::unique_ptr<Arguments> args;
  // Adds the name of the called function to an argument error and keeps the original as its cause.
  // With nested calls the prefixes pile up from the outermost call inwards.
  auto wrap_args = [&](const Error& err) {
    return WithCause("error while parsing arguments for call to " + text::Quote(c.function) + ": " + err.Message(), err);
  };
  if (params == nullptr) {
    if (!c.arguments.empty()) {
      return wrap_args(
          NewError(fmt::format("incorrect number of arguments. Expected: 0 Received: {}", c.arguments.size())));
    }
  } else {
    args = std::make_unique<Arguments>(params);
    if (Error err = BuildArgs(c, *args)) return wrap_args(err);
  }
  FunctionContext fctx{parser_.settings().settings};
  // The arguments exist only until this method returns, so a factory must copy or move out what
  // its function needs later.
  auto fn = f->CreateFunction(fctx, args.get());
  // A failure in creation is not an argument error and does not get the argument prefix; a factory
  // that refuses gives "couldn't create function: refused".
  if (!fn.ok()) return WithCause("couldn't create function: " + fn.error().Message(), fn.error());
  return Expr(std::move(*fn));
}

// Fills args from the call in three passes: the order of named and unnamed arguments, then the
// count, then the binding of each one. The order decides which error is reported when several
// apply: f(a=1, 2) fails on order even though its count is fine.
Error ParseContext::BuildArgs(const grammar::Call& c, Arguments& args) {
  bool named = false;
  for (const auto& a : c.arguments) {
    if (!a.name.empty()) {
      named = true;
    } else if (named) {
      return NewError("unnamed argument used after named argument");
    }
  }
  const Params& params = args.params();
  size_t required = 0;
  for (const auto& p : params) required += p.optional ? 0 : 1;
  // Fewer than the required or more than the declared parameters is refused. The message names the
  // declared total, so a function with two required and one optional parameter reports "Expected:
  // 3" when it gets one argument.
  if (c.arguments.size() < required || c.arguments.size() > params.size()) {
    return NewError(
        fmt::format("incorrect number of arguments. Expected: {} Received: {}", params.size(), c.arguments.size()));
  }
  for (size_t k = 0; k < c.arguments.size(); ++k) {
    const auto& a = c.arguments[k];
    // A positional argument binds to the parameter at its own index; a named one is looked up by
    // its converted name. The value params.size() marks "not found", since it is never a valid
    // index.
    size_t field = k;
    if (!a.name.empty()) {
      const std::string fname = ArgumentNameToFieldName(a.name);
      field = params.size();
      for (size_t i = 0; i < params.size(); ++i) {
        if (params[i].name == fname) field = i;
      }
      // Shows the name as it was written in the call and not its converted form, so the message
      // matches the source text.
      if (field == params.size()) return NewError("no such parameter: " + a.name);
    }
    const ParamKind kind = params[field].kind;
    // Relies on the declaration order of ParamKind: kByteSlice and everything after it is treated
    // as a slice. A new scalar kind placed after it would be sent to BuildSliceArg and be refused
    // there.
    Result<std::any> v = kind == ParamKind::kFunctionGetter ? BuildFunctionGetterArg(a)
                         : (kind >= ParamKind::kByteSlice) ? BuildSliceArg(a.value.get(), kind)
                                                           : BuildArg(a.value.get(), kind);
    if (!v.ok()) {
      // Function name errors are returned without the position text that other kinds get.
      if (kind == ParamKind::kFunctionGetter) return v.error();
      return WithCause(fmt::format("invalid argument at position {}: {}", k, v.error().Message()), v.error());
    }
    // A named argument may hit a field that was already filled by position, and the later value
    // then replaces the earlier one. In f(1, 2, b=3) field 1 ends up as 3.
    args.Set(field, std::move(*v));
  }
  for (size_t i = 0; i < params.size(); ++i) {
    // The count alone does not prove that all required parameters are set: f(b=1, b=2) has enough
    // arguments but leaves A empty.
    if (!params[i].optional && !args.Has(i)) return NewError("no argument given for parameter " + params[i].name);
  }
  return Error();
}

// Accepts a bare function name, which can reach this point either as an enum symbol or as a
// function name; both are looked up in the same function map.
Result<std::any> ParseContext::BuildFunctionGetterArg(const grammar::Argument& a) {
  std::string name;
  if (a.value && a.value->enum_symbol) {
    name = *a.value->enum_symbol;
  } else if (a.function_name) {
    name = *a.function_name;
  } else {
    return NewError("invalid function name given");
  }
  const auto& functions = parser_.settings().functions;
  auto it = functions.find(name);
  if (it == functions.end()) return NewError("undefined function " + name);
  // Only the factory is stored. The function is created later, when the receiver calls Get with
  // its arguments, so argument errors for it do not appear here.
  FunctionGetterPtr g =
      std::make_shared<const StandardFunctionGetter>(FunctionContext{parser_.settings().settings}, it->second);
  return std::any(g);
}

namespace {

// Wraps a getter in one that converts to T. It takes the getter as a Result so that a build error
// passes straight through. A literal of the wrong kind fails at this point: 5.0 for an int getter
// is refused while parsing, not at evaluation.
template <class T>
Result<std::any> Typed(Result<GetterPtr> g, std::string name, typename StandardTypedGetter<T>::Convert conv) {
  if (!g.ok()) return g.error();
  auto t = NewStandardTypedGetter<T>(std::move(*g), std::move(name), conv);
  if (!t.ok()) return t.error();
  return std::any(std::move(*t));
}

// Returns the path only if the value is a path and nothing else, and null for every other form,
// including a null value.
const grammar::PathNode* PathOf(const grammar::ValueNode* v) {
  if (v == nullptr || !v->literal || !v->literal->path) return nullptr;
  return v->literal->path.get();
}

}  // namespace

Result<std::any> ParseContext::BuildArg(const grammar::ValueNode* v, ParamKind kind) {
  static const grammar::ValueNode kEmpty;
  // A missing value is replaced by an empty node, so the cases below can test its fields without
  // null checks and report their usual error.
  const grammar::ValueNode& node = v != nullptr ? *v : kEmpty;
  switch (kind) {
    case ParamKind::kSetter:
    case ParamKind::kGetSetter:
    case ParamKind::kPMapGetSetter:
    case ParamKind::kPSliceGetSetter: {
      const auto* p = PathOf(v);
      // Anything that can be written to must be a plain path, so a number, a map literal or a
      // converter call is refused.
      if (p == nullptr) return NewError("must be a path");
      auto gs = BuildGetSetterFromPath(*p);
      if (!gs.ok()) return gs.error();
      if (kind == ParamKind::kSetter || kind == ParamKind::kGetSetter) return std::any(*gs);
      if (kind == ParamKind::kPMapGetSetter) {
        auto t = NewStandardTypedGetter<PMapRef>(*gs, TypedName("StandardPMapGetter"), &ToPMap);
        if (!t.ok()) return t.error();
        // The typed getter and the setter share the same gs, so reads and writes go through one
        // path.
        return std::any(std::make_shared<const PMapGetSetter>(std::move(*t), *gs));
      }
      auto t = NewStandardTypedGetter<PSliceRef>(*gs, TypedName("StandardPSliceGetter"), &ToPSlice);
      if (!t.ok()) return t.error();
      return std::any(std::make_shared<const PSliceGetSetter>(std::move(*t), *gs));
    }
    case ParamKind::kGetter: {
      auto g = NewGetter(node);
      if (!g.ok()) return g.error();
      return std::any(std::move(*g));
    }
    case ParamKind::kStringGetter: return Typed<std::string>(NewGetter(node), TypedName("StandardStringGetter"), &ToString);
    case ParamKind::kStringLikeGetter:
      return Typed<std::optional<std::string>>(NewGetter(node), TypedName("StandardStringLikeGetter"), &ToStringLike);
    case ParamKind::kFloatGetter: return Typed<double>(NewGetter(node), TypedName("StandardFloatGetter"), &ToFloat);
    case ParamKind::kFloatLikeGetter:
      return Typed<std::optional<double>>(NewGetter(node), TypedName("StandardFloatLikeGetter"), &ToFloatLike);
    case ParamKind::kIntGetter: return Typed<int64_t>(NewGetter(node), TypedName("StandardIntGetter"), &ToInt);
    case ParamKind::kIntLikeGetter:
      return Typed<std::optional<int64_t>>(NewGetter(node), TypedName("StandardIntLikeGetter"), &ToIntLike);
    case ParamKind::kPMapGetter: return Typed<PMapRef>(NewGetter(node), TypedName("StandardPMapGetter"), &ToPMap);
    case ParamKind::kPSliceGetter: return Typed<PSliceRef>(NewGetter(node), TypedName("StandardPSliceGetter"), &ToPSlice);
    case ParamKind::kDurationGetter:
      return Typed<std::chrono::nanoseconds>(NewGetter(node), TypedName("StandardDurationGetter"), &ToDuration);
    case ParamKind::kTimeGetter: return Typed<Time>(NewGetter(node), TypedName("StandardTimeGetter"), &ToTime);
    case ParamKind::kBoolGetter: return Typed<bool>(NewGetter(node), TypedName("StandardBoolGetter"), &ToBool);
    case ParamKind::kBoolLikeGetter:
      return Typed<std::optional<bool>>(NewGetter(node), TypedName("StandardBoolLikeGetter"), &ToBoolLike);
    case ParamKind::kByteSliceLikeGetter:
      return Typed<ByteSliceRef>(NewGetter(node), TypedName("StandardByteSliceLikeGetter"), &ToByteSliceLike);
    case ParamKind::kEnum: {
      // A value that is not an enum symbol is passed as null, and the parser must answer that with
      // an error. Its message is replaced, so an unknown symbol and a quoted string both read
      // "must be an Enum".
      auto e = parser_.enum_parser()(node.enum_symbol ? &*node.enum_symbol : nullptr);
      if (!e.ok()) return NewError("must be an Enum");
      return std::any(*e);
    }
    case ParamKind::kString:
      // Unlike the getter kinds, the plain kinds take only a constant written directly in the call
      // and store the bare C++ value, so a path is refused.
      if (!node.string_value) return NewError("must be a string");
      return std::any(*node.string_value);
    case ParamKind::kFloat:
      if (!node.literal || !node.literal->float_value) return NewError("must be a float");
      return std::any(*node.literal->float_value);
    case ParamKind::kInt:
      // Negative numbers do not arrive as a plain int literal, so ints(-5) is refused, while an
      // int getter accepts -5 through NewGetter. The same goes for 5.0, which is a float literal.
      if (!node.literal || !node.literal->int_value) return NewError("must be an int");
      return std::any(*node.literal->int_value);
    case ParamKind::kBool:
      if (!node.bool_value) return NewError("must be a bool");
      return std::any(*node.bool_value);
    case ParamKind::kLambda: {
      if (!node.lambda) return NewError("must be a lambda expression");
      auto l = NewLambdaExpression(*node.lambda);
      if (!l.ok()) return l.error();
      return std::any(std::move(*l));
    }
    default: return NewError("unsupported argument type: " + std::string(ParamKindName(kind)));
  }
}

namespace {

// Maps a list kind to the kind of its elements, so that BuildArg can build each one. Kinds without
// an entry come back as kBool, which BuildSliceArg has no collector for. A new list kind needs an
// entry here and a case in that switch.
ParamKind ElementKind(ParamKind list) {
  switch (list) {
    case ParamKind::kStringList: return ParamKind::kString;
    case ParamKind::kFloatList: return ParamKind::kFloat;
    case ParamKind::kIntList: return ParamKind::kInt;
    case ParamKind::kGetterList: return ParamKind::kGetter;
    case ParamKind::kPMapGetterList: return ParamKind::kPMapGetter;
    case ParamKind::kPSliceGetterList: return ParamKind::kPSliceGetter;
    case ParamKind::kStringGetterList: return ParamKind::kStringGetter;
    case ParamKind::kStringLikeGetterList: return ParamKind::kStringLikeGetter;
    case ParamKind::kFloatGetterList: return ParamKind::kFloatGetter;
    case ParamKind::kFloatLikeGetterList: return ParamKind::kFloatLikeGetter;
    case ParamKind::kIntGetterList: return ParamKind::kIntGetter;
    case ParamKind::kIntLikeGetterList: return ParamKind::kIntLikeGetter;
    case ParamKind::kDurationGetterList: return ParamKind::kDurationGetter;
    case ParamKind::kTimeGetterList: return ParamKind::kTimeGetter;
    default: return ParamKind::kBool;
  }
}

// Unpacks the elements into a typed vector. T must be exactly the type that BuildArg stored for
// the element kind, because std::any_cast does not convert and throws std::bad_any_cast on a
// mismatch.
template <class T>
std::any CollectAs(std::vector<std::any>& items) {
  std::vector<T> out;
  out.reserve(items.size());
  for (auto& i : items) out.push_back(std::any_cast<T>(std::move(i)));
  return std::any(std::move(out));
}

}  // namespace

// Builds list arguments by running BuildArg on each element and then collecting the results into a
// vector of their type. An empty list is valid and gives an empty vector of the right type.
Result<std::any> ParseContext::BuildSliceArg(const grammar::ValueNode* v, ParamKind kind) {
  if (kind == ParamKind::kByteSlice) {
    if (v == nullptr || !v->bytes) return NewError("slice parameter must be a byte slice literal");
    return std::any(*v->bytes);
  }
  // Bool lists are refused before looking at the value, so even an empty list gets this message.
  if (kind == ParamKind::kBoolList) return NewError("unsupported slice type \"bool\" for function");
  const ParamKind elem = ElementKind(kind);
  if (v == nullptr || !v->list) return NewError("must be a list of type " + std::string(ParamKindName(elem)));
  std::vector<std::any> items;
  for (size_t i = 0; i < v->list->size(); ++i) {
    auto e = BuildArg((*v->list)[i].get(), elem);
    if (!e.ok()) {
      // The index is that of the element inside the list. The caller adds the argument position in
      // front, which gives "invalid argument at position 0: error while parsing list argument at
      // index 1".
      return WithCause(fmt::format("error while parsing list argument at index {}: {}", i, e.error().Message()), e.error());
    }
    items.push_back(std::move(*e));
  }
  // Each case has to name the type that BuildArg produces for that kind; the two switches must be
  // changed together.
  switch (elem) {
    case ParamKind::kString: return CollectAs<std::string>(items);
    case ParamKind::kFloat: return CollectAs<double>(items);
    case ParamKind::kInt: return CollectAs<int64_t>(items);
    case ParamKind::kGetter: return CollectAs<GetterPtr>(items);
    case ParamKind::kPMapGetter: return CollectAs<TypedGetterPtr<PMapRef>>(items);
    case ParamKind::kPSliceGetter: return CollectAs<TypedGetterPtr<PSliceRef>>(items);
    case ParamKind::kStringGetter: return CollectAs<TypedGetterPtr<std::string>>(items);
    case ParamKind::kStringLikeGetter: return CollectAs<TypedGetterPtr<std::optional<std::string>>>(items);
    case ParamKind::kFloatGetter: return CollectAs<TypedGetterPtr<double>>(items);
    case ParamKind::kFloatLikeGetter: return CollectAs<TypedGetterPtr<std::optional<double>>>(items);
    case ParamKind::kIntGetter: return CollectAs<TypedGetterPtr<int64_t>>(items);
    case ParamKind::kIntLikeGetter: return CollectAs<TypedGetterPtr<std::optional<int64_t>>>(items);
    case ParamKind::kDurationGetter: return CollectAs<TypedGetterPtr<std::chrono::nanoseconds>>(items);
    case ParamKind::kTimeGetter: return CollectAs<TypedGetterPtr<Time>>(items);
    default: return NewError("unsupported slice type " + text::Quote(ParamKindName(elem)) + " for function");
  }
}

// ---------------------------------------------------------------------------------------------
// Paths and keys

Result<GetSetterPtr> ParseContext::BuildGetSetterFromPath(const grammar::PathNode& p) {
  // Three steps in a fixed order: build the section chain, check rules for local identifiers, then
  // resolve it to a getter and setter. The chain is destroyed on return.
  auto first = NewPath(p);
  if (!first.ok()) return first.error();
  if (Error err = Validate(**first)) return err;
  return ParsePath(**first);
}

Result<std::unique_ptr<BasePath>> ParseContext::NewPath(const grammar::PathNode& p) {
  if (p.fields.empty()) return NewError("cannot make a path from zero fields");
  // The scope is checked first, so a lambda parameter takes precedence over a context or a path of
  // the same name.
  const bool local = scopes_.InScope(grammar::LeadingName(p));
  std::string context;
  std::vector<grammar::FieldNode> fields;
  // The grammar may have split off the first section as a context name. When it is not one, this
  // puts it back in front as an ordinary section without keys.
  auto context_as_field = [&] {
    fields.push_back(grammar::FieldNode{p.context, {}});
    fields.insert(fields.end(), p.fields.begin(), p.fields.end());
  };
  if (local) {
    if (!p.context.empty()) {
      context_as_field();
    } else {
      fields = p.fields;
    }
  } else if (!p.context.empty()) {
    // Without configured context names nothing can be a context, so a leading name is simply the
    // first section.
    if (parser_.path_context_names().empty()) {
      context_as_field();
    } else if (parser_.HasPathContextName(p.context)) {
      context = p.context;
      fields = p.fields;
    } else {
      return NewError("context \"" + p.context + "\" from path \"" + grammar::BuildOriginalText(p) +
                      "\" is not valid, it must be replaced by one of: " + parser_.BuildPathContextNamesText(""));
    }
  } else {
    // Once context names are configured, a path must start with one unless it refers to a local
    // identifier. The message offers candidates built from the path as written.
    if (!parser_.path_context_names().empty()) {
      const std::string text = grammar::BuildOriginalText(p);
      return NewError("missing context name for path \"" + text +
                      "\", possibly valid options are: " + parser_.BuildPathContextNamesText(text));
    }
    fields = p.fields;
  }
  auto text = std::make_shared<const std::string>(grammar::BuildOriginalText(p));
  std::unique_ptr<BasePath> next;
  // The chain is built from the last section to the first because each section owns the one after
  // it. When the loop ends, next holds the head. It also means that, with bad keys in several
  // sections, the last section's error is reported.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    auto seg = std::make_unique<BasePath>();
    seg->context_ = context;
    seg->name_ = it->name;
    auto keys = NewKeys(it->keys);
    if (!keys.ok()) return keys.error();
    seg->keys_ = std::move(*keys);
    seg->next_ = std::move(next);
    seg->original_text_ = text;
    seg->local_identifier_ = local;
    next = std::move(seg);
  }
  // The path parser is handed the first section directly, so it counts as used from the start, and
  // IsComplete only finds unused sections after it.
  next->fetched_ = true;
  return next;
}

// Refuses nested access on local identifiers: for a parameter x, x["a"] is fine and x.a is not.
// The rest only writes debug messages about shadowed names and does not affect the result.
Error ParseContext::Validate(BasePath& first) {
  if (!first.local_identifier_) return Error();
  if (first.next_ != nullptr) {
    return NewError("local identifier " + text::Quote(first.String()) + " cannot use \".\" to access nested fields");
  }
  const auto& logger = parser_.settings().settings.Logger;
  // The level is checked first so that the trial parse below is not run when its message would be
  // dropped.
  if (logger.Core() != nullptr && logger.Enabled(log::Level::kDebug)) {
    if (parser_.HasPathContextName(first.name_)) {
      logger.Debug("in-scope local identifier " + text::Quote(first.name_) + " shadows KTL context " +
                   text::Quote(first.name_));
    } else if (parser_.settings().path_parser) {
      // A separate section without keys is parsed just to learn whether the context knows this
      // name. The getter it yields is dropped, and the real path stays untouched.
      BasePath probe;
      probe.name_ = first.name_;
      probe.fetched_ = true;
      probe.original_text_ = first.original_text_;
      if (parser_.settings().path_parser(probe).ok()) {
        logger.Debug("in-scope local identifier shadows the KTL context path " + text::Quote(first.name_));
      }
    }
  }
  return Error();
}

// Local identifiers are resolved here and never reach the context's path parser. Other paths go to
// that parser, and its result is accepted only if IsComplete finds all sections and keys used.
Result<GetSetterPtr> ParseContext::ParsePath(BasePath& first) {
  if (first.local_identifier_) {
    if (scopes_.Empty()) {
      return NewError("local identifier " + text::Quote(first.name_) + " is only valid inside a scoped context");
    }
    if (!scopes_.InScope(first.name_)) {
      return NewError("local identifier " + text::Quote(first.name_) + " is not defined in the local scope");
    }
    first.fetched_keys_ = true;
    return GetSetterPtr(
        std::make_shared<const LocalIdentifierGetter>(first.name_, first.keys_, std::string(first.String())));
  }
  if (!parser_.settings().path_parser) return NewError("the context does not support paths");
  auto gs = parser_.settings().path_parser(first);
  if (!gs.ok()) return gs.error();
  if (Error err = IsComplete(first)) return err;
  return gs;
}

Result<KeyList> ParseContext::NewKeys(const std::vector<std::shared_ptr<const grammar::KeyNode>>& keys) {
  KeyList out;
  for (const auto& k : keys) {
    // Stays null for a key that is a literal string or int; BaseKey then carries the literal,
    // which ResolveIndexKey asks for before any getter. Computed keys may themselves contain
    // paths, calls and arithmetic, so this recurses into the builders.
    GetterPtr g;
    if (k->expression && k->expression->path) {
      auto gs = BuildGetSetterFromPath(*k->expression->path);
      if (!gs.ok()) return gs.error();
      g = *gs;
    }
    if (k->expression && k->expression->converter) {
      auto c = NewGetterFromConverter(*k->expression->converter);
      if (!c.ok()) return c.error();
      g = *c;
    }
    if (k->math_expression) {
      auto m = EvaluateMathExpression(*k->math_expression);
      if (!m.ok()) return m.error();
      g = *m;
    }
    out.push_back(std::make_shared<const BaseKey>(k->string_value, k->int_value, std::move(g)));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Arithmetic

Result<GetterPtr> ParseContext::EvaluateMathExpression(const grammar::MathExpression& m) {
  // The outer level of arithmetic. Each operand is a complete inner term with its own chain, so
  // for 1 + 2 * 3 the product is computed as one operand and the result is 7.
  auto g = EvaluateAddSubTerm(*m.left);
  // A lone operand is returned without a chain around it, so a literal stays recognisable as a
  // literal and can still be folded or checked while parsing.
  if (!g.ok() || m.right.empty()) return g;
  std::vector<std::pair<grammar::MathOp, GetterPtr>> rest;
  for (const auto& [op, t] : m.right) {
    auto r = EvaluateAddSubTerm(*t);
    if (!r.ok()) return r;
    rest.emplace_back(op, std::move(*r));
  }
  return GetterPtr(std::make_shared<const MathChainGetter>(std::move(*g), std::move(rest)));
}

// The inner level, built like the outer one. It binds tighter because its chain is evaluated as a
// single operand of EvaluateMathExpression.
Result<GetterPtr> ParseContext::EvaluateAddSubTerm(const grammar::AddSubTerm& t) {
  auto g = EvaluateMathValue(*t.left);
  if (!g.ok() || t.right.empty()) return g;
  std::vector<std::pair<grammar::MathOp, GetterPtr>> rest;
  for (const auto& [op, v] : t.right) {
    auto r = EvaluateMathValue(*v);
    if (!r.ok()) return r;
    rest.emplace_back(op, std::move(*r));
  }
  return GetterPtr(std::make_shared<const MathChainGetter>(std::move(*g), std::move(rest)));
}

Result<GetterPtr> ParseContext::EvaluateMathValue(const grammar::MathValue& v) {
  // Only a minus sign has an effect; a different unary operator leaves the value as it is.
  const bool negate = v.unary_op && *v.unary_op == grammar::MathOp::kSub;
  if (v.literal) {
    // A negated number becomes a literal of its own, so -5 remains a constant for comparisons and
    // typed getters. A NegateGetter would hide that until evaluation.
    if (negate && v.literal->float_value) return NewLiteral(Value::Float(-*v.literal->float_value));
    if (negate && v.literal->int_value) {
      // Negated through uint64_t to avoid signed overflow, as in NegateGetter.
      return NewLiteral(Value::Int(static_cast<int64_t>(0 - static_cast<uint64_t>(*v.literal->int_value))));
    }
    bool handled = false;
    auto g = NewGetterFromLiteral(*v.literal, &handled);
    if (!handled) g = NewError("no value field set. This is a bug in the Kestrion Transformation Language");
    if (!g.ok() || !negate) return g;
    // Paths and converter calls are negated at evaluation, because their value is not known yet.
    return GetterPtr(std::make_shared<const NegateGetter>(std::move(*g)));
  }
  // Parentheses lead back to the outer level, so the whole inner result is one operand: -(2 + 3)
  // negates 5.
  if (v.sub_expression) {
    auto g = EvaluateMathExpression(*v.sub_expression);
    if (!g.ok() || !negate) return g;
    return GetterPtr(std::make_shared<const NegateGetter>(std::move(*g)));
  }
  return NewError("unsupported mathematical value <nil>");
}

// ---------------------------------------------------------------------------------------------
// Lambdas

Result<LambdaExpressionPtr> ParseContext::NewLambdaExpression(const grammar::LambdaExpr& l) {
  // Created once and never destroyed; each refusal returns a copy of it.
  static const Error* gate_err = new Error(
      NewError("lambda expression arguments require the `ktl.functions.enableLambda` feature gate to be enabled"));
  if (!EnableLambdaGate().IsEnabled()) return *gate_err;
  std::vector<LocalIdentifierDecl> formals;
  std::vector<std::string> frame;
  for (const auto& name : l.params) {
    formals.emplace_back(name);
    // An underscore keeps its place among the formals, so argument positions stay right, but it is
    // not put in scope. It may therefore appear several times and cannot be referred to in the
    // body.
    if (name == "_") continue;
    for (const auto& f : frame) {
      if (f == name) return NewError("duplicate local identifier " + text::Quote(name));
    }
    frame.push_back(name);
  }
  // The names must be in scope before the body is built, because NewPath decides there whether a
  // path refers to a local identifier.
  scopes_.Push(std::move(frame));
  // Removes the scope on every way out, including the error returns. A scope left behind would
  // make later paths resolve to parameters of a finished lambda.
  struct Pop {
    grammar::LocalScopeStack& s;
    ~Pop() { s.Pop(); }
  } pop{scopes_};
  if (l.body.expr && l.body.value) {
    return NewError("lambda cannot have both an expression and a value body, this is a programming error in KTL");
  }
  if (l.body.expr) {
    auto e = NewBoolExpr(l.body.expr.get());
    if (!e.ok()) return e.error();
    // A lambda has either a condition or a value as its body, and the unused one is passed as
    // null.
    return LambdaExpressionPtr(std::make_shared<const LambdaExpression>(std::move(formals), nullptr, std::move(*e)));
  }
  if (l.body.value) {
    auto g = NewGetter(*l.body.value);
    if (!g.ok()) return g.error();
    return LambdaExpressionPtr(std::make_shared<const LambdaExpression>(std::move(formals), std::move(*g), nullptr));
  }
  return NewError("lambda requires a valid body after =>");
}

// ---------------------------------------------------------------------------------------------
// Conditions

Result<BoolExprPtr> ParseContext::NewBoolExpr(const grammar::BooleanExpression* e) {
  // A missing condition counts as true, so a statement without one always applies.
  if (e == nullptr) return NewLiteralExpr(true);
  std::vector<BoolExprPtr> terms;
  auto l = NewBooleanTermEvaluator(e->left.get());
  if (!l.ok()) return l;
  terms.push_back(std::move(*l));
  for (const auto& r : e->right) {
    auto t = NewBooleanTermEvaluator(r.get());
    if (!t.ok()) return t;
    terms.push_back(std::move(*t));
  }
  // The terms are joined by "or", each being a chain of "and", which gives "and" the tighter
  // binding. The combiner returns a single term unchanged.
  return NewOrExprs(std::move(terms));
}

// Builds all operands before combining them, so an error in an operand is reported even when a
// constant false would decide the result.
Result<BoolExprPtr> ParseContext::NewBooleanTermEvaluator(const grammar::Term* t) {
  if (t == nullptr) return NewLiteralExpr(true);
  std::vector<BoolExprPtr> values;
  auto l = NewBooleanValueEvaluator(t->left.get());
  if (!l.ok()) return l;
  values.push_back(std::move(*l));
  for (const auto& r : t->right) {
    auto v = NewBooleanValueEvaluator(r.get());
    if (!v.ok()) return v;
    values.push_back(std::move(*v));
  }
  return NewAndExprs(std::move(values));
}

Result<BoolExprPtr> ParseContext::NewBooleanValueEvaluator(const grammar::BooleanValue* b) {
  if (b == nullptr) return NewLiteralExpr(true);
  // The initial error stands if no branch below recognises the node, including a constant
  // expression with neither a bool nor a converter.
  Result<BoolExprPtr> r = NewError("unhandled boolean operation");
  if (b->comparison) {
    r = NewComparisonExpr(b->comparison.get());
  } else if (b->const_expr) {
    if (b->const_expr->boolean) {
      r = NewLiteralExpr(*b->const_expr->boolean);
    } else if (b->const_expr->converter) {
      auto g = NewGetterFromConverter(*b->const_expr->converter);
      // The explicit Result type gives both branches of the conditional the same type, since the
      // error of g belongs to a different Result.
      r = g.ok() ? NewConverterExpr(std::move(*g)) : Result<BoolExprPtr>(g.error());
    }
  } else if (b->sub_expr) {
    r = NewBoolExpr(b->sub_expr.get());
  }
  if (!r.ok() || !b->negation) return r;
  // A negated constant is folded here, so "not true" becomes a plain false that the enclosing
  // "and" or "or" can fold further.
  if (auto c = (*r)->Constant()) return NewLiteralExpr(!*c);
  return NewNotBoolExpr(std::move(*r));
}

Result<BoolExprPtr> ParseContext::NewComparisonExpr(const grammar::Comparison* c) {
  if (c == nullptr) return NewLiteralExpr(true);
  // Both sides are built before anything is compared, and an error on the left is reported first.
  auto l = NewGetter(*c->left);
  if (!l.ok()) return l.error();
  auto r = NewGetter(*c->right);
  if (!r.ok()) return r.error();
  auto lv = GetLiteralValue(*l);
  auto rv = GetLiteralValue(*r);
  // With two constants the comparison is decided now by the shared comparator: 1 < 2 becomes a
  // literal true, and no comparison is left for evaluation.
  if (lv && rv) return NewLiteralExpr(NewValueComparator().Compare(*lv, *rv, c->op));
  // The qualifier is needed because the plain name would find this member function and not the
  // free function that picks the comparison node.
  return dyn::NewComparisonExpr(std::move(*l), std::move(*r), c->op);
}

}  // namespace kes::ktl::dyn
