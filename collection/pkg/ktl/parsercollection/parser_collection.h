// A parser collection: the KTL parsers of several transform contexts behind one object, for a
// component that parses groups of statements or conditions into its own result type R.
//
// The component registers one Parser<K> per context name with converters that turn the parsed
// statements or conditions of that context into an R; the context types may differ from one
// registration to the next. It then parses groups either for a context it names (the
// ...WithContext operations, optionally putting the context name in front of every path that
// names no context the parser accepts) or for the context inferred from the group itself
// (context_inferrer.h).
//
//   auto pc = ktl::NewParserCollection<Consumer>(settings, {
//       ktl::EnableParserCollectionModifiedPathsLogging<Consumer>(true),
//       ktl::WithParserCollectionContext<Consumer>("span", span_parser,
//           {ktl::WithStatementConverter<ktlspan::TransformContext, Consumer>(convert_span)}),
//       ktl::WithParserCollectionContext<Consumer>("resource", resource_parser,
//           {ktl::WithStatementConverter<ktlresource::TransformContext, Consumer>(convert_resource)})});
//   auto consumer = pc->ParseStatements(ktl::NewStatementsGetter({"set(span.name, \"x\")"}));
//
// Registration: a name must be one of the parser's path context names ("context \"<name>\" must
// be a valid \"ktl.Parser[<context type>]\" path context name"). The name becomes a lower context
// of every other name the parser accepts (a span parser that reads `resource.` paths is a lower
// context of "resource"); inference tries lower contexts when the named one lacks a function or
// enum symbol of the group. Registering a name again replaces its record and appends it to the
// lower-context lists once more.
//
// A collection is built and used on one thread; copies of it share its parsers and maps. Context
// names in messages are listed in registration order.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collection/pkg/ktl/ktl.h"
#include "collection/pkg/ktl/parsercollection/context_inferrer.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/log/logger.h"

