// INTERIM: stand-ins for the shared context helpers until they land; removed at the merge.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"
#include "collection/pkg/ktl/ktl.h"
#include "collection/pkg/ktl/parse_context.h"
#include "core/base/text.h"
#include "core/pdata/pcommon/ids.h"

namespace kes::ktl::interim {

using ktlcommon::Kind;

// Kept apart from Mismatch because the Expect functions test for nil before they look at the kind,
// so a nil write gets this message and not one about types.
inline Error NilError() { return NewError("setting a value to nil is not supported"); }
// Joins the wanted type name and the actual one, so a text written to an integer field gives
// "expects int64 but got string".
inline Error Mismatch(std::string_view want, const Value& v) {
  return NewError("expects " + std::string(want) + " but got " + ktlcommon::TypeName(v));
}
// Accepts the string kind alone and converts nothing. The result is a view and not a copy, so a
// caller that keeps the text longer than the value has to copy it.
inline Result<std::string_view> ExpectString(const Value& v) {
  if (v.IsNil()) return NilError();
  if (v.kind() != Kind::kString) return Mismatch("string", v);
  return v.AsString();
}
// Matches the kind exactly: a float such as 1.5 is refused and not truncated. The range is not
// checked here, so narrowing to 32 bits is left to the field that stores the number.
inline Result<int64_t> ExpectInt(const Value& v) {
  if (v.IsNil()) return NilError();
  if (v.kind() != Kind::kInt) return Mismatch("int64", v);
  return v.AsInt();
}
inline Result<ktlcommon::Time> ExpectTime(const Value& v) {
  if (v.IsNil()) return NilError();
  if (v.kind() != Kind::kTime) return Mismatch("time.Time", v);
  return v.AsTime();
}

// Maps an identifier type to its runtime name. The primary template has no definition, so a type
// without a specialization fails to compile. ExpectID trusts the name before it casts, so two
// types must not share one.
template <class T>
struct ObjectName;
template <>
struct ObjectName<pcommon::TraceID> {
  static constexpr std::string_view kName = "pcommon.TraceID";
};
template <>
struct ObjectName<pcommon::SpanID> {
  static constexpr std::string_view kName = "pcommon.SpanID";
};

// Carries an identifier inside a Value by holding its own copy, so later changes to the record do
// not show in it.
template <class T>
class DataObject final : public ktlcommon::Object {
 public:
  explicit DataObject(T v) : v_(v) {}
  std::string_view TypeName() const override { return ObjectName<T>::kName; }
  std::string Format() const override { return v_.Hex(); }
  // Casts without a check of its own, so the other object must already be known to hold the same
  // identifier type.
  bool Equal(const Object& o) const override { return static_cast<const DataObject&>(o).v_ == v_; }
  const T& value() const { return v_; }

