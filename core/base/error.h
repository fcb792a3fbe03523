// The one error type of kescol: a cheap value that is empty on success and otherwise carries a
// message, the causes it wraps and, for typed errors, a payload of its own.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kes {

class Error;

// One node of an error chain. Typed errors derive from it and are found with errors::As<T>.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of this error, causes included.
  virtual std::string Message() const = 0;
  // The errors this one wraps (zero, one, or several for a joined error).
  virtual const std::vector<Error>* Causes() const { return nullptr; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True when this holds an error (not success).
  explicit operator bool() const { return node_ != nullptr; }
  std::string Message() const { return node_ ? node_->Message() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared_node() const { return node_; }
  // Drops this error on purpose (a best-effort step whose failure changes nothing).
  void IgnoreError() const {}

  // Identity: two errors are equal when they are the same error value (sentinel comparison).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain error with a fixed message (errors.New). Sentinels are made once with it and compared
// by identity through any wrapping.
Error NewError(std::string message);

// A formatted error without a cause.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return NewError(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps cause behind a prefix: "prefix: <cause>". An empty cause gives an empty error.
Error Wrap(const Error& cause, std::string_view prefix);

// An error whose full text is given, with cause attached so that errors::Is/As still find it
// (the %w in the middle of a message).
Error WithCause(std::string message, const Error& cause);

// Joins independent errors: their messages in order, separated by sep. Empty errors are skipped;
// no error left gives success, one error left is returned as it is.
Error Join(const std::vector<Error>& errs, std::string_view sep = "\n");
// Join that always makes a joined node, even for a single error (some callers need the node).
Error JoinAlways(const std::vector<Error>& errs, std::string_view sep = "\n");

namespace errors {

// Whether target occurs anywhere in err's chain (identity comparison).
bool Is(const Error& err, const Error& target);

// Visits every node of the chain, depth first, the error itself first. The visitor returns true to stop.
template <typename F>
bool Walk(const Error& err, F&& f) {
  if (!err) return false;
  if (f(err)) return true;
  if (const auto* causes = err.node()->Causes()) {
    for (const auto& c : *causes) {
      if (Walk(c, f)) return true;
    }
  }
  return false;
}

// The first node of type T in err's chain, or null.
template <typename T>
const T* As(const Error& err) {
  const T* found = nullptr;
  Walk(err, [&](const Error& e) {
    found = dynamic_cast<const T*>(e.node());
    return found != nullptr;
  });
  return found;
}

// The first error of err's chain whose node is of type T (with ownership), or an empty error.
template <typename T>
Error AsError(const Error& err) {
  Error found;
  Walk(err, [&](const Error& e) {
    if (dynamic_cast<const T*>(e.node()) != nullptr) {
      found = e;
      return true;
    }
    return false;
  });
  return found;
}

// The direct causes of err (Unwrap), empty when it wraps nothing.
std::vector<Error> Unwrap(const Error& err);

}  // namespace errors

// Builds a typed error node of type T.
template <typename T, typename... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A node that wraps one cause with a message of its own; typed errors with a cause may derive from it.
class WrappedError : public ErrorNode {
 public:
  WrappedError(std::string message, Error cause) : message_(std::move(message)), causes_{std::move(cause)} {}
  std::string Message() const override { return message_; }
  const std::vector<Error>* Causes() const override { return &causes_; }
  const Error& cause() const { return causes_[0]; }

 private:
  std::string message_;
  std::vector<Error> causes_;
};

}  // namespace kes

template <>
struct fmt::formatter<kes::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kes::Error& e, Ctx& ctx) const {
    std::string m = e.Message();
    return fmt::formatter<std::string_view>::format(e ? std::string_view(m) : std::string_view("<nil>"), ctx);
  }
};
