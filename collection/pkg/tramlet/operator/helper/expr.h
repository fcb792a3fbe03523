// Expressions over log entries: compiling with the pipeline's options (env('NAME') reads the
// process environment), the per-entry environment, EXPR(...) templates, and the attributer and
// identifier that stamp rendered templates onto new entries.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/exprlang/exprlang.h"
#include "collection/pkg/tramlet/entry/entry.h"
#include "core/base/result.h"

namespace kes::tramlet::helper {

// Compiles with undefined names allowed (they are nil) and calls of env(...) redirected to
// os_env_func; the evaluator's error is returned unchanged.
Result<exprlang::Program> ExprCompile(std::string_view text);
// The same, requiring a boolean result.
Result<exprlang::Program> ExprCompileBool(std::string_view text);

// The names an expression sees: $ and body (the body), attributes and resource (empty maps when
// the entry has none), timestamp (nanoseconds since the Unix epoch) and os_env_func. Values are
// converted on first use and kept for the rest of the evaluation.
class ExprEnv final : public exprlang::Environment {
 public:
  exprlang::Value Get(std::string_view name) const override;
  void Reset(const entry::Entry* e);

 private:
  const entry::Entry* entry_ = nullptr;
  mutable bool have_body_ = false, have_attrs_ = false, have_resource_ = false;
  mutable exprlang::Value body_, attrs_, resource_;
};

// An environment for the entry from the per-thread pool; give it back with PutExprEnv.
ExprEnv* GetExprEnv(const entry::Entry* e);
void PutExprEnv(ExprEnv* env);

// The entry value as the expression language sees it: byte strings as texts, every integer as an
// integer, floating-point numbers as floats, lists and maps as lists and maps, points in time as
// nanoseconds since the Unix epoch.
exprlang::Value ToExprValue(const entry::Value& v);

// A compiled EXPR(...) template: SubStrings has one element more than SubExprs.
struct ExprString {
  std::vector<std::string> SubStrings;
  std::vector<exprlang::Program> SubExprs;
  // "render embedded expression: <cause>", "embedded expression returned non-string <value>".
  Result<std::string> Render(const exprlang::Environment& env) const;
};

// A template as configured.
struct ExprStringConfig {
  std::string text;
  // "compile embedded expression: <cause>".
  Result<ExprString> Build() const;
  Error UnmarshalText(std::string_view s) {
    text = std::string(s);
    return Error();
  }
  std::string MarshalText() const { return text; }
  friend bool operator==(const ExprStringConfig&, const ExprStringConfig&) = default;
};

class Attributer {
 public:
  // Renders every template and stores the texts in the entry's attributes.
  Error Attribute(entry::Entry* e) const;
  std::map<std::string, ExprString> attributes;
};

class Identifier {
 public:
  // Renders every template and stores the texts in the entry's resource.
  Error Identify(entry::Entry* e) const;
  std::map<std::string, ExprString> resource;
};

// The `attributes` key of inputs.
struct AttributerConfig {
  std::map<std::string, ExprStringConfig> Attributes;
  template <class V>
  void Visit(V& v) {
    v("attributes", Attributes);
  }
  Result<Attributer> Build() const;
};

// The `resource` key of inputs.
struct IdentifierConfig {
  std::map<std::string, ExprStringConfig> Resource;
  template <class V>
  void Visit(V& v) {
    v("resource", Resource);
  }
  Result<Identifier> Build() const;
};

inline AttributerConfig NewAttributerConfig() { return AttributerConfig{}; }
inline IdentifierConfig NewIdentifierConfig() { return IdentifierConfig{}; }

}  // namespace kes::tramlet::helper
