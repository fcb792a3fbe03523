// Pattern replacement and matching: replace_pattern, replace_all_patterns (regular expressions
// with replacement templates), replace_match, replace_all_matches (glob patterns), IsMatch, and
// the dynamic regex that the pattern-taking functions share.
//
// A pattern written as a literal is compiled once, when the statement is parsed. A pattern given
// by an expression is compiled when the statement runs, through a bounded cache of the call site
// (the last kPatternCacheSize patterns), so the same pattern is not compiled again on every run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/internal/common/regex/regex.h"
#include "collection/pkg/ktl/functions.h"
#include "collection/pkg/ktl/getters.h"

namespace kes::ktl::ktlfuncs {

// Patterns kept per call site whose pattern is not a literal.
inline constexpr size_t kPatternCacheSize = 128;

// The pattern argument of a function taking a regular expression.
class DynamicRegex {
 public:
  // Compiles a literal pattern now; fails with "the regex pattern supplied to <func> '"<pattern>"'
  // is not a valid pattern: <cause>".
  static Result<DynamicRegex> New(std::string func_name, dyn::TypedGetterPtr<std::string> getter);

  // The compiled expression for this run: the literal's, or the pattern read now (a failing read
  // gives the invalid-pattern message with an empty pattern and the read's error; a failing
  // compile the engine's error alone).
  Result<regex::Regexp> Compile(const Context& ctx, dyn::TCtx tctx) const;

  bool IsLiteral() const { return value_ != nullptr; }

 private:
  std::string func_name_;
  dyn::TypedGetterPtr<std::string> getter_;
  regex::Regexp value_;
  std::shared_ptr<regex::CompileCache> cache_;
};

// "the regex pattern supplied to <func> '<quoted pattern>' is not a valid pattern: <cause>".
Error InvalidPatternError(std::string_view func_name, std::string_view pattern, const Error& cause);

// The text with every match of re replaced by the template expanded against it (Go's $ rules:
// $$, $name, ${name}, numbers for groups, unknown groups empty, other '$' kept). Matches are found
// left to right without overlap; an empty match right after the previous match is skipped.
std::string ReplaceAllTemplate(const RE2& re, std::string_view text, std::string_view tmpl);

// A factory whose create function first checks that the arguments were bound to this function's
// own parameters (record_error otherwise), then calls create with them.
using CheckedCreateFunc = std::function<Result<dyn::ExprFunc>(const dyn::FunctionContext&, const dyn::Arguments&)>;
dyn::FactoryPtr NewCheckedFactory(std::string name, std::shared_ptr<const dyn::Params> params, std::string record_error,
                                  CheckedCreateFunc create);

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
