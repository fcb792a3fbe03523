// Context inference: which transform context a group of statements, conditions or value
// expressions runs in when its configuration names none.
//
// The priority inferrer reads the group with the grammar alone (no function table, no path
// resolved). The context part of every path that is not a lambda parameter is ranked (log 0,
// exemplar 1, datapoint 2, metric 3, spanevent 4, span 5, profile 6, scope 7,
// instrumentation_scope 8, resource 9, any other name last); the first path of the lowest rank
// picks the context. When the group calls functions or writes enum symbols, the pick's candidate
// must know all of them (functions first, then symbols, each in order of first appearance);
// otherwise the pick's lower contexts are tried in rank order (equal ranks in registration order)
// and the first that knows all of them answers.
//
// Answers: a context name; the empty name when no path names a context; or an error: the
// grammar's error of the first string that does not parse, or the pick's validation error
// ("inferred context \"<name>\" is not a valid candidate", "inferred context \"<name>\" does not
// support the function \"<f>\"", "inferred context \"<name>\" does not support the enum symbol
// \"<s>\"") when no lower context helps.
//
// Every step is written to the settings' logger at debug level ("Inferring KTL context",
// "Validating selected context candidate: \"span\"", "Inferred KTL context: \"span\"", ...);
// nothing of these entries is built while debug is off.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/component/telemetry.h"

namespace kes::ktl {

// What the inferrer knows of one registered context. The functions read the context's parser and
// collection when they are called.
struct PriorityContextInferrerCandidate {
  // Whether the context's enum parser maps the symbol.
  std::function<bool(const std::string& symbol)> has_enum_symbol;
  // Whether the context's function table holds the name.
  std::function<bool(std::string_view name)> has_function_name;
  // The registered contexts whose parsers also read paths of the given context, in registration
  // order (empty when there are none).
  std::function<std::vector<std::string>(std::string_view context)> get_lower_contexts;
};

// Context name -> candidate. Shared by a parser collection and its inferrer, so contexts
// registered after the inferrer was made are candidates too.
using ContextInferrerCandidates = std::map<std::string, PriorityContextInferrerCandidate, std::less<>>;

class ContextInferrer {
 public:
  virtual ~ContextInferrer() = default;
  // The context of a group of statements, conditions and value expressions (each may be empty).
  virtual Result<std::string> Infer(const std::vector<std::string>& statements,
                                    const std::vector<std::string>& conditions,
                                    const std::vector<std::string>& value_expressions) const = 0;
  virtual Result<std::string> InferFromConditions(const std::vector<std::string>& conditions) const = 0;
  virtual Result<std::string> InferFromStatements(const std::vector<std::string>& statements) const = 0;
};

// Rank of a context name that the priority lacks (the largest 64-bit signed integer).
inline constexpr int64_t kUnrankedContext = INT64_MAX;

class PriorityContextInferrer final : public ContextInferrer {
 public:
  PriorityContextInferrer(component::TelemetrySettings settings,
                          std::shared_ptr<const ContextInferrerCandidates> candidates);

  Result<std::string> Infer(const std::vector<std::string>& statements, const std::vector<std::string>& conditions,
                            const std::vector<std::string>& value_expressions) const override;
  Result<std::string> InferFromConditions(const std::vector<std::string>& conditions) const override;
  Result<std::string> InferFromStatements(const std::vector<std::string>& statements) const override;

  // The rank of a context name; kUnrankedContext for the empty name and unlisted names.
  int64_t Rank(std::string_view context) const;

 private:
  struct Hints;
  Result<std::string> InferFromHints(const Hints& hints) const;
  Error ValidateContextCandidate(std::string_view context, const Hints& hints) const;
  Result<std::string> InferFromLowerContexts(std::string_view context, const Hints& hints) const;
  bool DebugEnabled() const;

  component::TelemetrySettings telemetry_settings_;
  std::map<std::string, int64_t, std::less<>> context_priority_;
  std::shared_ptr<const ContextInferrerCandidates> context_candidate_;
};

std::shared_ptr<const PriorityContextInferrer> NewPriorityContextInferrer(
    component::TelemetrySettings settings, std::shared_ptr<const ContextInferrerCandidates> candidates);

}  // namespace kes::ktl
