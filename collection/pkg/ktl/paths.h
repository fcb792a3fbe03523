// Paths and keys: how a context's path parser sees a written path such as
// resource.attributes["host"][0], segment by segment.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/ktl/getters.h"

namespace kes::ktl::dyn {

// One bracketed key. Exactly one of the three answers for a key written as a string, an integer
// or an expression; the others give null.
class Key {
 public:
  virtual ~Key() = default;
  virtual Result<GetterPtr> ExpressionGetter(const Context& ctx, TCtx tctx) const = 0;
  virtual Result<const int64_t*> Int(const Context& ctx, TCtx tctx) const = 0;
  virtual Result<const std::string*> String(const Context& ctx, TCtx tctx) const = 0;
};
using KeyPtr = std::shared_ptr<const Key>;
using KeyList = std::vector<KeyPtr>;

class BaseKey final : public Key {
 public:
  BaseKey(std::optional<std::string> s, std::optional<int64_t> i, GetterPtr g)
      : s_(std::move(s)), i_(i), g_(std::move(g)) {}
  Result<GetterPtr> ExpressionGetter(const Context&, TCtx) const override { return g_; }
  Result<const int64_t*> Int(const Context&, TCtx) const override { return i_ ? &*i_ : nullptr; }
  Result<const std::string*> String(const Context&, TCtx) const override { return s_ ? &*s_ : nullptr; }

 private:
  std::optional<std::string> s_;
  std::optional<int64_t> i_;
  GetterPtr g_;
};

// One segment of a path. A context's path parser must take the next segment through Next() and a
// segment's keys through Keys() for everything it applies: afterwards a segment or keys that were
// not taken fail the path.
class Path {
 public:
  virtual ~Path() = default;
  // The context name written before the first ".", when the parser accepts context names.
  virtual std::string_view Context() const = 0;
  // The segment's keys (empty when none); marks them as used.
  virtual const KeyList& Keys() = 0;
  virtual std::string_view Name() const = 0;
  // The next segment, marked as used, or null after the last.
  virtual Path* Next() = 0;
  // The whole path as written (for messages).
  virtual std::string_view String() const = 0;
};

class BasePath final : public Path {
 public:
  BasePath() = default;
  BasePath(const BasePath&) = delete;
  BasePath& operator=(const BasePath&) = delete;
  // Frees the following segments one by one (a path may have thousands of them).
  ~BasePath() override {
    std::unique_ptr<BasePath> n = std::move(next_);
    while (n != nullptr) n = std::move(n->next_);
  }

  std::string_view Context() const override { return context_; }
  const KeyList& Keys() override {
    if (!keys_.empty()) fetched_keys_ = true;
    return keys_;
  }
  std::string_view Name() const override { return name_; }
  Path* Next() override {
    if (next_ == nullptr) return nullptr;
    next_->fetched_ = true;
    return next_.get();
  }
  std::string_view String() const override { return *original_text_; }

  std::string context_;
  std::string name_;
  KeyList keys_;
  std::unique_ptr<BasePath> next_;
  bool fetched_ = false;
  bool fetched_keys_ = false;
  std::shared_ptr<const std::string> original_text_;
  bool local_identifier_ = false;
};

}  // namespace kes::ktl::dyn
