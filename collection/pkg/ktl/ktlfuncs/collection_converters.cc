/*
 * Builds the factories of the converters that list, measure, search and reshape collections. Each
 * factory reads its arguments once, when the function is created, and returns a closure that runs
 * the getters for each record and passes their errors on unchanged. Keys and Values share one
 * map-to-list factory, and Index and ContainsValue share one linear search. Collections are
 * returned as newly built values that own their content.
 */
#include "collection/pkg/ktl/ktlfuncs/collection_converters.h"

#include <fmt/format.h>

#include <span>
#include <string>
#include <utility>

#include "collection/pkg/ktl/comparator.h"
#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"
#include "collection/pkg/ktl/ktlfuncs/map_editors_util.h"
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"
#include "core/base/text.h"

namespace kes::ktl::ktlfuncs {

namespace {

using pcommon::ValueType;
using MapGetterPtr = dyn::TypedGetterPtr<dyn::PMapRef>;
using SliceGetterPtr = dyn::TypedGetterPtr<dyn::PSliceRef>;
using Path = std::vector<std::string>;

// Appended to Len's error after the name of the offending type, so it has to list what LenOf
// accepts.
constexpr std::string_view kLenTypes =
    "target arg must be of type string, []any, map[string]any, pcommon.Map, pcommon.Slice, pcommon.Value (of type "
    "String, Map, Slice) or a supported slice type from the plog, pmetric or ptrace packages";

// A new list with one element per entry of m, filled by fill(key, value, element).
template <class Fill>
Value ListOfEntries(pcommon::Map m, Fill&& fill) {
  auto out = pcommon::NewSlice();
  out.EnsureCapacity(m.Len());
  // Each entry gives exactly one element, in the map's iteration order, so Keys and Values of the
  // same unchanged map line up by index.
  for (auto [k, v] : m.All()) fill(k, v, out.AppendEmpty());
  return Value::OwnedPSlice(std::move(out));
}

// The factory of a converter that reads one map and lists something of each entry.
template <class Fill>
dyn::FactoryPtr NewMapListFactory(std::string name, std::string record_error, Fill fill) {
  return NewStandardFactory(std::move(name), {Param{"Target", ParamKind::kPMapGetter}}, std::move(record_error),
                            [fill](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
                              // The getter and fill are captured by value because the closure
                              // outlives this factory call and its Arguments reference.
                              return ExprFunc([target = args.Get<MapGetterPtr>(0), fill](const Context& ctx,
                                                                                           TCtx t) -> Result<Value> {
                                auto m = target->Get(ctx, t);
                                if (!m.ok()) return m.error();
                                return ListOfEntries(m->Map(), fill);
                              });
                            });
}

// Texts are measured in bytes, not characters: "é" in UTF-8 counts 2. A null plain map or list
// counts 0.
Result<Value> LenOf(const Value& v) {
  auto len = [](auto n) { return Value::Int(static_cast<int64_t>(n)); };
  switch (v.kind()) {
    case Kind::kString:
    case Kind::kBytes: return len(v.AsString().size());
    case Kind::kPMap: return len(v.AsPMap().Len());
    case Kind::kPSlice: return len(v.AsPSlice().Len());
    case Kind::kMap: return len(v.AsMap() != nullptr ? v.AsMap()->size() : 0);
    case Kind::kList: return len(v.AsList() != nullptr ? v.AsList()->size() : 0);
    case Kind::kTypedList: return len(v.AsTyped()->size());
    // A wrapped data-model value is measured by its stored type. Only Str, Map and Slice count
    // here; stored Bytes fall through to the error, while a plain kBytes value is measured above.
    case Kind::kPValue: {
      const pcommon::Value pv = v.AsPValue();
      switch (pv.Type()) {
        case ValueType::Str: return len(pv.Str().size());
        case ValueType::Map: return len(pv.Map().Len());
        case ValueType::Slice: return len(pv.Slice().Len());
        default: break;
      }
      break;
    }
    default: break;
  }
  return NewError(fmt::format("Len: unsupported target type {}. {}", ktlcommon::TypeName(v), kLenTypes));
}

// Position of the first element of s equal to v (its plain value compared), or -1.
int64_t IndexIn(pcommon::Slice s, const Value& v) {
  // Only the elements are made plain; v is compared as given, so the caller decides whether to
  // unwrap it first. The first match wins: looking for 2 in [1, 2, 2] gives 1.
  const ValueComparator& cmp = NewValueComparator();
  for (auto [i, e] : s.All()) {
    if (cmp.Equal(ktlcommon::GetValue(e), v)) return i;
  }
  return -1;
}

// "[a b]": the path items as %v prints a list of texts.
std::string FormatPath(std::span<const std::string> path) { return fmt::format("[{}]", fmt::join(path, " ")); }

// The value at path inside m.
Result<pcommon::Value> ExtractValue(pcommon::Map m, std::span<const std::string> path) {
  // The loop below reads path[0] without a bound check, so an empty path has to be refused first.
  if (path.empty()) return NewError("must provide at least one path item");
  // Needs no end condition: every pass returns or goes one map deeper, and the pass for the last
  // item always returns. With path a, b, c and m = {a: {b: 1}}, the first pass enters a; the
  // second finds that b is not a map and reports the rest of the path, "[b c]".
  for (size_t i = 0;; ++i) {
    auto [v, ok] = m.Get(path[i]);
    if (ok && i + 1 == path.size()) return v;
    if (!ok || v.Type() != ValueType::Map) {
      return NewError("provided object does not contain the path " + FormatPath(path.subspan(i)));
    }
    m = v.Map();
  }
}

// Builds one entry per element and gives up at the first failing element, dropping what was
// gathered so far. Without paths the index is the key and the whole element the value: ["x", "y"]
// becomes {"0": "x", "1": "y"}. The two paths are independent, so either can be given alone.
Result<Value> SliceToMap(pcommon::Slice s, const std::optional<Path>& key_path, const std::optional<Path>& value_path) {
  mapedit::DistinctEntries out;
  out.Reserve(static_cast<size_t>(s.Len()));
  for (auto [i, e] : s.All()) {
    // Covers both e.Map() calls below; without any path, elements of every type are accepted.
    if ((key_path || value_path) && e.Type() != ValueType::Map) {
      return NewError(fmt::format(
          "slice elements must be maps when using `key_path` or `value_path`, but could not cast element of type "
          "`{}` to a map",
          pcommon::String(e.Type())));
    }
    std::string key;
    if (key_path) {
      auto k = ExtractValue(e.Map(), *key_path);
      if (!k.ok()) {
        return WithCause(fmt::format("could not extract key from element {}: {}", i, k.error().Message()), k.error());
      }
      // Keys are not converted to text: an extracted integer 7 is an error, not the key "7".
      if (k->Type() != ValueType::Str) {
        return NewError(fmt::format("element {}: extracted key attribute is not of type string, got {}", i,
                                    text::Quote(pcommon::String(k->Type()))));
      }
      key = k->Str();
    } else {
      key = std::to_string(i);
    }
    pcommon::Value value = e;
    if (value_path) {
      auto v = ExtractValue(e.Map(), *value_path);
      if (!v.ok()) {
        return WithCause(fmt::format("could not extract value from element {}: {}", i, v.error().Message()), v.error());
      }
      value = *v;
    }
    // The value is stored only after both extractions have succeeded.
    out.Put(std::move(key), value);
  }
  return Value::OwnedPMap(out.Finish());
}

template <class T>
std::optional<T> OptionalArg(const Arguments& args, size_t i) {
  // Keeps an absent path apart from an empty one: absent selects the index or the whole element,
  // while an empty path that is present reaches ExtractValue and fails there, once the slice has
  // an element.
  if (!args.Has(i)) return std::nullopt;
  return args.Get<T>(i);
}

}  // namespace

dyn::FactoryPtr NewKeysFactory() {
  return NewMapListFactory("Keys", "KeysFactory args must be of type *KeysArguments[K]",
                           [](std::string_view k, pcommon::Value, pcommon::Value out) { out.SetStr(k); });
}

dyn::FactoryPtr NewValuesFactory() {
  // The value is copied, so the resulting list does not depend on the source map.
  return NewMapListFactory("Values", "ValuesFactory args must be of type *ValuesArguments[K]",
                           [](std::string_view, pcommon::Value v, pcommon::Value out) { v.CopyTo(out); });
}

dyn::FactoryPtr NewLenFactory() {
  // The parameter takes any getter, so an unsuitable target shows up only in LenOf, on evaluation
  // and not on creation.
  return NewStandardFactory("Len", {Param{"Target", ParamKind::kGetter}},
                            "LenFactory args must be of type *LenArguments[K]",
                            [](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
                              return ExprFunc([target = args.Get<GetterPtr>(0)](const Context& ctx,
                                                                                TCtx t) -> Result<Value> {
                                auto v = target->Get(ctx, t);
                                if (!v.ok()) return v.error();
                                return LenOf(*v);
                              });
                            });
}

dyn::FactoryPtr NewIndexFactory() {
  return NewStandardFactory(
      "Index", {Param{"Target", ParamKind::kGetter}, Param{"Value", ParamKind::kGetter}},
      "IndexFactory args must be of type *IndexArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        return ExprFunc([target = args.Get<GetterPtr>(0), value = args.Get<GetterPtr>(1)](
                            const Context& ctx, TCtx t) -> Result<Value> {
          // The target is evaluated before the value, so its error is the one returned when both
          // would fail.
          auto tv = target->Get(ctx, t);
          if (!tv.ok()) return tv.error();
          auto v = value->Get(ctx, t);
          if (!v.ok()) return v.error();
          // IndexIn compares against plain elements, so a wrapped data-model value is unwrapped
          // first; the string test below also needs the plain kind.
          Value want = v->kind() == Kind::kPValue ? ktlcommon::GetValue(v->AsPValue()) : std::move(*v);
          if (tv->kind() == Kind::kString) {
            if (want.kind() != Kind::kString) {
              return NewError("invalid value type for Index function, value must be a string");
            }
            // The result is a byte offset: "lo" in "hello" gives 3. An empty search text is found
            // at 0, and a missing one gives -1.
            const size_t at = tv->AsString().find(want.AsString());
            return Value::Int(at == std::string_view::npos ? -1 : static_cast<int64_t>(at));
          }
          // Targets other than text go through the slice conversion, whose error is returned as it
          // is.
          auto list = dyn::ToPSlice(*tv);
          if (!list.ok()) return list.error();
          return Value::Int(IndexIn(list->Slice(), want));
        });
      });
}

