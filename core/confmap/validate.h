// Validation of a decoded configuration: one walk over every reachable value that calls the
// Validate() of every value that has one and reports all failures at once, each prefixed with the
// "::" path of the offending key ("exporters::otlp::timeout: must be positive"), one per line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/confmap/decode.h"
#include "core/confmap/traits.h"

namespace kes::confmap {

// One failure found by the walk: the error a Validate() returned and the path (outermost first)
// of the value that returned it. Its message is "a::b::c: <message>", or the bare message for an
// empty path; Causes() gives the error, so errors::Is / As see through it.
class PathError final : public ErrorNode {
 public:
  PathError(Error err, std::vector<std::string> path) : causes_{std::move(err)}, path_(std::move(path)) {}
  std::string Message() const override;
  const std::vector<Error>* Causes() const override { return &causes_; }
  const Error& err() const { return causes_[0]; }
  const std::vector<std::string>& path() const { return path_; }

 private:
  std::vector<Error> causes_;
  std::vector<std::string> path_;
};

// Walks v and returns every failure, joined one per line in walk order (no error when none).
// Records are walked through their Visit key lists: the record's own Validate() first, then each
// field in order under its key (squashed and remain fields under the name given to Squash /
// Remain); list elements under their index, map entries under their key's text.
template <class T>
Error Validate(const T& v);

namespace internal {

struct ValidateContext {
  std::vector<std::string> path;
  std::vector<Error> failures;
};

template <class T>
void ValidateWalk(ValidateContext& ctx, const T& v);

template <class T>
void CallValidate(ValidateContext& ctx, const T& v) {
  if constexpr (Validator<T>) {
    if (Error e = v.Validate()) ctx.failures.push_back(MakeError<PathError>(std::move(e), ctx.path));
  }
}

struct ValidateVisitor {
  ValidateContext& ctx;
  template <class F>
  void operator()(std::string_view key, const F& f, unsigned = 0) {
    ctx.path.emplace_back(key);
    ValidateWalk(ctx, f);
    ctx.path.pop_back();
  }
  template <class F>
  void Squash(std::string_view name, const F& f) {
    (*this)(name, f);
  }
  template <class F>
  void Remain(std::string_view name, const F& f) {
    (*this)(name, f);
  }
};

template <class T>
void ValidateWalk(ValidateContext& ctx, const T& v) {
  if constexpr (kIsOptional<T>) {
    if (v) ValidateWalk(ctx, *v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return;
  } else {
    CallValidate(ctx, v);
    if constexpr (Record<T>) {
      ValidateVisitor vis{ctx};
      const_cast<T&>(v).Visit(vis);
    } else if constexpr (ListType<T>) {
      for (size_t i = 0; i < v.size(); ++i) {
        ctx.path.push_back(std::to_string(i));
        ValidateWalk(ctx, v[i]);
        ctx.path.pop_back();
      }
    } else if constexpr (kIsMap<T>) {
      for (const auto& [k, e] : v) {
        ctx.path.push_back(FormatKey(k));
        ValidateWalk(ctx, k);
        ValidateWalk(ctx, e);
        ctx.path.pop_back();
      }
    }
  }
}

}  // namespace internal

template <class T>
Error Validate(const T& v) {
  internal::ValidateContext ctx;
  internal::ValidateWalk(ctx, v);
  return Join(ctx.failures, "\n");
}

}  // namespace kes::confmap
