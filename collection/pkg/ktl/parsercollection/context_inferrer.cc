/*
 * Chooses the one context name that fits a group of statements, conditions and value expressions.
 * The texts are parsed and walked once to collect hints: path contexts, function names and enum
 * symbols. The best-ranked path context is picked, then checked against the candidate of that name
 * if the group uses functions or enum symbols. If that check fails, the candidate's lower contexts
 * are tried in rank order. The rank table is filled in the constructor and inference only reads
 * it, so one inferrer can serve many groups.
 */
#include "collection/pkg/ktl/parsercollection/context_inferrer.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "collection/pkg/ktl/grammar.h"
#include "core/base/text.h"
#include "core/log/field.h"

namespace kes::ktl {

namespace {

// Most specific first.
constexpr std::string_view kDefaultContextPriority[] = {
    "log", "exemplar", "datapoint", "metric", "spanevent", "span", "profile", "scope", "instrumentation_scope",
    "resource"};

// Names in order of first appearance, each once.
class OrderedNames {
 public:
  void Add(const std::string& name) {
    // The set tells whether a name is new and the vector keeps the order, which an unordered set
    // lacks. That order decides which unsupported name an error reports.
    if (seen_.insert(name).second) names_.push_back(name);
  }
  const std::vector<std::string>& names() const { return names_; }
  bool empty() const { return names_.empty(); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> names_;
};

// The grammar's error of a text that does not parse, as the parser reports it.
template <class Tree>
Result<Tree> Checked(Result<Tree> tree, std::string_view what) {
  if (!tree.ok()) return WithCause(std::string(what) + " has invalid syntax: " + tree.error().Message(), tree.error());
  // A text can parse and still hold a custom error; this one is returned without the syntax
  // prefix.
  if (Error err = grammar::CheckForCustomError(**tree)) return err;
  return tree;
}

}  // namespace

// What a group tells about its context: the context parts of its paths in walk order (lambda
// parameters left out), the functions it calls and the enum symbols it writes.
struct PriorityContextInferrer::Hints final : grammar::ScopedVisitor {
  // Editors and converters share one list, as a candidate answers for both through
  // has_function_name.
  void VisitEditor(const grammar::Call& c) override { functions.Add(c.function); }
  void VisitConverter(const grammar::Call& c) override { functions.Add(c.function); }
  void VisitValue(const grammar::ValueNode& v) override {
    if (v.enum_symbol) enum_symbols.Add(*v.enum_symbol);
  }
  void VisitPath(const grammar::PathNode& p) override {
    // Repeats and empty contexts are kept: a path written without a context adds an empty string,
    // which InferFromHints gives up for the next context it meets.
    if (!IsLocal(p)) path_contexts.push_back(p.context);
  }

  // Walks every text of the group with its grammar; the first text that does not parse ends it.
  template <class Parse>
  Error AddAll(const std::vector<std::string>& texts, std::string_view what, Parse parse) {
    for (const auto& t : texts) {
      auto tree = Checked(parse(t), what);
      if (!tree.ok()) return tree.error();
      // The tree is gone at the end of the iteration, so the visitor copies each name it keeps.
      grammar::Accept(**tree, *this);
    }
    return Error();
  }

