// Optional: a configuration sub-section that can be switched on and off. It holds the section's
// settings record and a flavour: none (off), default (prepared with default settings but not
// switched on) or some (switched on). Writing the section's key in the configuration switches it
// on; "enabled: false" inside it switches it off. "enabled" belongs to the section and is never a
// key of the held record: a record with a field keyed "enabled" cannot be held.
//
//   configoptional::Optional<TLSConfig> tls;   // none: a zero field is off
//   v("tls", tls);                              // in the owner's Visit key list
//   if (const TLSConfig* t = cfg.tls.Get()) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/base/fatal.h"
#include "core/confmap/confmap.h"

namespace kes::configoptional {

namespace internal {

// Collects whether a record declares a field keyed "enabled" (squashed parts are not examined).
struct EnabledKeyProbe {
  bool found = false;
  template <class F>
  void operator()(std::string_view key, F&, unsigned = 0) {
    if (key.substr(0, key.find(',')) == "enabled") found = true;
  }
  template <class F>
  void Squash(std::string_view, F&) {}
  template <class F>
  void Remain(std::string_view, F&) {}
};

Error ErrEnabledField();
Error EnabledTypeError(const confmap::Value& v);

}  // namespace internal

template <class T>
class Optional {
 public:
  // A zero section is off (flavour none).
  Optional() = default;

  // A switched-on section holding v.
  static Optional Some(T v) { return Optional(std::move(v), Flavor::kSome); }
  // A section prepared with default settings v, not switched on.
  static Optional Default(T v) { return Optional(std::move(v), Flavor::kDefault); }
  // A switched-off section.
  static Optional None() { return Optional(T{}, Flavor::kNone); }

  // True exactly when the section is switched on.
  bool HasValue() const { return flavor_ == Flavor::kSome; }
  // The held settings when switched on (changes through the pointer change the section), else null.
  T* Get() { return HasValue() ? &value_ : nullptr; }
  const T* Get() const { return HasValue() ? &value_ : nullptr; }
  // Switches the section on (with its default settings, or zero settings when it was off) and
  // returns Get().
  T* GetOrInsertDefault() {
    if (Error e = CheckNoEnabledField()) Fatal(e.Message());
    if (!HasValue()) {
      confmap::Conf empty = confmap::Conf::NewFromStringMap(confmap::Map());
      if (Error e = empty.Unmarshal(*this)) {
        Fatal("failed to unmarshal empty map into " + confmap::TypeNameOf<T>() + " type: " + e.Message() +
              ". Please report this bug");
      }
    }
    return Get();
  }

  // Decoding from the tree at the section's key.
  Error Unmarshal(confmap::Conf& conf) {
    if (Error e = CheckNoEnabledField()) return e;
    if (flavor_ == Flavor::kNone && conf.IsNil()) return Error();
    bool on = true;
    if (conf.IsSet("enabled")) {
      confmap::Value v = conf.Get("enabled");
      conf.Delete("enabled");
      if (!v.IsBool()) return internal::EnabledTypeError(v);
      on = v.AsBool();
    }
    if (Error e = conf.Unmarshal(value_, confmap::WithForceUnmarshaler())) return e;
    if (on) {
      flavor_ = Flavor::kSome;
    } else {
      flavor_ = Flavor::kNone;
      value_ = T{};
    }
    return Error();
  }

  // Decoding from a value that is not a map.
  Error UnmarshalScalar(const confmap::ScalarValue& s) {
    if (!s.GetRaw().IsNull()) {
      if (Error e = s.Unmarshal(value_)) return e;
      flavor_ = Flavor::kSome;
      return Error();
    }
    if constexpr (kHoldsRecord) {
      return confmap::ErrScalarNotApplicable();
    } else {
      flavor_ = Flavor::kNone;
      value_ = T{};
      return Error();
    }
  }

  // Encoding: a switched-on section writes the held record's keys (never "enabled"); the others
  // write nothing (null).
  Error Marshal(confmap::Conf& conf) const {
    if (!HasValue()) return conf.Marshal(confmap::Value());
    if (Error e = conf.Marshal(value_)) return Wrap(e, "configoptional: failed to marshal Optional value");
    return Error();
  }
  Error MarshalScalar(confmap::ScalarValue& s) const {
    if constexpr (kHoldsRecord) {
      return confmap::ErrScalarNotApplicable();
    } else {
      return HasValue() ? s.Marshal(value_) : s.Marshal(confmap::Value());
    }
  }

  // Validates the held settings when switched on; a section that is off or only prepared is not
  // validated.
  Error Validate() const {
    if (!HasValue()) return Error();
    return confmap::Validate(value_);
  }

  // Wholly zero (for kOmitEmpty) exactly when off.
  bool IsZero() const { return flavor_ == Flavor::kNone; }

 private:
  enum class Flavor : intptr_t { kNone = 0, kDefault = 1, kSome = 2 };
  using Held = confmap::StripOptional<T>;
  static constexpr bool kHoldsRecord = confmap::Record<Held> || confmap::Unmarshaler<Held>;

  Optional(T v, Flavor f) : value_(std::move(v)), flavor_(f) {
    if (Error e = CheckNoEnabledField()) Fatal(e.Message());
  }

  static Error CheckNoEnabledField() {
    if constexpr (confmap::Record<Held>) {
      internal::EnabledKeyProbe probe;
      Held h{};
      h.Visit(probe);
      if (probe.found) return internal::ErrEnabledField();
    }
    return Error();
  }

  T value_{};
  Flavor flavor_ = Flavor::kNone;
};

// Free-function forms of the constructors.
template <class T>
Optional<T> Some(T v) {
  return Optional<T>::Some(std::move(v));
}
template <class T>
Optional<T> Default(T v) {
  return Optional<T>::Default(std::move(v));
}
template <class T>
Optional<T> None() {
  return Optional<T>::None();
}

}  // namespace kes::configoptional