 private:
  T v_;
};

template <class ID>
Value IDValue(const ID& id) {
  return Value::Obj(std::make_shared<const DataObject<ID>>(id));
}
// Unwraps what IDValue wrapped. The kind is tested first because AsObject is meaningful for
// objects only, then the type name, which is what justifies the static_cast below. A span
// identifier offered where a trace identifier is wanted stops at the name test.
template <class ID>
Result<ID> ExpectID(const Value& v) {
  if (v.IsNil()) return NilError();
  if (v.kind() != Kind::kObject || v.AsObject()->TypeName() != ObjectName<ID>::kName) {
    return Mismatch(ObjectName<ID>::kName, v);
  }
  return static_cast<const DataObject<ID>*>(v.AsObject())->value();
}
template <class ID>
Result<ID> ParseID(std::string_view s) {
  ID id;
  // Two hexadecimal characters make one byte, so the length is tested before anything is decoded
  // into the fixed array: for an 8-byte identifier 16 / 2 = 8 passes, while 14 / 2 = 7 is refused.
  if (s.size() / 2 != ID::kSize) {
    return NewError(ID::kSize == 8 ? "span ids must be 16 hex characters" : "trace ids must be 32 hex characters");
  }
  // Decodes into the local id, so a bad character returns an error and the caller receives no
  // half-filled identifier.
  std::string err = pdata::internal::DecodeHex(s, id.bytes.data(), id.bytes.size());
  if (!err.empty()) return NewError(err);
  return id;
}

// Replaces the whole content of the map; entries are not merged. Nil empties it, and a value of
// any other unsupported kind is refused before the map is touched.
inline Error SetMap(pcommon::Map m, const Value& v) {
  if (v.IsNil()) {
    m.Clear();
    return Error();
  }
  if (v.kind() == Kind::kPMap) {
    v.AsPMap().CopyTo(m);
    return Error();
  }
  if (v.kind() == Kind::kMap) {
    // The old entries go first, so a null raw map counts as an empty one and the conversion below
    // starts from an empty target.
    m.Clear();
    if (v.AsMap() == nullptr) return Error();
    return ktlcommon::FromRawMap(*v.AsMap(), m);
  }
  return NewError("unsupported type provided for setting a pcommon.Map: " + ktlcommon::TypeName(v));
}
// Reads an absent key as nil instead of failing, which lets conditions test for missing entries.
// The case is recognised by the exact message of the lookup error, so rewording that message would
// turn absent keys into errors. Other lookup errors pass through unchanged.
inline Result<Value> GetMapValue(const Context& ctx, dyn::TCtx t, pcommon::Map m, const KeyList& keys) {
  auto r = dyn::GetIndexedValue(ctx, t, Value::PMap(m), keys);
  if (!r.ok() && r.error().Message() == "key not found in map") return Value();
  return r;
}
// Needs at least one key, since keys[0] is resolved before the count is looked at; callers handle
// the empty list separately through SetMap. Exactly one text key is accepted, and the refusal
// comes before PutEmpty, so a refused key adds no entry.
inline Error SetMapValue(const Context& ctx, dyn::TCtx t, pcommon::Map m, const KeyList& keys, const Value& v) {
  auto s = keys[0]->String(ctx, t);
  if (!s.ok()) return s.error();
  if (*s == nullptr || keys.size() != 1) return NewError("interim: unsupported key");
  return ktlcommon::CopyValueTo(v, m.PutEmpty(**s));
}

inline Error PathError(std::string_view segment, std::string_view path, std::string_view context,
                       std::string_view ref) {
  return NewError("segment " + text::Quote(segment) + " from path " + text::Quote(path) +
                  " is not a valid path nor a valid KTL keyword for the " + std::string(context) + " context - review " +
                  std::string(ref) + " to see all valid paths");
}

}  // namespace kes::ktl::interim

#include "core/base/trace_context.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace kes::ktl::interim {

// A data-model record or list as a value of its own type (a live view).
template <class T>
struct ViewName;
template <>
struct ViewName<ptrace::Status> {
  static constexpr std::string_view kName = "ptrace.Status";
};
template <>
struct ViewName<ptrace::SpanEventSlice> {
  static constexpr std::string_view kName = "ptrace.SpanEventSlice";
};
template <>
struct ViewName<ptrace::SpanLinkSlice> {
  static constexpr std::string_view kName = "ptrace.SpanLinkSlice";
};
// Wraps a view, so a holder of the value sees later changes to the underlying record. Equality
// compares what orig() returns for both sides and does not go through the fields.
template <class T>
class ViewObject final : public ktlcommon::Object {
 public:
  explicit ViewObject(T v) : v_(v) {}
  std::string_view TypeName() const override { return ViewName<T>::kName; }
  std::string Format() const override { return std::string(ViewName<T>::kName); }
  bool Equal(const Object& o) const override { return static_cast<const ViewObject&>(o).v_.orig() == v_.orig(); }
  const T& value() const { return v_; }

