/*
 * Provides the plain and joined error nodes and the functions that build and inspect error chains.
 * Builders put a cause behind a new message and keep it reachable, so errors::Is can find a
 * sentinel by identity at any depth. An empty Error stands for success throughout.
 */
#include "core/base/error.h"

namespace kes {
namespace {

class SimpleError final : public ErrorNode {
 public:
  explicit SimpleError(std::string m) : message_(std::move(m)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class JoinedError final : public ErrorNode {
 public:
  JoinedError(std::vector<Error> errs, std::string sep) : errs_(std::move(errs)), sep_(std::move(sep)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      // The separator goes only between messages: "a" and "b" with "; " give "a; b".
      if (i) out += sep_;
      out += errs_[i].Message();
    }
    return out;
  }
  const std::vector<Error>* Causes() const override { return &errs_; }

 private:
  std::vector<Error> errs_;
  std::string sep_;
};

}  // namespace

Error NewError(std::string message) { return MakeError<SimpleError>(std::move(message)); }

Error Wrap(const Error& cause, std::string_view prefix) {
  // Success stays success, so a result can be wrapped without checking it first.
  if (!cause) return Error();
  std::string m;
  m.reserve(prefix.size() + 2 + 32);
  m.append(prefix);
  m.append(": ");
  m.append(cause.Message());
  return MakeError<WrappedError>(std::move(m), cause);
}

Error WithCause(std::string message, const Error& cause) {
  // Unlike Wrap, an empty cause still yields an error, carrying the message alone.
  if (!cause) return NewError(std::move(message));
  return MakeError<WrappedError>(std::move(message), cause);
}

Error Join(const std::vector<Error>& errs, std::string_view sep) {
  std::vector<Error> kept;
  for (const auto& e : errs) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return Error();
  // Returning the lone error itself preserves its identity; JoinAlways gives it a new node
  // instead.
  if (kept.size() == 1) return kept[0];
  return MakeError<JoinedError>(std::move(kept), std::string(sep));
}

Error JoinAlways(const std::vector<Error>& errs, std::string_view sep) {
  std::vector<Error> kept;
  for (const auto& e : errs) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return MakeError<JoinedError>(std::move(kept), std::string(sep));
}

namespace errors {

bool Is(const Error& err, const Error& target) {
  // An empty target asks whether err is success; Walk could not answer that, since it does not
  // visit empty errors.
  if (!target) return !err;
  return Walk(err, [&](const Error& e) { return e == target; });
}

std::vector<Error> Unwrap(const Error& err) {
  if (!err) return {};
  if (const auto* c = err.node()->Causes()) return *c;
  return {};
}

}  // namespace errors
}  // namespace kes
