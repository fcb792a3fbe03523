// Typed decoding of configuration: fills a value from a configuration tree, over the values it
// already holds (components decode over their default configuration).
//
// A record lists its keys once:
//   template <class V> void Visit(V& v) {
//     v("endpoint", endpoint);
//     v("timeout", timeout);
//     v.Squash("clientconfig", client);   // embedded: its keys live at this level
//     v.Remain("extra", extra);           // std::map<std::string, T>: every key no field took
//   }
// Supported field types: bool, integers (range-checked), float/double, std::string, std::chrono
// durations (Go duration text such as "1h30m", or a number of nanoseconds), std::vector,
// std::map<K, V> (K text or a type with UnmarshalText), std::optional<T>, nested records, Value
// (any value), and types that decode themselves (the contracts in traits.h).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/text.h"
#include "core/confmap/conf.h"
#include "core/confmap/traits.h"
#include "core/confmap/value.h"

namespace kes::confmap {

// UnmarshalOptions: IgnoreUnused makes keys that no field takes no error; ForceUnmarshaler calls the
// top-level target's own Unmarshal even on a tree marked to skip it.
struct UnmarshalOptions {
  bool IgnoreUnused = false;
  bool ForceUnmarshaler = false;
};

// One decoding option; options apply in the order given.
struct UnmarshalOption {
  std::function<void(UnmarshalOptions&)> fn;
  void apply(UnmarshalOptions& o) const { fn(o); }
};
using UnmarshalOptionFunc = UnmarshalOption;
UnmarshalOption WithIgnoreUnused();
UnmarshalOption WithForceUnmarshaler();

// "the provided value is not applicable for handling by this type": an UnmarshalScalar or
// MarshalScalar that returns it (or an error wrapping it) declines the value.
const Error& ErrScalarNotApplicable();

// Parses Go duration text ("1h30m", "1.5s", "-250ms", "0"). Errors: "time: invalid duration",
// "time: missing unit in duration", "time: unknown unit".
Error ParseDurationText(std::string_view s, Duration* out);

// Decodes input (normally a map, possibly null) into target. skip: the input came from a tree
// marked to skip the target's own Unmarshal.
template <class T>
Error Decode(const Value& input, T& target, const UnmarshalOptions& opts, bool skip);

// One scalar value handed to UnmarshalScalar / MarshalScalar.
class ScalarValue {
 public:
  ScalarValue() = default;
  explicit ScalarValue(Value v) : val_(std::move(v)) {}
  const Value& GetRaw() const { return val_; }
  // Decodes the raw value into target.
  template <class T, class... Opts>
  Error Unmarshal(T& target, Opts&&... opts) const;
  // Encodes v and stores the result as the raw value (core/confmap/encode.h), with the encoder
  // options of the encoding that handed this value out and then opts.
  template <class T, class... Opts>
  Error Marshal(const T& v, Opts&&... opts);
  const MarshalOptions& EncoderOptions() const { return encoder_options_; }
  void SetEncoderOptions(const MarshalOptions& o) { encoder_options_ = o; }

 private:
  Value val_;
  MarshalOptions encoder_options_;
};

namespace internal {

struct DecodeFailure {
  std::string path;
  Error cause;
};

// The error of a decode: the heading and one "'path' cause" line per failure; every cause stays
// reachable through Causes().
class DecodeError final : public ErrorNode {
 public:
  DecodeError(std::string message, std::vector<Error> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}
  std::string Message() const override { return message_; }
  const std::vector<Error>* Causes() const override { return &causes_; }

 private:
  std::string message_;
  std::vector<Error> causes_;
};

struct DecodeContext {
  UnmarshalOptions opts;
  bool skip_top = false;
  const void* top = nullptr;
  std::type_index top_type = typeid(void);
  bool root_container = false;
  std::vector<DecodeFailure> failures;

