// Encoding configuration: the reverse of decoding. A typed value becomes maps with text keys,
// lists and scalars, from the same Visit key lists that decoding reads. Secret text types write
// "[REDACTED]" (their MarshalText) unless the caller asks for clear text with WithUnredacted().
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/base/text.h"
#include "core/confmap/conf.h"
#include "core/confmap/decode.h"
#include "core/confmap/traits.h"
#include "core/confmap/value.h"

namespace kes::confmap {

struct MarshalOption {
  // Must be set: apply calls it unchecked, and an empty std::function throws
  // std::bad_function_call.
  std::function<void(MarshalOptions&)> fn;
  void apply(MarshalOptions& o) const { fn(o); }
};
using MarshalOptionFunc = MarshalOption;
MarshalOption WithUnredacted();

// Encodes v into a plain value.
template <class T>
Result<Value> Encode(const T& v, const MarshalOptions& opts = {});

// Whether v holds its zero value: null optional, zero number, false, empty text, empty list or map,
// a record whose fields are all zero, or what the type's IsZero() says.
template <class T>
bool IsZeroValue(const T& v);

namespace internal {

struct EncodeContext {
  MarshalOptions opts;
  const void* top = nullptr;
  // The address alone does not identify the top value, because a struct and its first member can
  // share one. The type tells them apart.
  std::type_index top_type = typeid(void);

  template <class T>
  bool IsTop(const T& t) const {
    return static_cast<const void*>(&t) == top && top_type == typeid(T);
  }
};

Error HookError(const Error& cause);
Error Prefixed(std::string prefix, const Error& cause);

template <class T>
Result<Value> EncodeValue(EncodeContext& ctx, const T& v);

struct ZeroVisitor {
  // Turns false at the first non-zero field and stays false, which also spares the remaining
  // fields the test.
  bool zero = true;
  template <class F>
  void operator()(std::string_view, const F& f, unsigned = 0) {
    if (zero && !IsZeroValue(f)) zero = false;
  }
  template <class F>
  void Squash(std::string_view, const F& f) {
    if (zero && !IsZeroValue(f)) zero = false;
  }
  template <class F>
  void Remain(std::string_view, const F& f) {
    if (zero && !IsZeroValue(f)) zero = false;
  }
};

// The first failure is kept in err and turns all later visits into no-ops. Visit returns nothing,
// so the caller must check err before it uses out.
struct RecordEncoder {
  EncodeContext& ctx;
  Map out;
  Error err;

