// Result<T>: a value or an error.
#pragma once

#include <optional>
#include <utility>

#include "core/base/error.h"
#include "core/base/fatal.h"

namespace kes {

// Holds either a value or an error, and err_ alone decides which: ok() is true when err_ is empty.
// value(), * and -> check it first and call Fatal with the error's message, so callers test ok()
// before they take the value.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    // An empty error would make ok() true with no value stored.
    if (!err_) Fatal("Result constructed from an empty error");
  }

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }

  T& value() & {
    if (err_) Fatal("Result::value() on an error: " + err_.Message());
    return *value_;
  }
  const T& value() const& {
    if (err_) Fatal("Result::value() on an error: " + err_.Message());
    return *value_;
  }
  T&& value() && {
    if (err_) Fatal("Result::value() on an error: " + err_.Message());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Copies the stored value, so T must be copyable here.
  T value_or(T other) const& { return ok() ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace kes
