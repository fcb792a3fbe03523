/*
 * Carries reads and writes of telemetry attributes through chains of keys into nested maps and
 * lists, and converts language values to and from data-model values. Each key is resolved as a
 * literal first and as an evaluated expression otherwise; the walk then moves a data-model handle
 * one level down per key. Reads convert only the value they end on, while writes create missing
 * entries on the way and finish in SetValue. The numeric list helpers instead collect and check a
 * whole new content, which the header's templates then store. No state is kept between calls apart
 * from two constant error objects.
 */
#include "collection/pkg/ktl/contexts/internal/ctxutil/ctxutil.h"

#include <fmt/format.h>

#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"

namespace kes::ctxutil {

using ktlcommon::ElemKind;
using ktlcommon::Kind;

namespace internal {

// The error is built once, on the first call, and copied out to each caller; C++ makes the
// initialisation of a function-local static safe across threads.
Error ErrNilNotSupported() {
  static const Error err = NewError("setting a value to nil is not supported");
  return err;
}

Error ExpectsError(std::string_view expected, const Value& got) {
  return NewError(fmt::format("expects {} but got {}", expected, ktlcommon::TypeName(got)));
}

}  // namespace internal

namespace {

// The data model's own name for the type, used for values being walked or overwritten. RawTypeName
// below serves the element errors of the numeric lists, whose messages speak of raw types instead.
std::string_view ValueTypeName(pcommon::Value v) { return pcommon::String(v.Type()); }

// The %T name of a data-model value's raw form.
std::string_view RawTypeName(pcommon::Value v) {
  switch (v.Type()) {
    case pcommon::ValueType::Str: return "string";
    case pcommon::ValueType::Int: return "int64";
    case pcommon::ValueType::Double: return "float64";
    case pcommon::ValueType::Bool: return "bool";
    case pcommon::ValueType::Map: return "map[string]any";
    case pcommon::ValueType::Slice: return "[]any";
    case pcommon::ValueType::Bytes: return "[]uint8";
    // An empty value lands here, so an empty element in a list of numbers is reported as "<nil>".
    default: return "<nil>";
  }
}

Error IndexOutOfBounds(int64_t i) { return NewError(fmt::format("index {} out of bounds", i)); }

Error NotIndexable(pcommon::Value v) {
  return NewError(fmt::format("type {} does not support string indexing", ValueTypeName(v)));
}

Error InvalidKeyType() {
  static const Error err = NewError("invalid key type");
  return err;
}

Error WrongKeyType(std::string_view expected, const Value& got) {
  return NewError(fmt::format("could not resolve key for map/slice, expecting '{}' but got '{}'", expected,
                              ktlcommon::TypeName(got)));
}

// The value of a key's expression.
Result<Value> EvalKeyExpression(const Context& ctx, TCtx tctx, const ktl::dyn::Key& key) {
  // Evaluation has two stages with separate failures: the key first hands out its getter, then the
  // getter is run against the transform context. A null getter means the key has no expression and
  // must be caught before the call through it.
  auto g = key.ExpressionGetter(ctx, tctx);
  if (!g.ok()) return g.error();
  if (*g == nullptr) return InvalidKeyType();
  return (*g)->Get(ctx, tctx);
}

// Converts the elements of a typed list into a new list in target.
void SetTypedList(pcommon::Value target, const ktlcommon::TypedList& l) {
  pcommon::Slice s = target.SetEmptySlice();
  const auto n = static_cast<int64_t>(l.size());
  // Reserves the final length up front, so the appends below need not grow the list step by step.
  s.EnsureCapacity(n);
  for (int64_t i = 0; i < n; ++i) {
    pcommon::Value e = s.AppendEmpty();
    const auto u = static_cast<size_t>(i);
    switch (l.elem) {
      case ElemKind::kString: e.SetStr(l.strs[u]); break;
      // Booleans share the ints storage of a typed list, any non-zero number meaning true. Byte
      // lists likewise share strs with the texts, and are told apart only by elem.
      case ElemKind::kBool: e.SetBool(l.ints[u] != 0); break;
      case ElemKind::kInt64: e.SetInt(l.ints[u]); break;
      case ElemKind::kFloat64: e.SetDouble(l.floats[u]); break;
      case ElemKind::kBytes: e.SetEmptyBytes().FromRaw(std::span<const uint8_t>(
                                 reinterpret_cast<const uint8_t*>(l.strs[u].data()), l.strs[u].size()));
        break;
      default: break;
    }
  }
}

// SetValue asks this before SetTypedList, because SetTypedList clears its target at once. The
// kinds listed here must match the cases there: one accepted here but not handled there would
// yield a list of empty elements instead of an error.
bool IsSettableTypedList(const ktlcommon::TypedList& l) {
  switch (l.elem) {
    case ElemKind::kString:
    case ElemKind::kBool:
    case ElemKind::kInt64:
    case ElemKind::kFloat64:
    case ElemKind::kBytes: return true;
    default: return false;
  }
}

// The map entry under the key, created empty when missing. A computed key may be a view into the
// same map, which a new entry can move: it is copied before the map grows.
pcommon::Value GetOrPut(pcommon::Map m, const KeyText& key) {
  // A nil keep marks a literal key, whose text does not come from an evaluated value, so the copy
  // can be skipped.
  if (key.keep.IsNil()) return m.GetOrPutEmpty(key.text).first;
  const std::string owned(key.text);
  return m.GetOrPutEmpty(owned).first;
}

// The map step of a nested write. Unlike SetMapValue, it passes on a key failure without a further
// prefix, and it resolves the name before touching the map, so a bad key adds no entry.
Result<pcommon::Value> EntryForWrite(const Context& ctx, TCtx tctx, pcommon::Map m, const ktl::dyn::Key& key) {
  auto name = GetMapKeyName(ctx, tctx, key);
  if (!name.ok()) return name.error();
  return GetOrPut(m, *name);
}

// Turns an empty value into a list of n+1 empty elements (one when n < 0) and gives the last.
Result<pcommon::Value> PadList(pcommon::Value target, int64_t n) {
  // Checked before the target is changed, so a refused index leaves it empty. With the limit of
  // 10000, index 9999 still creates 10000 elements and index 10000 fails.
  if (n >= kMaxPaddedListLen) {
    return NewError(fmt::format("index {} is too large to create a list: at most {} elements are created", n,
                                kMaxPaddedListLen));
  }
  pcommon::Slice s = target.SetEmptySlice();
  // For n = 3 this gives 4: the loop appends three empty elements and the return appends the
  // fourth, which is element 3. For n = 0 or n = -5 it gives 1, the loop does nothing and the only
  // element is returned.
  const int64_t len = n > 0 ? n + 1 : 1;
  s.EnsureCapacity(len);
  for (int64_t i = 0; i + 1 < len; ++i) s.AppendEmpty();
  return s.AppendEmpty();
}

// One step of a keyed write from an empty value: a literal string makes a map, a literal int a
// padded list; an expression key decides by its value's type.
Result<pcommon::Value> StepIntoEmpty(const Context& ctx, TCtx tctx, pcommon::Value target, const ktl::dyn::Key& key) {
  // The literal forms are tried first, so an expression is evaluated only when the key has neither
  // a literal string nor a literal int.
  auto s = key.String(ctx, tctx);
  if (!s.ok()) return s.error();
  if (*s != nullptr) return target.SetEmptyMap().PutEmpty(**s);
  auto i = key.Int(ctx, tctx);
  if (!i.ok()) return i.error();
  if (*i != nullptr) return PadList(target, **i);
  auto v = EvalKeyExpression(ctx, tctx, key);
  if (v.ok() && v->kind() == Kind::kInt) return PadList(target, v->AsInt());
  if (v.ok() && v->kind() == Kind::kString) {
    // The key's text may live in the value being written over: keep it apart first.
    const std::string name(v->AsString());
    return target.SetEmptyMap().PutEmpty(name);
  }
  // Reached when the expression fails as well as when it gives another kind, such as a double. The
  // target is still empty at this point, and the getter's own error is not part of the message.
  return NewError("neither a string nor an int index was given, this is an error in the KTL");
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Error SetMap(pcommon::Map target, const Value& v) {
  switch (v.kind()) {
    case Kind::kNil: target.Clear(); return Error();
    case Kind::kPMap: v.AsPMap().CopyTo(target); return Error();
    case Kind::kMap: {
      // Old entries go first, so the target ends up with the converted entries alone. A null map
      // pointer counts as an empty map and leaves the target cleared.
      target.Clear();
      if (v.AsMap() == nullptr) return Error();
      return ktlcommon::FromRawMap(*v.AsMap(), target);
    }
    default:
      return NewError("unsupported type provided for setting a pcommon.Map: " + ktlcommon::TypeName(v));
  }
}

Result<Value> GetMap(const Value& v) {
  switch (v.kind()) {
    case Kind::kNil: return Value::OwnedPMap(pcommon::NewMap());
    case Kind::kPMap: return v;
    case Kind::kMap: {
      auto m = pcommon::NewMap();
      if (v.AsMap() != nullptr) {
        // A failed conversion drops the half-filled new map, so the caller gets either a complete
        // map or an error.
        if (Error err = ktlcommon::FromRawMap(*v.AsMap(), m.view())) return err;
      }
      return Value::OwnedPMap(std::move(m));
    }
    default: return NewError("failed to convert type " + ktlcommon::TypeName(v) + " into pcommon.Map");
  }
}

Error SetValue(pcommon::Value target, const Value& v) {
  switch (v.kind()) {
    case Kind::kString: target.SetStr(v.AsString()); return Error();
    case Kind::kBool: target.SetBool(v.AsBool()); return Error();
    case Kind::kInt: target.SetInt(v.AsInt()); return Error();
    case Kind::kFloat: target.SetDouble(v.AsFloat()); return Error();
    case Kind::kBytes: {
      const std::string_view b = v.AsBytes();
      target.SetEmptyBytes().FromRaw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
      return Error();
    }
    case Kind::kTypedList:
      // Leaving the switch here, before anything is written, leads to the unsupported type error
      // with the target's old content intact.
      if (!IsSettableTypedList(*v.AsTyped())) break;
      SetTypedList(target, *v.AsTyped());
      return Error();
    case Kind::kList: {
      pcommon::Slice s = target.SetEmptySlice();
      if (v.AsList() == nullptr) return Error();
      s.EnsureCapacity(static_cast<int64_t>(v.AsList()->size()));
      Error last;
      for (const Value& item : *v.AsList()) {
        // The element is appended before its conversion, so a failing item still takes up its
        // place and later items keep their positions. For three items of which the second is
        // unsupported, the list has three elements, the middle one empty, and the second item's
        // error is returned.
        if (Error err = SetValue(s.AppendEmpty(), item)) last = std::move(err);
      }
      return last;
    }
    case Kind::kPSlice: {
      const pcommon::Slice src = v.AsPSlice();
      // An existing list is copied into directly. The source may be a view of this same list, and
      // SetEmptySlice would then clear it before it could be copied. The map case below follows
      // the same rule.
      if (target.Type() == pcommon::ValueType::Slice) {
        src.CopyTo(target.Slice());
      } else {
        src.CopyTo(target.SetEmptySlice());
      }
      return Error();
    }
    case Kind::kPMap: {
      const pcommon::Map src = v.AsPMap();
      if (target.Type() == pcommon::ValueType::Map) {
        src.CopyTo(target.Map());
      } else {
        src.CopyTo(target.SetEmptyMap());
      }
      return Error();
    }
    case Kind::kMap: return ktlcommon::FromRawValue(v, target);
    case Kind::kNil: return ktlcommon::FromRawValue(v, target);  // leaves an empty value
    default: break;
  }
  // No path to this point has changed the target, so the message can still name the type it held
  // before the call.
  return NewError(fmt::format("unsupported type {} for set operation; current value type is {}",
                              ktlcommon::TypeName(v), ValueTypeName(target)));
}

// ---------------------------------------------------------------------------------------------

Result<int64_t> FetchIntFromExpression(const Context& ctx, TCtx tctx, const ktl::dyn::Key& key) {
  auto v = EvalKeyExpression(ctx, tctx, key);
  if (!v.ok()) return v.error();
  // The kind must match exactly: a double 2.0 or a text "2" is refused as an index, not converted.
  if (v->kind() != Kind::kInt) return WrongKeyType("int64", *v);
  return v->AsInt();
}

Result<KeyText> FetchStringFromExpression(const Context& ctx, TCtx tctx, const ktl::dyn::Key& key) {
  auto v = EvalKeyExpression(ctx, tctx, key);
  if (!v.ok()) return v.error();
  if (v->kind() != Kind::kString) return WrongKeyType("string", *v);
  KeyText out;
  // The view is taken before the value moves into keep, so moving a Value must leave its text
  // bytes where they are. Callers must hold the whole KeyText for as long as they use text.
  out.text = v->AsString();
  out.keep = std::move(*v);
  return out;
}

Result<KeyText> GetMapKeyName(const Context& ctx, TCtx tctx, const ktl::dyn::Key& key) {
  auto s = key.String(ctx, tctx);
  if (!s.ok()) return s.error();
  // Nothing in this KeyText keeps the text alive, so it may be used only while the key's literal
  // exists. The nil keep is also what GetOrPut tests to recognise a literal.
  if (*s != nullptr) return KeyText{**s, Value()};
  auto r = FetchStringFromExpression(ctx, tctx, key);
  if (!r.ok()) return Wrap(r.error(), "unable to resolve a string index in map");
  return r;
}

Result<int64_t> GetIntIndex(const Context& ctx, TCtx tctx, const ktl::dyn::Key& key) {
  auto i = key.Int(ctx, tctx);
  if (!i.ok()) return i.error();
  // A literal is returned as it stands, negative numbers included; range checks are left to the
  // callers, since only they know the list's length or that a list is to be created.
  if (*i != nullptr) return **i;
  auto r = FetchIntFromExpression(ctx, tctx, key);
  if (!r.ok()) return Wrap(r.error(), "unable to resolve an integer index in slice");
  return r;
}

// Reads keys[0] unchecked, so keys must not be empty; GetSliceValue and SetSliceValue test that
// first. With length 3, indices 0 to 2 pass while 3 and -1 fail, as negative indices do not count
// from the end.
Result<int64_t> GetSliceIndexFromKeys(const Context& ctx, TCtx tctx, int64_t length, Keys keys) {
  auto i = GetIntIndex(ctx, tctx, *keys[0]);
  if (!i.ok()) return i;
  if (*i < 0 || *i >= length) return IndexOutOfBounds(*i);
  return i;
}

// ---------------------------------------------------------------------------------------------

Result<Value> GetMapValue(const Context& ctx, TCtx tctx, pcommon::Map m, Keys keys) {
  if (keys.empty()) return NewError("cannot get map value without keys");
  auto name = GetMapKeyName(ctx, tctx, *keys[0]);
  if (!name.ok()) return Wrap(name.error(), "cannot get map value");
  auto [v, found] = m.Get(name->text);
  // A missing entry ends the read with nil, and the remaining keys are not evaluated, so errors in
  // them do not show. A list index out of range is an error instead.
  if (!found) return Value();
  return GetIndexableValue(ctx, tctx, v, keys.subspan(1));
}

Result<Value> GetSliceValue(const Context& ctx, TCtx tctx, pcommon::Slice s, Keys keys) {
  if (keys.empty()) return NewError("cannot get slice value without key");
  auto i = GetSliceIndexFromKeys(ctx, tctx, s.Len(), keys);
  if (!i.ok()) return i.error();
  return GetIndexableValue(ctx, tctx, s.At(*i), keys.subspan(1));
}

Result<Value> GetIndexableValue(const Context& ctx, TCtx tctx, pcommon::Value v, Keys keys) {
  // Each step rebinds v to the child it found, and the type of that child decides how the next key
  // is read: as a text for a map, as an int for a list.
  for (const auto& key : keys) {
    switch (v.Type()) {
      case pcommon::ValueType::Map: {
        auto name = GetMapKeyName(ctx, tctx, *key);
        if (!name.ok()) return name.error();
        auto [e, found] = v.Map().Get(name->text);
        if (!found) return Value();
        v = e;
        break;
      }
      case pcommon::ValueType::Slice: {
        auto i = GetIntIndex(ctx, tctx, *key);
        if (!i.ok()) return i.error();
        const pcommon::Slice s = v.Slice();
        if (*i < 0 || *i >= s.Len()) return IndexOutOfBounds(*i);
        v = s.At(*i);
        break;
      }
      // Keys are left but the value has no children. This includes an empty value, which a read
      // refuses although a write through SetIndexableValue would turn it into a map or a list.
      default: return NotIndexable(v);
    }
  }
  return ktlcommon::GetValue(v);
}

Error SetMapValue(const Context& ctx, TCtx tctx, pcommon::Map m, Keys keys, const Value& v) {
  if (keys.empty()) return NewError("cannot set map value without keys");
  auto name = GetMapKeyName(ctx, tctx, *keys[0]);
  if (!name.ok()) return Wrap(name.error(), "cannot set map value");
  // A new entry starts out empty, which lets the next key choose its shape. Writing 7 under the
  // keys "a", 2 into an empty map creates "a", pads it to three elements and sets the last, giving
  // two empty elements and 7. A later write under "a", 5 then fails, because "a" is now a list of
  // length 3.
  pcommon::Value target = GetOrPut(m, *name);
  return SetIndexableValue(ctx, tctx, target, v, keys.subspan(1));
}

Error SetSliceValue(const Context& ctx, TCtx tctx, pcommon::Slice s, Keys keys, const Value& v) {
  if (keys.empty()) return NewError("cannot set slice value without key");
  auto i = GetSliceIndexFromKeys(ctx, tctx, s.Len(), keys);
  // The list must already hold the element: padding applies only to empty values met further down,
  // so index 0 of an empty list is out of bounds here.
  if (!i.ok()) return i.error();
  return SetIndexableValue(ctx, tctx, s.At(*i), v, keys.subspan(1));
}

Error SetIndexableValue(const Context& ctx, TCtx tctx, pcommon::Value target, const Value& v, Keys keys) {
  for (const auto& key : keys) {
    // The initial value is only a placeholder: each case below either assigns next or returns.
    Result<pcommon::Value> next = pcommon::Value();
    switch (target.Type()) {
      case pcommon::ValueType::Map: next = EntryForWrite(ctx, tctx, target.Map(), *key); break;
      case pcommon::ValueType::Slice: {
        auto i = GetIntIndex(ctx, tctx, *key);
        if (!i.ok()) return i.error();
        const pcommon::Slice s = target.Slice();
        if (*i < 0 || *i >= s.Len()) return IndexOutOfBounds(*i);
        next = s.At(*i);
        break;
      }
      case pcommon::ValueType::Empty: next = StepIntoEmpty(ctx, tctx, target, *key); break;
      default: return NotIndexable(target);
    }
    if (!next.ok()) return next.error();
    // Assigning moves the handle to the child and leaves the parent's content alone. With no keys
    // the loop is skipped and SetValue replaces the target itself.
    target = *next;
  }
  return SetValue(target, v);
}

// ---------------------------------------------------------------------------------------------

namespace internal {

// Gathers the numbers as int64 whatever the destination's element type; SetCommonIntSliceValues
// narrows them afterwards without a range check. For int32, 4294967297 is stored as 1, and for
// uint64, -1 becomes 18446744073709551615.
Result<std::vector<int64_t>> IntSliceContent(const Value& v, std::string_view elem_name) {
  std::vector<int64_t> out;
  switch (v.kind()) {
    // The empty result is then stored like any other content, which is how no value empties the
    // destination.
    case Kind::kNil: return out;
    case Kind::kTypedList: {
      const ktlcommon::TypedList& l = *v.AsTyped();
      // Typed lists of other integer types keep their elements in ints too, so one return serves
      // both. An int32 list is accepted for an int32 destination but refused for a uint64 one.
      if (l.elem == ElemKind::kInt64 || ktlcommon::ElemTypeName(l.elem) == elem_name) return l.ints;
      break;
    }
    case Kind::kList: {
      if (v.AsList() == nullptr) return out;
      out.reserve(v.AsList()->size());
      for (const Value& item : *v.AsList()) {
        // One wrong item rejects the whole list. The numbers gathered so far exist only in out, so
        // the destination has not been touched.
        if (item.kind() != Kind::kInt) {
          return NewError(fmt::format("invalid value type provided for a slice of {}: {}, expected int64", elem_name,
                                      ktlcommon::TypeName(item)));
        }
        out.push_back(item.AsInt());
      }
      return out;
    }
    case Kind::kPSlice: {
      const pcommon::Slice s = v.AsPSlice();
      out.reserve(static_cast<size_t>(s.Len()));
      for (int64_t i = 0; i < s.Len(); ++i) {
        const pcommon::Value e = s.At(i);
        // Only Int elements pass; a Double such as 3.0 fails even though it holds a whole number.
        if (e.Type() != pcommon::ValueType::Int) {
          return NewError(fmt::format("invalid value type provided for slice of {}: {}, expected int64", elem_name,
                                      RawTypeName(e)));
        }
        out.push_back(e.Int());
      }
      return out;
    }
    default: break;
  }
  return NewError(
      fmt::format("cannot set a slice of {} from a value type: {}", ktlcommon::TypeName(v), elem_name));
}

// The counterpart of IntSliceContent for doubles, equally strict the other way round: a plain list
// of 1.5 and 2 fails at the integer 2. A returned error means SetCommonTypedSliceValues stores
// nothing.
Result<std::vector<double>> FloatSliceContent(const Value& v) {
  std::vector<double> out;
  switch (v.kind()) {
    case Kind::kNil: return out;
    case Kind::kTypedList:
      if (v.AsTyped()->elem == ElemKind::kFloat64) return v.AsTyped()->floats;
      break;
    case Kind::kList: {
      if (v.AsList() == nullptr) return out;
      out.reserve(v.AsList()->size());
      for (const Value& item : *v.AsList()) {
        if (item.kind() != Kind::kFloat) {
          return NewError("invalid value type provided for a slice of float64: " + ktlcommon::TypeName(item));
        }
        out.push_back(item.AsFloat());
      }
      return out;
    }
    case Kind::kPSlice: {
      const pcommon::Slice s = v.AsPSlice();
      out.reserve(static_cast<size_t>(s.Len()));
      for (int64_t i = 0; i < s.Len(); ++i) {
        const pcommon::Value e = s.At(i);
        // An empty element, for instance one left by padding, is not read as 0 but fails the whole
        // list.
        if (e.Type() != pcommon::ValueType::Double) {
          return NewError(fmt::format("invalid value type provided for a slice of []float64: {}", RawTypeName(e)));
        }
        out.push_back(e.Double());
      }
      return out;
    }
    default: break;
  }
  return NewError(fmt::format("invalid type provided for setting a slice of {}: float64", ktlcommon::TypeName(v)));
}

}  // namespace internal

}  // namespace kes::ctxutil