 private:
  T v_;
};
template <class T>
Value ViewValue(T v) {
  return Value::Obj(std::make_shared<const ViewObject<T>>(v));
}
// The type name is the only proof that the cast is valid, so it must be tested first, as in
// ExpectID.
template <class T>
Result<T> ExpectView(const Value& v) {
  if (v.IsNil()) return NilError();
  if (v.kind() != Kind::kObject || v.AsObject()->TypeName() != ViewName<T>::kName) {
    return Mismatch(ViewName<T>::kName, v);
  }
  return static_cast<const ViewObject<T>*>(v.AsObject())->value();
}
// Nil is written by copying the empty list that make returns over dest. Otherwise the source is
// checked before the copy, so a value of the wrong type leaves dest as it was.
template <class T, class Make>
Error SetPSliceValue(T dest, Make make, const Value& v) {
  if (v.IsNil()) {
    auto empty = make();
    empty.CopyTo(dest);
    return Error();
  }
  auto src = ExpectView<T>(v);
  if (!src.ok()) return src.error();
  src->CopyTo(dest);
  return Error();
}

}  // namespace kes::ktl::interim

#include <map>

namespace kes::ktl::interim {

// Resolves the path segment it is given, which is the one after the context name when Frame has
// consumed that name.
template <class K>
using PathTable = std::function<Result<GetSetter<K>>(Path*)>;

// Builds a context's path parser: it settles which context a path belongs to, serves `cache`
// itself and hands the rest to that context's table. The returned function captures everything by
// value, so it owns its tables and can outlive this call.
template <class K>
PathExpressionParser<K> Frame(std::string name, std::string ref, pcommon::Map (*cache)(K&),
                              std::map<std::string, PathTable<K>, std::less<>> tables) {
  return [=](Path& path) -> Result<GetSetter<K>> {
    const std::string full(path.String());
    std::string context(path.Context());
    Path* p = &path;
    if (context.empty()) {
      context = name;
      // A first segment that names a table is taken as a context, ahead of a field of the same
      // name. With name "span" and a "resource" table, `resource.attributes` moves on to
      // `attributes` in the resource table, while `resource` alone has no next segment and fails.
      if (tables.count(p->Name()) != 0) {
        context = std::string(p->Name());
        p = p->Next();
        if (p == nullptr) return PathError(context, full, name, ref);
      }
    }
    // Tested before the table lookup, so a table entry called `cache` would not be reached.
    if (p->Name() == "cache") {
      if (context != name) {
        std::string suggestion = full;
        // Swaps the context prefix in the suggested text: in a "span" parser, `resource.cache` has
        // "resource." replaced by "span.", giving `span.cache`. If the prefix does not occur in
        // the text, the suggestion stays equal to the path.
        auto at = suggestion.find(context + ".");
        if (at != std::string::npos) suggestion.replace(at, context.size() + 1, name + ".");
        return NewError("access to cache must be performed using the same context, please replace " + text::Quote(full) +
                        " with " + text::Quote(suggestion));
      }
      // Only a reference into the path, so the lambdas below capture the keys by copy. They call
      // cache(k) on each run and so work on the record at hand.
      const KeyList& keys = p->Keys();
      if (keys.empty()) {
        return GetSetter<K>(StandardGetSetter<K>{
            [cache](const Context&, K& k) -> Result<Value> { return Value::PMap(cache(k)); },
            [cache](const Context&, K& k, const Value& v) -> Error { return SetMap(cache(k), v); }});
      }
      return GetSetter<K>(StandardGetSetter<K>{
          [cache, keys](const Context& ctx, K& k) -> Result<Value> { return GetMapValue(ctx, Handle(k), cache(k), keys); },
          [cache, keys](const Context& ctx, K& k, const Value& v) -> Error {
            return SetMapValue(ctx, Handle(k), cache(k), keys, v);
          }});
    }
    auto it = tables.find(context);
    if (it == tables.end()) return PathError(context, full, name, ref);
    return it->second(p);
  };
}

}  // namespace kes::ktl::interim

namespace kes::ktl::interim {
inline Error SetValue(pcommon::Value dest, const Value& v) { return ktlcommon::CopyValueTo(v, dest); }
// Unlike GetMapValue, this passes on every lookup error and turns none into nil.
inline Result<Value> GetSliceValue(const Context& ctx, dyn::TCtx t, pcommon::Slice s, const KeyList& keys) {
  return dyn::GetIndexedValue(ctx, t, Value::PSlice(s), keys);
}
inline Error SetSliceValue(const Context&, dyn::TCtx, pcommon::Slice, const KeyList&, const Value&) {
  return NewError("interim: unsupported");
}
}  // namespace kes::ktl::interim