namespace kes::ktl {

// What a configuration section offers a collection: its list of KTL texts. A component's own
// configuration type may implement these; converters receive the getter the caller passed.
class StatementsGetter {
 public:
  virtual ~StatementsGetter() = default;
  virtual std::vector<std::string> GetStatements() const = 0;
};
class ConditionsGetter {
 public:
  virtual ~ConditionsGetter() = default;
  virtual std::vector<std::string> GetConditions() const = 0;
};
class ValueExpressionsGetter {
 public:
  virtual ~ValueExpressionsGetter() = default;
  virtual std::vector<std::string> GetValueExpressions() const = 0;
};

// A plain list of texts offering all three getters, each yielding the list unchanged.
class DefaultKTLGetter final : public StatementsGetter, public ConditionsGetter, public ValueExpressionsGetter {
 public:
  explicit DefaultKTLGetter(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  std::vector<std::string> GetStatements() const override { return texts_; }
  std::vector<std::string> GetConditions() const override { return texts_; }
  std::vector<std::string> GetValueExpressions() const override { return texts_; }

 private:
  std::vector<std::string> texts_;
};
DefaultKTLGetter NewStatementsGetter(std::vector<std::string> statements);
DefaultKTLGetter NewConditionsGetter(std::vector<std::string> conditions);

// Options of the inferring parse operations: conditions that steer inference only (never parsed).
struct ParseCollectionContextInferenceOptions {
  std::vector<std::string> conditions;
};
using ParserCollectionContextInferenceOption = std::function<void(ParseCollectionContextInferenceOptions&)>;
ParserCollectionContextInferenceOption WithContextInferenceConditions(std::vector<std::string> conditions);

template <class R>
class ParserCollection;

// One context's parse function for one kind of group: (collection, context name, the caller's
// getter, prefix paths with the context) -> R.
template <class R, class G>
using ParserCollectionContextParserFunc =
    std::function<Result<R>(const ParserCollection<R>&, std::string_view, const G&, bool)>;

// The parse functions of one registered context; an empty slot refuses its kind of group.
template <class R>
struct ParserCollectionContextParser {
  ParserCollectionContextParserFunc<R, StatementsGetter> parse_statements;
  ParserCollectionContextParserFunc<R, ConditionsGetter> parse_conditions;
  ParserCollectionContextParserFunc<R, ValueExpressionsGetter> parse_value_expressions;
};

// Converters from a context's parsed group to R. They receive the collection (for its settings
// and error mode) and the getter as the caller passed it, never the rewritten texts.
template <class K, class R>
using ParsedStatementsConverter =
    std::function<Result<R>(const ParserCollection<R>&, const StatementsGetter&, std::vector<Statement<K>>)>;
template <class K, class R>
using ParsedConditionsConverter =
    std::function<Result<R>(const ParserCollection<R>&, const ConditionsGetter&, std::vector<Condition<K>>)>;

template <class R>
using ParserCollectionOption = std::function<Error(ParserCollection<R>&)>;
template <class K, class R>
using ParserCollectionContextOption = std::function<void(ParserCollectionContextParser<R>&, const Parser<K>&)>;

namespace internal {

// Context name -> the registered contexts whose parsers also accept paths of that context.
using LowerContexts = std::map<std::string, std::vector<std::string>, std::less<>>;

// %+q of a list of texts: ["a" "b"], non-ASCII escaped.
std::string QuotedList(const std::vector<std::string>& texts);

// "unknown context \"<name>\" for <kind>: [<texts>]" and
// "context \"<name>\" has no configured converter for <kind>: [<texts>]".
Error UnknownContextError(std::string_view kind, std::string_view context, const std::vector<std::string>& texts);
Error NoConverterError(std::string_view kind, std::string_view context, const std::vector<std::string>& texts);

// The texts with the context put in front of every path that names no context the parser accepts.
// With logging on, the texts that changed are reported in one info entry.
Result<std::vector<std::string>> PrefixPathsWithContext(const dyn::Parser& parser, bool statements,
                                                        std::string_view context, std::vector<std::string> texts,
                                                        const log::Logger* modified_logging);
// Writes the info entry of the texts that the prefixing changed (nothing when none did).
void LogModifications(const log::Logger& logger, const std::vector<std::string>& original,
                      const std::vector<std::string>& modified);

// The context inferred for a group, or the message that no registered context fits it.
Result<std::string> InferStatementsContext(const ContextInferrer& inferrer, const std::vector<std::string>& names,
                                           const std::vector<std::string>& statements,
                                           const ParseCollectionContextInferenceOptions& options);
Result<std::string> InferConditionsContext(const ContextInferrer& inferrer, const std::vector<std::string>& names,
                                           const std::vector<std::string>& conditions);
Result<std::string> InferValueExpressionsContext(const ContextInferrer& inferrer,
                                                 const std::vector<std::string>& names,
                                                 const std::vector<std::string>& expressions,
                                                 const ParseCollectionContextInferenceOptions& options);

// The three kinds of group: their getter, slot, texts in messages and parser operations.
struct StatementsKind {
  using Getter = StatementsGetter;
  static constexpr std::string_view kName = "statements";
  static constexpr bool kStatements = true;
  static std::vector<std::string> Texts(const Getter& g) { return g.GetStatements(); }
  template <class R>
  static const auto& Slot(const ParserCollectionContextParser<R>& p) {
    return p.parse_statements;
  }
  template <class K>
  static auto Parse(const Parser<K>& p, const std::vector<std::string>& texts) {
    return p.ParseStatements(texts);
  }
};
struct ConditionsKind {
  using Getter = ConditionsGetter;
  static constexpr std::string_view kName = "conditions";
  static constexpr bool kStatements = false;
  static std::vector<std::string> Texts(const Getter& g) { return g.GetConditions(); }
  template <class R>
  static const auto& Slot(const ParserCollectionContextParser<R>& p) {
    return p.parse_conditions;
  }
  template <class K>
  static auto Parse(const Parser<K>& p, const std::vector<std::string>& texts) {
    return p.ParseConditions(texts);
  }
};
struct ValueExpressionsKind {
  using Getter = ValueExpressionsGetter;
  static constexpr std::string_view kName = "value expressions";
  static std::vector<std::string> Texts(const Getter& g) { return g.GetValueExpressions(); }
  template <class R>
  static const auto& Slot(const ParserCollectionContextParser<R>& p) {
    return p.parse_value_expressions;
  }
};

// A context's parse function: read the texts once, prefix their paths when asked, parse them with
// the context's parser and hand the result to the converter. Errors pass through unchanged.
template <class Kind, class K, class R, class Converter>
ParserCollectionContextParserFunc<R, typename Kind::Getter> CreateParserWithConverter(Converter converter,
                                                                                    Parser<K> parser) {
  return [converter = std::move(converter), parser = std::move(parser)](
             const ParserCollection<R>& collection, std::string_view context, const typename Kind::Getter& getter,
             bool prefix_paths_with_context) -> Result<R> {
    std::vector<std::string> texts = Kind::Texts(getter);
    if (prefix_paths_with_context) {
      auto prefixed =
          PrefixPathsWithContext(parser.untyped(), Kind::kStatements, context, std::move(texts),
                                 collection.modified_logging() ? &collection.settings().Logger : nullptr);
      if (!prefixed.ok()) return prefixed.error();
      texts = std::move(*prefixed);
    }
    auto parsed = Kind::Parse(parser, texts);
    if (!parsed.ok()) return parsed.error();
    return converter(collection, getter, std::move(*parsed));
  };
}

struct ParserCollectionAccess;

}  // namespace internal

template <class R>
class ParserCollection {
 public:
  // The context is inferred from the statements (and the options' conditions); the statements are
  // then parsed with that context as written. A failed inference is "unable to infer a valid
  // context ([names]) from statements [texts] and conditions [texts]: <inferrer's error>"; no
  // context named in the group, or one the collection lacks, have their own messages. The
  // condition and value-expression forms return the inferrer's error unchanged.
  Result<R> ParseStatements(const StatementsGetter& statements,
                            const std::vector<ParserCollectionContextInferenceOption>& options = {}) const {
    auto context = internal::InferStatementsContext(*context_inferrer_, ContextNames(), statements.GetStatements(),
                                                    ApplyOptions(options));
    if (!context.ok()) return context.error();
    return ParseStatementsWithContext(*context, statements, false);
  }
  Result<R> ParseStatementsWithContext(std::string_view context, const StatementsGetter& statements,
                                       bool prefix_paths_with_context) const {
    return ParseWithContext<internal::StatementsKind>(context, statements, prefix_paths_with_context);
  }