  std::vector<std::string> path_contexts;
  OrderedNames functions;
  OrderedNames enum_symbols;
};

PriorityContextInferrer::PriorityContextInferrer(component::TelemetrySettings settings,
                                                 std::shared_ptr<const ContextInferrerCandidates> candidates)
    : telemetry_settings_(std::move(settings)), context_candidate_(std::move(candidates)) {
  // The rank is the position in the list, and lower wins: log is 0, span 5, resource 9.
  int64_t rank = 0;
  for (std::string_view name : kDefaultContextPriority) context_priority_.emplace(name, rank++);
}

std::shared_ptr<const PriorityContextInferrer> NewPriorityContextInferrer(
    component::TelemetrySettings settings, std::shared_ptr<const ContextInferrerCandidates> candidates) {
  return std::make_shared<const PriorityContextInferrer>(std::move(settings), std::move(candidates));
}

// A name outside the table gets kUnrankedContext. The choice of the best context relies on that
// value comparing above the ranks in the table.
int64_t PriorityContextInferrer::Rank(std::string_view context) const {
  auto it = context_priority_.find(context);
  return it == context_priority_.end() ? kUnrankedContext : it->second;
}

bool PriorityContextInferrer::DebugEnabled() const {
  return telemetry_settings_.Logger.Enabled(log::Level::kDebug);
}

Result<std::string> PriorityContextInferrer::InferFromStatements(const std::vector<std::string>& statements) const {
  return Infer(statements, {}, {});
}

Result<std::string> PriorityContextInferrer::InferFromConditions(const std::vector<std::string>& conditions) const {
  return Infer({}, conditions, {});
}

// The first text that does not parse ends the inference with its error, statements being read
// before conditions and conditions before value expressions. The names for the debug entry are
// gathered only when it will be written.
Result<std::string> PriorityContextInferrer::Infer(const std::vector<std::string>& statements,
                                                   const std::vector<std::string>& conditions,
                                                   const std::vector<std::string>& value_expressions) const {
  Hints hints;
  if (Error err = hints.AddAll(statements, "statement", grammar::ParseStatementText)) return err;
  if (Error err = hints.AddAll(conditions, "condition", grammar::ParseConditionText)) return err;
  if (Error err = hints.AddAll(value_expressions, "expression", grammar::ParseValueText)) return err;
  if (DebugEnabled()) {
    std::vector<std::string> candidates;
    for (const auto& [name, candidate] : *context_candidate_) candidates.push_back(name);
    log::Value::Map priority;
    for (const auto& [name, rank] : context_priority_) priority.emplace_back(name, rank);
    telemetry_settings_.Logger.Debug("Inferring KTL context", log::Strings("candidates", candidates),
                                     log::Any("priority", std::move(priority)), log::Strings("statements", statements),
                                     log::Strings("conditions", conditions),
                                     log::Strings("value_expressions", value_expressions));
  }
  return InferFromHints(hints);
}

// Has three outcomes: a name, an error, or a successful empty string when no path names a context.
// Callers must tell the last one from a real answer.
Result<std::string> PriorityContextInferrer::InferFromHints(const Hints& hints) const {
  std::string pick;
  int64_t pick_rank = kUnrankedContext;
  for (const auto& context : hints.path_contexts) {
    const int64_t rank = Rank(context);
    // The strict comparison keeps the earlier of two equal ranks, so among unranked names the
    // first one seen stays. For paths in resource and span the ranks are 9 and 5, and span is
    // picked.
    if (pick.empty() || rank < pick_rank) {
      pick = context;
      pick_rank = rank;
    }
  }

  Result<std::string> answer = std::string();
  if (pick.empty()) {
    if (DebugEnabled()) telemetry_settings_.Logger.Debug("No KTL context candidate found");
  } else if (hints.functions.empty() && hints.enum_symbols.empty()) {
    // With no functions or enum symbols to check, the pick is accepted without looking it up, so
    // it need not be a candidate at all.
    answer = pick;
  } else if (Error err = ValidateContextCandidate(pick, hints); !err) {
    answer = pick;
  } else {
    auto lower = InferFromLowerContexts(pick, hints);
    if (lower.ok()) {
      answer = std::move(lower);
    } else {
      // Reports why the pick itself was refused; the error from the lower contexts appears only in
      // the debug log.
      answer = err;
    }
  }

  if (DebugEnabled()) {
    if (answer.ok() && !answer->empty()) {
      telemetry_settings_.Logger.Debug("Inferred KTL context: " + text::Quote(*answer));
    } else {
      telemetry_settings_.Logger.Debug("Unable to infer KTL context", log::Err(answer.ok() ? Error() : answer.error()));
    }
  }
  return answer;
}

// Functions are checked before enum symbols, so a group that fails on both gets the function's
// error. Used for the first pick and again for each lower context tried.
Error PriorityContextInferrer::ValidateContextCandidate(std::string_view context, const Hints& hints) const {
  if (DebugEnabled()) {
    telemetry_settings_.Logger.Debug("Validating selected context candidate: " + text::Quote(context));
  }
  auto it = context_candidate_->find(context);
  if (it == context_candidate_->end()) {
    return NewError(fmt::format("inferred context \"{}\" is not a valid candidate", context));
  }
  // The first name of the group that the candidate does not know.
  auto unsupported = [&](std::string_view what, const OrderedNames& names, const auto& knows) -> Error {
    for (const auto& n : names.names()) {
      if (!knows(n)) {
        return NewError(fmt::format("inferred context \"{}\" does not support the {} \"{}\"", context, what, n));
      }
    }
    return Error();
  };
  if (Error err = unsupported("function", hints.functions, it->second.has_function_name)) return err;
  return unsupported("enum symbol", hints.enum_symbols, it->second.has_enum_symbol);
}

Result<std::string> PriorityContextInferrer::InferFromLowerContexts(std::string_view context,
                                                                    const Hints& hints) const {
  if (DebugEnabled()) {
    telemetry_settings_.Logger.Debug("Trying to infer context using " + text::Quote(context) + " lower contexts");
  }
  auto fail = [&](Error err) -> Result<std::string> {
    if (DebugEnabled()) telemetry_settings_.Logger.Debug("Unable to infer context from lower contexts", log::Err(err));
    return err;
  };
  auto it = context_candidate_->find(context);
  // A pick that is no candidate has already failed validation for that reason and ends here too,
  // since lower contexts are known only through a candidate.
  if (it == context_candidate_->end()) {
    return fail(NewError("context \"" + std::string(context) + "\" is not a valid candidate"));
  }
  std::vector<std::string> lower = it->second.get_lower_contexts(context);
  if (lower.empty()) return fail(NewError("context \"" + std::string(context) + "\" has no lower contexts candidates"));
  // The first valid context wins, so the order decides: scope (7) is tried before resource (9).
  // The stable sort leaves contexts of equal rank in the order the candidate gave them.
  std::stable_sort(lower.begin(), lower.end(),
                   [&](const std::string& a, const std::string& b) { return Rank(a) < Rank(b); });
  for (const auto& candidate : lower) {
    // Each lower context must know all functions and enum symbols of the group by itself. Its own
    // lower contexts are not followed.
    Error err = ValidateContextCandidate(candidate, hints);
    if (!err) return candidate;
    if (DebugEnabled()) {
      telemetry_settings_.Logger.Debug("lower context " + text::Quote(candidate) + " is not a valid candidate",
                                       log::Err(err));
    }
  }
  return fail(NewError("no valid lower context found"));
}

}  // namespace kes::ktl
