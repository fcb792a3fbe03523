/*
 * Supplies the parts of a parser collection that do not depend on a context's type: wrapping input
 * strings, adding context prefixes to paths, and turning an inferrer's answer into a usable
 * context name or a readable error. The inference helpers ask the inferrer first, then reject an
 * empty name, then a name missing from the caller's list, so a successful result is a name on that
 * list. Prefixing works through the type-erased parser and reports what it changed in one log
 * entry.
 */
#include "collection/pkg/ktl/parsercollection/parser_collection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/base/text.h"
#include "core/log/field.h"

namespace kes::ktl {

// Only the strings are handed over, exactly as for conditions, so the caller must remember which
// kind a getter holds.
DefaultKTLGetter NewStatementsGetter(std::vector<std::string> statements) {
  return DefaultKTLGetter(std::move(statements));
}

DefaultKTLGetter NewConditionsGetter(std::vector<std::string> conditions) {
  return DefaultKTLGetter(std::move(conditions));
}

// Applying the option replaces any conditions set before it, so the last one wins. The strings are
// copied on each call, which lets one option be applied repeatedly.
ParserCollectionContextInferenceOption WithContextInferenceConditions(std::vector<std::string> conditions) {
  return [conditions = std::move(conditions)](ParseCollectionContextInferenceOptions& o) {
    o.conditions = conditions;
  };
}

namespace internal {

// Separates items by a space; the quotes keep their boundaries visible when a statement itself
// contains spaces. An empty list gives [].
std::string QuotedList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += text::QuoteASCII(texts[i]);
  }
  out.push_back(']');
  return out;
}

// The texts are joined without quotes, so {"a b", "c"} reads [a b c] here.
Error UnknownContextError(std::string_view kind, std::string_view context, const std::vector<std::string>& texts) {
  return NewError(fmt::format("unknown context \"{}\" for {}: [{}]", context, kind, fmt::join(texts, " ")));
}

Error NoConverterError(std::string_view kind, std::string_view context, const std::vector<std::string>& texts) {
  return NewError(
      fmt::format("context \"{}\" has no configured converter for {}: [{}]", context, kind, fmt::join(texts, " ")));
}

// All or nothing: the first string the parser rejects ends the call with its error, and no change
// is logged. On success the result has the same length and order as the input.
Result<std::vector<std::string>> PrefixPathsWithContext(const dyn::Parser& parser, bool statements,
                                                        std::string_view context, std::vector<std::string> texts,
                                                        const log::Logger* modified_logging) {
  std::vector<std::string> prefixed;
  prefixed.reserve(texts.size());
  for (const auto& t : texts) {
    auto p = statements ? parser.PrependContextToStatementPaths(context, t)
                        : parser.PrependContextToConditionPaths(context, t);
    if (!p.ok()) return p.error();
    prefixed.push_back(std::move(*p));
  }
  // Runs only after the loop, because it compares the two lists position by position. A null
  // logger turns the report off.
  if (modified_logging != nullptr) LogModifications(*modified_logging, texts, prefixed);
  return prefixed;
}

// Writes one entry for the whole group, keyed by position in the original list. If only the second
// of two strings changed, the entry holds just "[1]" with both texts; if none changed, nothing is
// written.
void LogModifications(const log::Logger& logger, const std::vector<std::string>& original,
                      const std::vector<std::string>& modified) {
  log::Value::Map values;
  for (size_t i = 0; i < original.size() && i < modified.size(); ++i) {
    if (original[i] == modified[i]) continue;
    values.emplace_back(fmt::format("[{}]", i),
                        log::Value::Map{{"original", original[i]}, {"modified", modified[i]}});
  }
  if (values.empty()) return;
  logger.Info("one or more paths were modified to include their context prefix, please rewrite them accordingly",
              log::Any("values", std::move(values)));
}

namespace {

bool Holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The inferred name of a group of conditions or expressions (the inferrer's error unchanged).
Result<std::string> CheckInferred(Result<std::string> inferred, std::string_view noun,
                                  const std::vector<std::string>& names, const std::vector<std::string>& texts) {
  // Must come first, as the checks below read the name.
  if (!inferred.ok()) return inferred;
  // The inferrer treats "no path names a context" as success, but a caller cannot choose a parser
  // from it, so it becomes an error here.
  if (inferred->empty()) {
    return NewError(fmt::format(
        "unable to infer context from {0}, path's first segment must be a valid context name: {1}, and at least one "
        "context must be capable of parsing all {0}: {2}",
        noun, QuotedList(names), QuotedList(texts)));
  }
  // Needed even after a successful inference: a group without functions or enum symbols is
  // answered unvalidated. For example, log.body == "x" gives "log" although the list may hold only
  // span.
  if (!Holds(names, *inferred)) {
    return NewError(fmt::format("context \"{}\" inferred from the {} {} is not a supported context: {}", *inferred,
                                noun, QuotedList(texts), QuotedList(names)));
  }
  return inferred;
}

}  // namespace

// Unlike the helpers for conditions and expressions, wraps the inferrer's error in a message
// listing the names and inputs.
Result<std::string> InferStatementsContext(const ContextInferrer& inferrer, const std::vector<std::string>& names,
                                           const std::vector<std::string>& statements,
                                           const ParseCollectionContextInferenceOptions& options) {
  const auto& conditions = options.conditions;
  // Conditions take part in the ranking, so span.name in a condition can move statements on
  // resource paths to span.
  auto inferred = conditions.empty() ? inferrer.InferFromStatements(statements)
                                     : inferrer.Infer(statements, conditions, {});
  if (!inferred.ok()) {
    // The original error is repeated in the text and also attached as the cause, so callers can
    // still reach it.
    return WithCause(fmt::format("unable to infer a valid context ({}) from statements {} and conditions {}: {}",
                                 QuotedList(names), QuotedList(statements), QuotedList(conditions),
                                 inferred.error().Message()),
                     inferred.error());
  }
  if (inferred->empty()) {
    return NewError(fmt::format(
        "unable to infer context from statements {} and conditions {}, path's first segment must be a valid context "
        "name {}, and at least one context must be capable of parsing all statements",
        QuotedList(statements), QuotedList(conditions), QuotedList(names)));
  }
  if (!Holds(names, *inferred)) {
    return NewError(fmt::format("context \"{}\" inferred from the statements {} and conditions {} is not a supported "
                                "context: {}",
                                *inferred, QuotedList(statements), QuotedList(conditions), QuotedList(names)));
  }
  return inferred;
}

Result<std::string> InferConditionsContext(const ContextInferrer& inferrer, const std::vector<std::string>& names,
                                           const std::vector<std::string>& conditions) {
  return CheckInferred(inferrer.InferFromConditions(conditions), "conditions", names, conditions);
}

// Conditions from the options help pick the context, while the error texts list the expressions
// alone.
Result<std::string> InferValueExpressionsContext(const ContextInferrer& inferrer,
                                                 const std::vector<std::string>& names,
                                                 const std::vector<std::string>& expressions,
                                                 const ParseCollectionContextInferenceOptions& options) {
  return CheckInferred(inferrer.Infer({}, options.conditions, expressions), "expressions", names, expressions);
}

}  // namespace internal
}  // namespace kes::ktl