  template <class T>
  bool IsTop(const T& t) const {
    return static_cast<const void*>(&t) == top && top_type == typeid(T);
  }
  void Fail(std::string path, Error cause) { failures.push_back({std::move(path), std::move(cause)}); }
  Error Finish() const;
};

std::string JoinField(const std::string& path, std::string_view key);
std::string JoinIndex(const std::string& path, std::string_view index);
Error Mismatch(std::string_view want, const Value& got);
std::vector<std::string> SplitCommas(const std::string& s);
Error DecodeInteger(const Value& in, bool is_signed, int bits, std::string_view type_name, int64_t* s, uint64_t* u);

template <class T>
void DecodeValue(DecodeContext& ctx, const Value& in, T& target, const std::string& path);

template <class K>
std::string FormatKey(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    return k;
  } else if constexpr (requires { { k.String() } -> std::convertible_to<std::string>; }) {
    return k.String();
  } else if constexpr (TextMarshaler<K>) {
    return std::string(k.MarshalText());
  } else if constexpr (std::is_arithmetic_v<K>) {
    return std::to_string(k);
  } else {
    return "[" + TypeNameOf<K>() + " key]";
  }
}

// Fills the fields of one record from a map, marking the keys it takes.
struct RecordDecoder {
  DecodeContext& ctx;
  const Map& m;
  const std::string& path;
  std::set<std::string_view, std::less<>>& used;
  bool skip_squashed_unmarshalers = false;
  std::function<void()> remain;