  Result<R> ParseConditions(const ConditionsGetter& conditions) const {
    auto context = internal::InferConditionsContext(*context_inferrer_, ContextNames(), conditions.GetConditions());
    if (!context.ok()) return context.error();
    return ParseConditionsWithContext(*context, conditions, false);
  }
  Result<R> ParseConditionsWithContext(std::string_view context, const ConditionsGetter& conditions,
                                       bool prefix_paths_with_context) const {
    return ParseWithContext<internal::ConditionsKind>(context, conditions, prefix_paths_with_context);
  }

  Result<R> ParseValueExpressions(const ValueExpressionsGetter& expressions,
                                  const std::vector<ParserCollectionContextInferenceOption>& options = {}) const {
    auto context = internal::InferValueExpressionsContext(*context_inferrer_, ContextNames(),
                                                          expressions.GetValueExpressions(), ApplyOptions(options));
    if (!context.ok()) return context.error();
    return ParseValueExpressionsWithContext(*context, expressions, false);
  }
  Result<R> ParseValueExpressionsWithContext(std::string_view context, const ValueExpressionsGetter& expressions,
                                             bool prefix_paths_with_context) const {
    return ParseWithContext<internal::ValueExpressionsKind>(context, expressions, prefix_paths_with_context);
  }

  // The settings given to NewParserCollection.
  const component::TelemetrySettings& settings() const { return settings_; }
  // The error mode for the sequences the converters build; none unless an option set one.
  const std::optional<ErrorMode>& error_mode() const { return error_mode_; }
  // Whether rewritten paths are reported.
  bool modified_logging() const { return modified_logging_; }
  // The registered contexts whose parsers also accept paths of the context, in registration order.
  std::vector<std::string> GetLowerContexts(std::string_view context) const {
    auto it = candidates_lower_contexts_->find(context);
    return it == candidates_lower_contexts_->end() ? std::vector<std::string>() : it->second;
  }
  // The registered context names in registration order.
  std::vector<std::string> ContextNames() const {
    std::vector<std::string> out;
    out.reserve(context_parsers_.size());
    for (const auto& [name, parser] : context_parsers_) out.push_back(name);
    return out;
  }

