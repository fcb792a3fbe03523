// Pattern replacement and matching: replace_pattern, replace_all_patterns (regular expressions
// with replacement templates), replace_match, replace_all_matches (glob patterns), IsMatch, and
// the dynamic regex that the pattern-taking functions share.
//
// A pattern written as a literal is compiled once, when the statement is parsed. A pattern given
// by an expression is compiled when the statement runs, through a bounded cache of the call site
// (the last kPatternCacheSize patterns), so the same pattern is not compiled again on every run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/internal/common/lru/lru.h"
#include "collection/internal/common/regex/regex.h"
#include "collection/pkg/ktl/functions.h"
#include "collection/pkg/ktl/getters.h"

namespace kes::ktl::ktlfuncs {

// Patterns kept per call site whose pattern is not a literal.
inline constexpr size_t kPatternCacheSize = 128;

// "the regex pattern supplied to <func> '<quoted pattern>' is not a valid pattern: <cause>".
Error InvalidPatternError(std::string_view func_name, std::string_view pattern, const Error& cause);

// A pattern argument (regular expression, glob, grok expression) compiled into a shared immutable
// T: once at creation when the argument is a literal (a failure is the invalid-pattern error),
// otherwise at each run through the call site's cache of kPatternCacheSize patterns.
template <class T>
class DynamicPattern {
 public:
  using Compiled = std::shared_ptr<const T>;
  using CompileFunc = std::function<Result<Compiled>(std::string_view)>;
  // How run-time failures are reported: wrapped in the invalid-pattern error (a failing read with
  // an empty pattern), or unchanged.
  struct RunErrors {
    bool wrap_read_error = false;
    bool wrap_compile_error = false;
  };

  static Result<DynamicPattern> New(std::string func_name, dyn::TypedGetterPtr<std::string> getter,
                                    CompileFunc compile, RunErrors run_errors) {
    DynamicPattern d;
    d.func_name_ = std::move(func_name);
    d.getter_ = std::move(getter);
    d.run_errors_ = run_errors;
    if (auto literal = dyn::GetLiteralValue(d.getter_)) {
      auto c = compile(*literal);
      if (!c.ok()) return InvalidPatternError(d.func_name_, *literal, c.error());
      d.literal_ = std::move(*c);
    } else {
      d.compile_ = std::move(compile);
      d.cache_ = std::make_shared<lru::Cache<std::string, Compiled>>(kPatternCacheSize);
    }
    return d;
  }

  // The compiled pattern for this run.
  Result<Compiled> Compile(const Context& ctx, dyn::TCtx tctx) const {
    if (literal_ != nullptr) return literal_;
    auto pattern = getter_->Get(ctx, tctx);
    if (!pattern.ok()) {
      return run_errors_.wrap_read_error ? InvalidPatternError(func_name_, "", pattern.error()) : pattern.error();
    }
    auto c = cache_->GetOrCreate(*pattern, [&] { return compile_(*pattern); });
    if (!c.ok() && run_errors_.wrap_compile_error) return InvalidPatternError(func_name_, *pattern, c.error());
    return c;
  }

  bool IsLiteral() const { return literal_ != nullptr; }

 private:
  std::string func_name_;
  dyn::TypedGetterPtr<std::string> getter_;
  RunErrors run_errors_;
  Compiled literal_;
  CompileFunc compile_;
  std::shared_ptr<lru::Cache<std::string, Compiled>> cache_;
};

// The regular-expression argument: a failing read is reported in the invalid-pattern error with an
// empty pattern, a failing run-time compile by the engine's error alone.
using DynamicRegex = DynamicPattern<RE2>;
Result<DynamicRegex> NewDynamicRegex(std::string func_name, dyn::TypedGetterPtr<std::string> getter);

// The text with every match of re replaced by the template expanded against it (Go's $ rules:
// $$, $name, ${name}, numbers for groups, unknown groups empty, other '$' kept). Matches are found
// left to right without overlap; an empty match right after the previous match is skipped.
std::string ReplaceAllTemplate(const RE2& re, std::string_view text, std::string_view tmpl);


dyn::FactoryPtr NewReplacePatternFactory();
dyn::FactoryPtr NewReplaceAllPatternsFactory();
dyn::FactoryPtr NewReplaceMatchFactory();
dyn::FactoryPtr NewReplaceAllMatchesFactory();
dyn::FactoryPtr NewIsMatchFactory();

// replace_pattern, replace_all_patterns, replace_match, replace_all_matches.
std::vector<dyn::FactoryPtr> PatternEditors();
// IsMatch.
std::vector<dyn::FactoryPtr> PatternConverters();

}  // namespace kes::ktl::ktlfuncs
