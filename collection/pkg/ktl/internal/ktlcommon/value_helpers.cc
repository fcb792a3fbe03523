/*
 * Converts between the stored data-model form and the language's dynamic values, in both
 * directions. Reading goes through GetValue, which NormalizeValue applies to a wrapped value.
 * Writing starts at CopyValueTo, which copies data-model views and typed lists itself and hands
 * the other kinds to FromRawValue; that one recurses through plain containers with FromRawMap and
 * FromRawList. A failing entry does not stop its container: the remaining entries are still
 * converted and the errors are joined.
 */
#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"

#include <vector>

namespace kes::ktlcommon {

Value GetValue(pcommon::Value v) {
  switch (v.Type()) {
    case pcommon::ValueType::Str: return Value::StrView(v.Str());
    case pcommon::ValueType::Int: return Value::Int(v.Int());
    case pcommon::ValueType::Double: return Value::Float(v.Double());
    case pcommon::ValueType::Bool: return Value::Bool(v.Bool());
    case pcommon::ValueType::Map: return Value::PMap(v.Map());
    case pcommon::ValueType::Slice: return Value::PSlice(v.Slice());
    case pcommon::ValueType::Bytes: {
      const std::string* b = v.Bytes().orig();
      // Absent and empty storage both end up as the null byte string, so a caller cannot tell them
      // apart afterwards.
      if (b == nullptr || b->empty()) return Value::NullBytes();
      return Value::Bytes(*b);
    }
    default: return Value::Nil();
  }
}

Value NormalizeValue(const Value& v) {
  switch (v.kind()) {
    case Kind::kPValue: return GetValue(v.AsPValue());
    case Kind::kUint8: return Value::Int(v.AsInt());
    case Kind::kTypedList: {
      // A kTypedList value must hold a non-null list, since it is dereferenced without a check.
      const TypedList& l = *v.AsTyped();
      auto out = std::make_shared<PlainList>();
      switch (l.elem) {
        case ElemKind::kBool:
          // Bools share the ints storage of a typed list; nonzero means true.
          for (int64_t b : l.ints) out->push_back(Value::Bool(b != 0));
          break;
        case ElemKind::kInt64:
          for (int64_t i : l.ints) out->push_back(Value::Int(i));
          break;
        case ElemKind::kFloat64:
          for (double f : l.floats) out->push_back(Value::Float(f));
          break;
        case ElemKind::kString:
          for (const auto& s : l.strs) out->push_back(Value::Str(s));
          break;
        default: return v;
      }
      return Value::List(std::move(out));
    }
    default: return v;
  }
}

Error FromRawMap(const PlainMap& m, pcommon::Map dest) {
  dest.EnsureCapacity(static_cast<int64_t>(m.size()));
  std::vector<Error> errs;
  for (const auto& [k, e] : m) {
    // The entry is created before its conversion, so a failing one keeps its key with an Empty
    // value: three entries with two failures still give a map of three.
    if (Error err = FromRawValue(e, dest.PutEmpty(k))) errs.push_back(std::move(err));
  }
  return Join(errs, "; ");
}

Error FromRawList(const PlainList& l, pcommon::Slice dest) {
  dest.EnsureCapacity(static_cast<int64_t>(l.size()));
  std::vector<Error> errs;
  for (const auto& e : l) {
    if (Error err = FromRawValue(e, dest.AppendEmpty())) errs.push_back(std::move(err));
  }
  return Join(errs, "; ");
}

// Has no case for data-model views or typed lists, so one nested in a plain container is an
// invalid type here, although CopyValueTo accepts it at the top level.
Error FromRawValue(const Value& v, pcommon::Value dest) {
  switch (v.kind()) {
    case Kind::kNil: return dest.FromRaw(pcommon::RawValue());
    case Kind::kBool: dest.SetBool(v.AsBool()); return Error();
    case Kind::kInt:
    case Kind::kPlatformInt:
    case Kind::kUint8: dest.SetInt(v.AsInt()); return Error();
    case Kind::kFloat: dest.SetDouble(v.AsFloat()); return Error();
    case Kind::kString: dest.SetStr(v.AsString()); return Error();
    case Kind::kBytes: {
      auto b = dest.SetEmptyBytes();
      b.orig()->assign(v.AsBytes());
      return Error();
    }
    case Kind::kMap: {
      // The map is set before the null test, so a null plain map becomes an empty Map and not
      // Empty. Lists below work the same way.
      auto m = dest.SetEmptyMap();
      return v.AsMap() != nullptr ? FromRawMap(*v.AsMap(), m) : Error();
    }
    case Kind::kList: {
      auto s = dest.SetEmptySlice();
      return v.AsList() != nullptr ? FromRawList(*v.AsList(), s) : Error();
    }
    default: return NewError("<Invalid value type " + TypeName(v) + ">");
  }
}

Error CopyValueTo(const Value& v, pcommon::Value dest) {
  switch (v.kind()) {
    case Kind::kPSlice: v.AsPSlice().CopyTo(dest.SetEmptySlice()); return Error();
    case Kind::kPValue: v.AsPValue().CopyTo(dest); return Error();
    case Kind::kPMap: v.AsPMap().CopyTo(dest.SetEmptyMap()); return Error();
    case Kind::kTypedList: {
      const TypedList& l = *v.AsTyped();
      // Checked before SetEmptySlice so that an unsupported element kind leaves dest untouched.
      if (l.elem != ElemKind::kInt64 && l.elem != ElemKind::kFloat64 && l.elem != ElemKind::kString &&
          l.elem != ElemKind::kBool) {
        return NewError("<Invalid value type " + TypeName(v) + ">");
      }
      auto s = dest.SetEmptySlice();
      s.EnsureCapacity(static_cast<int64_t>(l.size()));
      for (size_t i = 0; i < l.size(); ++i) {
        auto e = s.AppendEmpty();
        switch (l.elem) {
          case ElemKind::kInt64: e.SetInt(l.ints[i]); break;
          case ElemKind::kFloat64: e.SetDouble(l.floats[i]); break;
          case ElemKind::kString: e.SetStr(l.strs[i]); break;
          // Only kBool can get here, because the check above let just four kinds through.
          default: e.SetBool(l.ints[i] != 0); break;
        }
      }
      return Error();
    }
    default: return FromRawValue(v, dest);
  }
}

}  // namespace kes::ktlcommon
