#include "collection/pkg/ktl/ktlfuncs/sort.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"

namespace kes::ktl::ktlfuncs {

namespace {

using ktlcommon::ElemKind;
using ktlcommon::TypedList;

constexpr std::string_view kAsc = "asc";
constexpr std::string_view kDesc = "desc";

// The order of each key kind: texts byte-wise, numbers numerically with NaN before everything
// (and equal to NaN).
bool KeyLess(const std::string& a, const std::string& b) { return a < b; }
bool KeyLess(int64_t a, int64_t b) { return a < b; }
bool KeyLess(double a, double b) {
  if (std::isnan(a)) return !std::isnan(b);
  return !std::isnan(b) && a < b;
}

// Sorts items by key(item), descending when desc (the comparison with its operands swapped).
template <class T, class KeyOf>
void SortBy(std::vector<T>& items, bool desc, KeyOf key) {
  if (desc) {
    std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return KeyLess(key(b), key(a)); });
  } else {
    std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return KeyLess(key(a), key(b)); });
  }
}

constexpr auto kSelf = [](const auto& x) -> const auto& { return x; };

// A sorted copy of a typed list of texts, 64-bit integers, doubles or bools (false before true).
Value SortTypedList(const TypedList& l, bool desc) {
  auto out = std::make_shared<TypedList>(l);
  switch (l.elem) {
    case ElemKind::kString: SortBy(out->strs, desc, kSelf); break;
    case ElemKind::kFloat64: SortBy(out->floats, desc, kSelf); break;
    default: SortBy(out->ints, desc, kSelf); break;  // kInt64, kBool (0 and 1)
  }
  return Value::Typed(std::move(out));
}

bool IsSortableTypedList(const Value& v) {
  const ElemKind e = v.AsTyped()->elem;
  return e == ElemKind::kString || e == ElemKind::kInt64 || e == ElemKind::kFloat64 || e == ElemKind::kBool;
}

// The key kind of a non-empty data-model list, or none when it holds a map, list or bytes.
std::optional<pcommon::ValueType> FindCommonValueType(pcommon::Slice s) {
  const pcommon::ValueType first = s.At(0).Type();
  bool strings = false;
  bool doubles = false;
  for (auto [i, e] : s.All()) {
    switch (e.Type()) {
      case pcommon::ValueType::Map:
      case pcommon::ValueType::Slice:
      case pcommon::ValueType::Bytes: return std::nullopt;
      case pcommon::ValueType::Int: doubles = doubles || first == pcommon::ValueType::Double; break;
      case pcommon::ValueType::Double: doubles = doubles || first == pcommon::ValueType::Int; break;
      default: strings = true; break;  // Str, Bool, Empty
    }
  }
  if (strings) return pcommon::ValueType::Str;
  if (doubles) return pcommon::ValueType::Double;
  return first;
}

// Each element's key, computed once, beside its plain value.
template <class Key>
struct ConvertedValue {
  Key value;
  Value original_value;
};

template <class Key, class KeyOf>
Value SortConvertedSlice(pcommon::Slice s, bool desc, KeyOf key_of) {
  std::vector<ConvertedValue<Key>> items;
  items.reserve(static_cast<size_t>(s.Len()));
  for (auto [i, e] : s.All()) items.push_back({key_of(e), ktlcommon::GetValue(e).Own()});
  SortBy(items, desc, [](const ConvertedValue<Key>& c) -> const Key& { return c.value; });
  auto out = std::make_shared<ktlcommon::PlainList>();
  out->reserve(items.size());
  for (auto& c : items) out->push_back(std::move(c.original_value));
  return Value::List(std::move(out));
}

// A data-model list (list_value, kPSlice) sorted into a new plain list of its elements' plain
// values, each keeping its kind; an empty or unsortable list is returned itself.
Value SortSlice(const Value& list_value, bool desc) {
  const pcommon::Slice s = list_value.AsPSlice();
  if (s.Len() == 0) return list_value;
  const auto kind = FindCommonValueType(s);
  if (!kind) return list_value;
  switch (*kind) {
    case pcommon::ValueType::Str:
      return SortConvertedSlice<std::string>(s, desc, [](pcommon::Value e) { return e.AsString(); });
    case pcommon::ValueType::Int: return SortConvertedSlice<int64_t>(s, desc, [](pcommon::Value e) { return e.Int(); });
    default:
      return SortConvertedSlice<double>(s, desc, [](pcommon::Value e) {
        return e.Type() == pcommon::ValueType::Int ? static_cast<double>(e.Int()) : e.Double();
      });
  }
}

Error NotAList(const Value& v) {
  return NewError("sort with unsupported type: '" + ktlcommon::TypeName(v) + "'. Target is not a list");
}

Result<Value> SortValue(const Value& v, bool desc) {
  switch (v.kind()) {
    case Kind::kTypedList:
      if (!IsSortableTypedList(v)) return NotAList(v);
      return SortTypedList(*v.AsTyped(), desc);
    case Kind::kPSlice: return SortSlice(v, desc);
    case Kind::kPValue: {
      const pcommon::Value pv = v.AsPValue();
      if (pv.Type() != pcommon::ValueType::Slice) {
        return NewError("sort with unsupported type: '" + std::string(pcommon::String(pv.Type())) +
                        "'. Target is not a list");
      }
      // A list held by a value that owns it is copied, since it may come back unchanged.
      const Value list = Value::PSlice(pv.Slice());
      return SortSlice(v.Owned() ? list.Own() : list, desc);
    }
    case Kind::kList: {
      auto s = pcommon::NewSlice();
      if (v.AsList() != nullptr) {
        if (Error err = ktlcommon::FromRawList(*v.AsList(), s.view())) {
          return WithCause("sort with unsupported type: '" + ktlcommon::TypeName(v) +
                               "'. Target is not a list of primitive types; " + err.Message(),
                           err);
        }
      }
      return SortSlice(Value::OwnedPSlice(std::move(s)), desc);
    }
    default: return NotAList(v);
  }
}

}  // namespace

dyn::FactoryPtr NewSortFactory() {
  return NewStandardFactory(
      "Sort", {Param{"Target", ParamKind::kGetter}, Param{"Order", ParamKind::kString, true}},
      "SortFactory args must be of type *SortArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        const std::string order = args.GetOptional<std::string>(1).GetOr(std::string(kAsc));
        if (order != kAsc && order != kDesc) {
          return NewError("invalid arguments: " + order + ". Order should be either \"" + std::string(kAsc) +
                          "\" or \"" + std::string(kDesc) + "\"");
        }
        return ExprFunc([target = args.Get<GetterPtr>(0), desc = order == kDesc](const Context& ctx,
                                                                                 TCtx t) -> Result<Value> {
          auto v = target->Get(ctx, t);
          if (!v.ok()) return v.error();
          return SortValue(*v, desc);
        });
      });
}

std::vector<dyn::FactoryPtr> SortConverters() { return {NewSortFactory()}; }

}  // namespace kes::ktl::ktlfuncs