dyn::FactoryPtr NewContainsValueFactory() {
  return NewStandardFactory(
      "ContainsValue", {Param{"Target", ParamKind::kPSliceGetter}, Param{"Item", ParamKind::kGetter}},
      "ContainsValueFactory args must be of type *ContainsValueArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        return ExprFunc([target = args.Get<SliceGetterPtr>(0), item = args.Get<GetterPtr>(1)](
                            const Context& ctx, TCtx t) -> Result<Value> {
          auto list = target->Get(ctx, t);
          if (!list.ok()) return list.error();
          auto v = item->Get(ctx, t);
          if (!v.ok()) return v.error();
          // The item as its getter yields it (a data-model value is not made plain).
          return Value::Bool(IndexIn(list->Slice(), *v) >= 0);
        });
      });
}

dyn::FactoryPtr NewSliceToMapFactory() {
  // The order of the parameters fixes the indexes read below: 0 for the target, 1 for the key
  // path, 2 for the value path. Both paths are optional.
  return NewStandardFactory(
      "SliceToMap",
      {Param{"Target", ParamKind::kPSliceGetter}, Param{"KeyPath", ParamKind::kStringList, true},
       Param{"ValuePath", ParamKind::kStringList, true}},
      "SliceToMapFactory args must be of type *SliceToMapArguments[K",
      [](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        return ExprFunc([target = args.Get<SliceGetterPtr>(0), key_path = OptionalArg<Path>(args, 1),
                         value_path = OptionalArg<Path>(args, 2)](const Context& ctx, TCtx t) -> Result<Value> {
          auto list = target->Get(ctx, t);
          if (!list.ok()) return list.error();
          return SliceToMap(list->Slice(), key_path, value_path);
        });
      });
}

// A new converter has to be added to this list to be part of the group; the entries are in
// alphabetical order.
std::vector<dyn::FactoryPtr> CollectionConverters() {
  return {NewContainsValueFactory(), NewIndexFactory(), NewKeysFactory(),
          NewLenFactory(),           NewSliceToMapFactory(), NewValuesFactory()};
}

}  // namespace kes::ktl::ktlfuncs