  template <class F>
  void operator()(std::string_view key, F& f, unsigned = 0) {
    auto it = m.find(key);
    if (it == m.end()) return;
    used.insert(it->first);
    DecodeValue(ctx, it->second, f, JoinField(path, key));
  }
  template <class F>
  void Squash(std::string_view, F& f) {
    if constexpr (Unmarshaler<F>) {
      if (skip_squashed_unmarshalers) return;
    }
    if constexpr (Record<F>) {
      f.Visit(*this);
    } else if constexpr (kIsOptional<F>) {
      if (!f) f.emplace();
      Squash("", *f);
    } else {
      static_assert(Unmarshaler<F>, "Squash needs a record or a type with Unmarshal");
    }
  }
  template <class F>
  void Remain(std::string_view, F& f) {
    static_assert(kIsMap<F>, "Remain needs a std::map<std::string, T>");
    remain = [this, &f] {
      for (const auto& [k, v] : m) {
        if (used.count(k)) continue;
        typename F::mapped_type e{};
        DecodeValue(ctx, v, e, JoinIndex(path, k));
        f[k] = std::move(e);
      }
    };
  }
};

// Finds squashed parts that decode themselves.
struct SquashProbe {
  bool found = false;
  template <class F>
  void operator()(std::string_view, F&, unsigned = 0) {}
  template <class F>
  void Squash(std::string_view, F&) {
    if constexpr (Unmarshaler<F>) found = true;
  }
  template <class F>
  void Remain(std::string_view, F&) {}
};

// Hands the whole map to every squashed part that decodes itself.
struct SquashUnmarshalCaller {
  const Value& src;
  Error err;
  template <class F>
  void operator()(std::string_view, F&, unsigned = 0) {}
  template <class F>
  void Squash(std::string_view, F& f) {
    if constexpr (Unmarshaler<F>) {
      if (err) return;
      Conf c = Conf::NewFromStringMap(src);
      c.SetSkipTopLevelUnmarshaler(true);
      err = f.Unmarshal(c);
    }
  }
  template <class F>
  void Remain(std::string_view, F&) {}
};

template <class T>
void DecodeRecord(DecodeContext& ctx, const Value& in, T& rec, const std::string& path, bool at_root) {
  SquashProbe probe;
  rec.Visit(probe);
  if (probe.found) {
    SquashUnmarshalCaller caller{in, Error()};
    rec.Visit(caller);
    if (caller.err) {
      ctx.Fail(path, caller.err);
      return;
    }
    if (in.IsNull()) return;
    DecodeContext sub;
    sub.opts = ctx.opts;
    sub.opts.IgnoreUnused = true;
    sub.root_container = true;
    std::set<std::string_view, std::less<>> used;
    const std::string root;
    RecordDecoder d{sub, in.AsMap(), root, used, true, nullptr};
    rec.Visit(d);
    if (d.remain) d.remain();
    if (Error e = sub.Finish()) ctx.Fail(path, e);
    return;
  }
  if (in.IsNull()) return;
  if (at_root) ctx.root_container = true;
  std::set<std::string_view, std::less<>> used;
  RecordDecoder d{ctx, in.AsMap(), path, used, false, nullptr};
  rec.Visit(d);
  if (d.remain) {
    d.remain();
    return;
  }
  if (ctx.opts.IgnoreUnused) return;
  std::string unused;
  for (const auto& [k, v] : in.AsMap()) {
    if (used.count(k)) continue;
    if (!unused.empty()) unused += ", ";
    unused += k;
  }
  if (!unused.empty()) ctx.Fail(path.empty() ? TypeNameOf<T>() : path, NewError("has invalid keys: " + unused));
}

template <class T>
void DecodeMap(DecodeContext& ctx, const Value& in, T& target, const std::string& path) {
  using K = typename T::key_type;
  using V = typename T::mapped_type;
  const Map& m = in.AsMap();
  std::vector<K> keys;
  keys.reserve(m.size());
  if constexpr (std::is_same_v<K, std::string>) {
    for (const auto& [k, v] : m) keys.push_back(k);
  } else {
    static_assert(TextUnmarshaler<K>, "map keys must be text or parse from text (UnmarshalText)");
    std::map<K, std::string> seen;
    for (const auto& [k, v] : m) {
      K key{};
      if (Error e = key.UnmarshalText(k)) {
        ctx.Fail(path, e);
        return;
      }
      auto [it, inserted] = seen.emplace(key, k);
      if (!inserted) {
        ctx.Fail(path, Errorf("duplicate name {} after unmarshaling {}", text::Quote(k), FormatKey(key)));
        return;
      }
      keys.push_back(std::move(key));
    }
  }
  size_t i = 0;
  for (const auto& [k, v] : m) {
    V e{};
    if constexpr (kIsOptional<V>) {
      // A null entry of a map of optional records becomes an empty record.
      if constexpr (Record<typename V::value_type>) {
        if (v.IsNull()) e.emplace();
      }
    }
    DecodeValue(ctx, v, e, JoinIndex(path, k));
    target.insert_or_assign(std::move(keys[i++]), std::move(e));
  }
}

template <class T>
void DecodeValue(DecodeContext& ctx, const Value& in, T& target, const std::string& path) {
  // An expanded value: its source text for text targets, its typed value otherwise.
  if (in.IsExpanded()) {
    const ExpandedValue& ev = in.AsExpanded();
    if (TextKind<StripOptional<T>> && (!kIsOptional<T> || !ev.value.IsNull())) {
      DecodeValue(ctx, Value(ev.original), target, path);
    } else {
      DecodeValue(ctx, ev.value, target, path);
    }
    return;
  }
  const bool at_root = ctx.IsTop(target);

  if constexpr (std::is_same_v<T, Value>) {
    if (!in.IsNull()) target = Sanitize(in);
  } else if constexpr (kIsOptional<T>) {
    if (in.IsNull()) return;
    if (!target) target.emplace();
    DecodeValue(ctx, in, *target, path);
  } else {
    constexpr bool kContainer = Record<T> || kIsMap<T> || ListType<T> || Unmarshaler<T> || ScalarUnmarshaler<T>;
    if (in.IsNull()) {
      if constexpr (!kContainer) {
        target = T{};
        return;
      } else if constexpr (ListType<T>) {
        return;
      }
    }
    // Text decoded into a list of text is split at ",".
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (in.IsString()) {
        target = SplitCommas(in.AsString());
        return;
      }
    }
    // Durations: Go duration text, or a number of nanoseconds.
    if constexpr (kIsDuration<T>) {
      Duration d{};
      if (in.IsString()) {
        if (Error e = ParseDurationText(in.AsString(), &d)) {
          ctx.Fail(path, e);
          return;
        }
      } else if (in.IsDuration()) {
        d = in.AsDuration();
      } else if (in.IsInt() || in.IsFloat()) {
        int64_t ns = 0;
        if (Error e = DecodeInteger(in, true, 64, "duration", &ns, nullptr)) {
          ctx.Fail(path, e);
          return;
        }
        d = Duration(ns);
      } else {
        ctx.Fail(path, Mismatch("duration", in));
        return;
      }
      target = std::chrono::duration_cast<T>(d);
      return;
    }
    // Text decoded into a type that parses itself from text.
    if constexpr (TextUnmarshaler<T>) {
      if (in.IsString()) {
        T v{};
        if (Error e = v.UnmarshalText(in.AsString())) {
          ctx.Fail(path, e);
          return;
        }
        target = std::move(v);
        return;
      }
    }
    // Types that decode themselves from a single value.
    if constexpr (ScalarUnmarshaler<T>) {
      if (!in.IsMap()) {
        Error e = target.UnmarshalScalar(ScalarValue(in));
        if (!e) return;
        if (!errors::Is(e, ErrScalarNotApplicable())) {
          ctx.Fail(path, e);
          return;
        }
      }
    }
    // Types that decode themselves from a tree of the map.
    if constexpr (Unmarshaler<T>) {
      if ((in.IsMap() || in.IsNull()) && !(at_root && ctx.skip_top)) {
        Conf c = Conf::NewFromStringMap(in);
        c.SetSkipTopLevelUnmarshaler(true);
        if (Error e = target.Unmarshal(c)) ctx.Fail(path, e);
        return;
      }
    }
    if constexpr (Record<T>) {
      if (!in.IsMap() && !in.IsNull()) {
        ctx.Fail(path, Errorf("expected a map or struct, got {}", text::Quote(KindName(in))));
        return;
      }
      DecodeRecord(ctx, in, target, path, at_root);
    } else if constexpr (kIsMap<T>) {
      if (in.IsNull()) return;
      if (!in.IsMap()) {
        ctx.Fail(path, Errorf("expected a map, got '{}'", KindName(in)));
        return;
      }
      if (at_root) ctx.root_container = true;
      DecodeMap(ctx, in, target, path);
    } else if constexpr (ListType<T>) {
      if (!in.IsList()) {
        ctx.Fail(path, Errorf("source data must be an array or slice, got {}", KindName(in)));
        return;
      }
      if (at_root) ctx.root_container = true;
      const List& l = in.AsList();
      target.assign(l.size(), typename T::value_type{});
      for (size_t i = 0; i < l.size(); ++i) DecodeValue(ctx, l[i], target[i], JoinIndex(path, std::to_string(i)));
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!in.IsString()) {
        ctx.Fail(path, Mismatch("string", in));
        return;
      }
      target = in.AsString();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!in.IsBool()) {
        ctx.Fail(path, Mismatch("bool", in));
        return;
      }
      target = in.AsBool();
    } else if constexpr (std::is_integral_v<T>) {
      int64_t s = 0;
      uint64_t u = 0;
      if (Error e = DecodeInteger(in, std::is_signed_v<T>, sizeof(T) * 8, TypeNameOf<T>(), &s, &u)) {
        ctx.Fail(path, e);
        return;
      }
      target = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (in.IsInt()) {
        target = static_cast<T>(in.AsInt());
      } else if (in.IsFloat()) {
        target = static_cast<T>(in.AsFloat());
      } else {
        ctx.Fail(path, Mismatch(TypeNameOf<T>(), in));
      }
    } else if constexpr (TextUnmarshaler<T> || Unmarshaler<T> || ScalarUnmarshaler<T>) {
      if (!in.IsNull()) ctx.Fail(path, Mismatch(TypeNameOf<T>(), in));
    } else {
      static_assert(kIsDuration<T>, "type cannot be decoded from configuration: give it a Visit method or a decoding contract");
    }
  }
}

}  // namespace internal

template <class T>
Error Decode(const Value& input, T& target, const UnmarshalOptions& opts, bool skip) {
  internal::DecodeContext ctx;
  ctx.opts = opts;
  ctx.skip_top = skip && !opts.ForceUnmarshaler;
  ctx.top = &target;
  ctx.top_type = typeid(T);
  internal::DecodeValue(ctx, input, target, std::string());
  return ctx.Finish();
}

template <class T, class... Opts>
Error Conf::Unmarshal(T& target, Opts&&... opts) {
  UnmarshalOptions o;
  (UnmarshalOption(std::forward<Opts>(opts)).apply(o), ...);
  return Decode(ToStringMapWithExpand(), target, o, skip_top_level_unmarshaler_);
}

template <class T, class... Opts>
Error ScalarValue::Unmarshal(T& target, Opts&&... opts) const {
  UnmarshalOptions o;
  (UnmarshalOption(std::forward<Opts>(opts)).apply(o), ...);
  return Decode(val_, target, o, false);
}

}  // namespace kes::confmap