 private:
  friend struct internal::ParserCollectionAccess;

  explicit ParserCollection(component::TelemetrySettings settings)
      : context_inferrer_candidates_(std::make_shared<ContextInferrerCandidates>()),
        candidates_lower_contexts_(std::make_shared<internal::LowerContexts>()), settings_(std::move(settings)) {
    context_inferrer_ = NewPriorityContextInferrer(settings_, context_inferrer_candidates_);
  }

  template <class Entries>
  static auto FindEntry(Entries& entries, std::string_view context) {
    return std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == context; });
  }
  const ParserCollectionContextParser<R>* Find(std::string_view context) const {
    auto it = FindEntry(context_parsers_, context);
    return it == context_parsers_.end() ? nullptr : &it->second;
  }

  template <class Kind>
  Result<R> ParseWithContext(std::string_view context, const typename Kind::Getter& getter,
                             bool prefix_paths_with_context) const {
    const ParserCollectionContextParser<R>* parser = Find(context);
    if (parser == nullptr) return internal::UnknownContextError(Kind::kName, context, Kind::Texts(getter));
    const auto& parse = Kind::Slot(*parser);
    if (!parse) return internal::NoConverterError(Kind::kName, context, Kind::Texts(getter));
    return parse(*this, context, getter, prefix_paths_with_context);
  }

  static ParseCollectionContextInferenceOptions ApplyOptions(
      const std::vector<ParserCollectionContextInferenceOption>& options) {
    ParseCollectionContextInferenceOptions out;
    for (const auto& o : options) o(out);
    return out;
  }

  template <class K>
  Error Register(const std::string& name, const Parser<K>& parser,
                 const std::vector<ParserCollectionContextOption<K, R>>& options) {
    const dyn::Parser& core = parser.untyped();
    if (!core.HasPathContextName(name)) {
      return NewError("context \"" + name + "\" must be a valid \"" + core.TypeName() + "\" path context name");
    }
    ParserCollectionContextParser<R> record;
    for (const auto& o : options) o(record, parser);
    auto it = FindEntry(context_parsers_, name);
    if (it != context_parsers_.end()) {
      it->second = std::move(record);
    } else {
      context_parsers_.emplace_back(name, std::move(record));
    }
    for (const auto& other : core.path_context_names()) {
      if (other != name) (*candidates_lower_contexts_)[other].push_back(name);
    }
    (*context_inferrer_candidates_)[name] = PriorityContextInferrerCandidate{
        .has_enum_symbol = [parser](const std::string& symbol) { return parser.untyped().enum_parser()(&symbol).ok(); },
        .has_function_name =
            [parser](std::string_view function) { return parser.untyped().settings().functions.contains(function); },
        .get_lower_contexts =
            [lower = std::shared_ptr<const internal::LowerContexts>(candidates_lower_contexts_)](std::string_view c) {
              auto it = lower->find(c);
              return it == lower->end() ? std::vector<std::string>() : it->second;
            },
    };
    return Error();
  }