  template <class F>
  void operator()(std::string_view key, const F& f, unsigned opts = 0) {
    if (err) return;
    // Tests the typed value before encoding it, so an omitted field cannot cause an error. An
    // optional that holds empty text is not zero and is still written.
    if ((opts & kOmitEmpty) && IsZeroValue(f)) return;
    auto r = EncodeValue(ctx, f);
    if (!r.ok()) {
      err = Prefixed("error encoding field " + text::Quote(key), r.error());
      return;
    }
    out.insert_or_assign(std::string(key), std::move(*r));
  }
  template <class F>
  void Squash(std::string_view name, const F& f) {
    if (err) return;
    auto r = EncodeValue(ctx, f);
    if (!r.ok()) {
      err = Prefixed("error encoding field " + text::Quote(name), r.error());
      return;
    }
    // A result that is not a map, such as null from an unset optional, adds no keys and is no
    // error.
    if (r->IsMap()) {
      // On equal keys the part visited later wins, so the order inside Visit decides.
      for (auto& [k, e] : r->AsMap()) out.insert_or_assign(k, std::move(e));
    }
  }
  template <class F>
  void Remain(std::string_view name, const F& f) {
    Squash(name, f);
  }
};

// The contracts are tried in a fixed order: clear text, MarshalText, MarshalScalar, Marshal, and
// then the shape of the type. Clear text has to come first, since MarshalText would already have
// returned "[REDACTED]".
template <class T>
Result<Value> EncodeValue(EncodeContext& ctx, const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return Sanitize(v);
  } else if constexpr (kIsOptional<T>) {
    if (!v) return Value();
    return EncodeValue(ctx, *v);
  } else {
    if constexpr (CustomTextKind<T>) {
      if (ctx.opts.OpaqueUnredacted) return Value(std::string(v.RawText()));
    }
    if constexpr (TextMarshaler<T>) {
      return Value(std::string(v.MarshalText()));
    }
    if constexpr (ScalarMarshaler<T>) {
      ScalarValue sv;
      sv.SetEncoderOptions(ctx.opts);
      Error e = v.MarshalScalar(sv);
      if (!e) return sv.GetRaw();
      // A refusal falls through to the rules below, while another error ends the encoding.
      if (!errors::Is(e, ErrScalarNotApplicable())) return HookError(e);
    }
    if constexpr (Marshaler<T>) {
      // A type's Marshal may pass itself to Conf::Marshal to have its fields written. That call
      // makes it the top value, and skipping Marshal here is what stops the recursion.
      if (!ctx.IsTop(v)) {
        // Starts as a nil tree, so a Marshal that writes nothing encodes as null and not as an
        // empty map.
        Conf c = Conf::Nil();
        c.SetEncoderOptions(ctx.opts);
        if (Error e = v.Marshal(c)) return HookError(e);
        return c.ToStringMap();
      }
    }
    if constexpr (Record<T>) {
      RecordEncoder enc{ctx, Map(), Error()};
      // Visit is not const because decoding writes through the same method. The encoder takes its
      // fields by const reference, so the cast holds as long as Visit itself changes nothing.
      const_cast<T&>(v).Visit(enc);
      if (enc.err) return enc.err;
      return Value(std::move(enc.out));
    } else if constexpr (kIsMap<T>) {
      Map out;
      for (const auto& [k, e] : v) {
        std::string key = FormatKey(k);
        // Different keys can have the same text form, and one of the entries would be lost without
        // this check.
        if (out.count(key)) return Errorf("duplicate key {} while encoding", text::Quote(key));
        auto r = EncodeValue(ctx, e);
        if (!r.ok()) return Prefixed("error encoding map value for key " + text::Quote(key), r.error());
        out.emplace(std::move(key), std::move(*r));
      }
      return Value(std::move(out));
    } else if constexpr (ListType<T>) {
      List out;
      out.reserve(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        auto r = EncodeValue(ctx, v[i]);
        if (!r.ok()) return Prefixed("error encoding element in slice at index " + std::to_string(i), r.error());
        out.push_back(std::move(*r));
      }
      return Value(std::move(out));
    } else if constexpr (kIsDuration<T>) {
      return Value(std::chrono::duration_cast<Duration>(v));
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
      return Value(v);
    } else if constexpr (std::is_integral_v<T>) {
      if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
        // Values above 9223372036854775807 do not fit the signed integer and become a double,
        // which may lose low digits. Smaller ones are kept exactly.
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(static_cast<double>(v));
      }
      return Value(static_cast<int64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
      return Value(static_cast<double>(v));
    } else if constexpr (CustomTextKind<T>) {
      return Value(std::string(v.RawText()));
    } else {
      static_assert(Marshaler<T> || ScalarMarshaler<T> || TextMarshaler<T>,
                    "type cannot be encoded: give it a Visit method or an encoding contract");
      // Reached by a type that has just a contract when that contract was skipped for the top
      // value or declined. The result is then null.
      return Value();
    }
  }
}

}  // namespace internal

template <class T>
bool IsZeroValue(const T& v) {
  // Comes first so that a type's own IsZero overrides the rules for its shape.
  if constexpr (HasIsZero<T>) {
    return v.IsZero();
  } else if constexpr (kIsOptional<T>) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (CustomTextKind<T>) {
    // Looks at the raw text because the redacted form is not empty even when the secret is.
    return std::string_view(v.RawText()).empty();
  } else if constexpr (kIsMap<T> || ListType<T>) {
    return v.empty();
  } else if constexpr (kIsDuration<T>) {
    return v.count() == 0;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (Record<T>) {
    internal::ZeroVisitor z;
    const_cast<T&>(v).Visit(z);
    return z.zero;
  } else {
    // Kinds without a rule count as non-zero, so kOmitEmpty keeps them.
    return false;
  }
}

template <class T>
Result<Value> Encode(const T& v, const MarshalOptions& opts) {
  internal::EncodeContext ctx;
  ctx.opts = opts;
  // Refers to the caller's object, so the context must not outlive this call.
  ctx.top = &v;
  ctx.top_type = typeid(T);
  return internal::EncodeValue(ctx, v);
}

template <class T, class... Opts>
Error Conf::Marshal(const T& v, Opts&&... opts) {
  // Starts from the options the tree carries, so a nested Marshal inherits a setting such as clear
  // text from the outer call. The given options are then applied from left to right and override
  // it.
  MarshalOptions o = encoder_options_;
  (MarshalOption(std::forward<Opts>(opts)).apply(o), ...);
  auto r = Encode(v, o);
  if (!r.ok()) return r.error();
  // Null is accepted as "nothing to write" and must be handled before the map check, which would
  // refuse it.
  if (r->IsNull()) return Merge(Conf::Nil());
  if (!r->IsMap()) return NewError("invalid config encoding");
  return Merge(Conf::NewFromStringMap(std::move(r->AsMap())));
}

template <class T, class... Opts>
Error ScalarValue::Marshal(const T& v, Opts&&... opts) {
  MarshalOptions o = encoder_options_;
  (MarshalOption(std::forward<Opts>(opts)).apply(o), ...);
  auto r = Encode(v, o);
  if (!r.ok()) return r.error();
  // Assigned after the error check, so a failed encoding leaves the old value in place.
  val_ = std::move(*r);
  return Error();
}

}  // namespace kes::confmap