  // Registered contexts in registration order (a name registered again keeps its place).
  std::vector<std::pair<std::string, ParserCollectionContextParser<R>>> context_parsers_;
  std::shared_ptr<const ContextInferrer> context_inferrer_;
  std::shared_ptr<ContextInferrerCandidates> context_inferrer_candidates_;
  std::shared_ptr<internal::LowerContexts> candidates_lower_contexts_;
  bool modified_logging_ = false;
  component::TelemetrySettings settings_;
  std::optional<ErrorMode> error_mode_;
};

namespace internal {
struct ParserCollectionAccess {
  template <class R>
  static ParserCollection<R> Make(component::TelemetrySettings settings) {
    return ParserCollection<R>(std::move(settings));
  }
  template <class R, class K>
  static Error Register(ParserCollection<R>& c, const std::string& name, const Parser<K>& parser,
                        const std::vector<ParserCollectionContextOption<K, R>>& options) {
    return c.Register(name, parser, options);
  }
  template <class R>
  static void SetErrorMode(ParserCollection<R>& c, ErrorMode mode) {
    c.error_mode_ = std::move(mode);
  }
  template <class R>
  static void SetModifiedLogging(ParserCollection<R>& c, bool on) {
    c.modified_logging_ = on;
  }
};
}  // namespace internal

// Builds a collection: the options are applied in order, the first failure is returned as it is.
template <class R>
Result<ParserCollection<R>> NewParserCollection(component::TelemetrySettings settings,
                                                const std::vector<ParserCollectionOption<R>>& options = {}) {
  ParserCollection<R> c = internal::ParserCollectionAccess::Make<R>(std::move(settings));
  for (const auto& o : options) {
    if (Error err = o(c)) return err;
  }
  return c;
}

// Registers the context `name` with its parser and context options (converters).
template <class R, class K>
ParserCollectionOption<R> WithParserCollectionContext(std::string name, Parser<K> parser,
                                                      std::vector<ParserCollectionContextOption<K, R>> options = {}) {
  return [name = std::move(name), parser = std::move(parser), options = std::move(options)](ParserCollection<R>& c) {
    return internal::ParserCollectionAccess::Register(c, name, parser, options);
  };
}

// The error mode that the converters give the sequences they build.
template <class R>
ParserCollectionOption<R> WithParserCollectionErrorMode(ErrorMode mode) {
  return [mode](ParserCollection<R>& c) {
    internal::ParserCollectionAccess::SetErrorMode(c, mode);
    return Error();
  };
}

// Whether a group whose paths were prefixed with its context reports the rewritten texts (info
// entry "one or more paths were modified to include their context prefix, please rewrite them
// accordingly" with one field "values": {"[<index>]": {"original": ..., "modified": ...}}).
template <class R>
ParserCollectionOption<R> EnableParserCollectionModifiedPathsLogging(bool on) {
  return [on](ParserCollection<R>& c) {
    internal::ParserCollectionAccess::SetModifiedLogging(c, on);
    return Error();
  };
}

// Fills the statement slot of the context being registered.
template <class K, class R>
ParserCollectionContextOption<K, R> WithStatementConverter(ParsedStatementsConverter<K, R> converter) {
  return [converter = std::move(converter)](ParserCollectionContextParser<R>& record, const Parser<K>& parser) {
    record.parse_statements = internal::CreateParserWithConverter<internal::StatementsKind, K, R>(converter, parser);
  };
}

// Fills the condition slot of the context being registered.
template <class K, class R>
ParserCollectionContextOption<K, R> WithConditionConverter(ParsedConditionsConverter<K, R> converter) {
  return [converter = std::move(converter)](ParserCollectionContextParser<R>& record, const Parser<K>& parser) {
    record.parse_conditions = internal::CreateParserWithConverter<internal::ConditionsKind, K, R>(converter, parser);
  };
}

}  // namespace kes::ktl
