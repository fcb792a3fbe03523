/*
 * Turns KTL text into executable statements, conditions and value expressions, and runs them
 * singly or in sequences. Parsing goes in stages that stop at the first failure: the grammar
 * builds a tree, the tree is checked for custom errors, and a ParseContext made for that one call
 * turns it into evaluators. Statements share the parser's settings by pointer, so they can still
 * log after the parser is gone. Adding a context name to paths uses the same grammar, but only to
 * find the byte offsets at which the original text is edited. Sequences hand each failure to their
 * error mode, which decides whether the loop goes on.
 */
#include "collection/pkg/ktl/parser.h"

#include <fmt/format.h>

#include <algorithm>

#include "collection/pkg/ktl/debug_encoding.h"
#include "collection/pkg/ktl/grammar.h"
#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"
#include "collection/pkg/ktl/parse_context.h"
#include "core/base/text.h"

namespace kes::ktl::dyn {

ParserOption WithEnumParser(EnumParser p) {
  return [p = std::move(p)](Parser& parser) { parser.enum_parser_ = p; };
}

// Duplicates are dropped at their second appearance: {"span", "resource", "span"} leaves span,
// resource.
ParserOption WithPathContextNames(std::vector<std::string> names) {
  return [names = std::move(names)](Parser& parser) {
    parser.path_context_names_.clear();
    for (const auto& n : names) {
      if (!parser.HasPathContextName(n)) parser.path_context_names_.push_back(n);
    }
  };
}

Result<Parser> Parser::New(ParserSettings settings, const std::vector<ParserOption>& options) {
  if (settings.settings.Logger.Core() == nullptr) return NewError("logger cannot be nil");
  Parser p;
  // Copied before settings is moved from on the next line; the default enum parser below then owns
  // its own copy.
  const std::string type_name = settings.context_type_name;
  p.settings_ = std::make_shared<const ParserSettings>(std::move(settings));
  p.enum_parser_ = [type_name](const std::string*) -> Result<int64_t> {
    return NewError("enums aren't supported for the current context: " + type_name);
  };
  // Options run last, so that WithEnumParser replaces the failing default instead of being
  // overwritten by it.
  for (const auto& o : options) o(p);
  return p;
}

// Exact, case-sensitive match. A parser without context names accepts none, so Prepend then fails
// for whatever context it is given.
bool Parser::HasPathContextName(std::string_view name) const {
  return std::find(path_context_names_.begin(), path_context_names_.end(), name) != path_context_names_.end();
}

std::string Parser::TypeName() const { return "ktl.Parser[" + settings_->context_type_name + "]"; }

// An empty path leaves out the dot as well, giving the bare quoted names that Prepend lists in its
// error.
std::string Parser::BuildPathContextNamesText(std::string_view path) const {
  std::string out;
  for (size_t i = 0; i < path_context_names_.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + path_context_names_[i];
    if (!path.empty()) out += "." + std::string(path);
    out += "\"";
  }
  return out;
}

namespace {

template <class T>
Result<T> Wrapped(Result<T> r, std::string_view prefix) {
  if (r.ok()) return r;
  return WithCause(std::string(prefix) + r.error().Message(), r.error());
}

template <class T, class F>
Result<std::vector<T>> ParseAll(const std::vector<std::string>& texts, std::string_view what, F parse) {
  // Each text is tried even after a failure, so the caller sees all bad texts at once. One failure
  // is enough to discard the values already parsed: with three texts of which the last two are
  // bad, the result is an error joined from two messages.
  std::vector<T> out;
  std::vector<Error> errs;
  for (const auto& t : texts) {
    auto r = parse(t);
    if (!r.ok()) {
      errs.push_back(WithCause("unable to parse KTL " + std::string(what) + " " + text::Quote(t) + ": " +
                                   r.error().Message(),
                               r.error()));
      continue;
    }
    out.push_back(std::move(*r));
  }
  if (!errs.empty()) return JoinAlways(errs, "\n");
  return out;
}

}  // namespace

// The editor is built before the where clause, so its error is the one reported when both are bad.
// Execute and Run dereference the condition without a null check, so NewBoolExpr has to deliver
// one whenever it succeeds. The text is copied, as the view may not outlive the call.
Result<Statement> Parser::ParseStatement(std::string_view text) const {
  auto tree = Wrapped(grammar::ParseStatementText(text), "statement has invalid syntax: ");
  if (!tree.ok()) return tree.error();
  if (Error err = grammar::CheckForCustomError(**tree)) return err;
  ParseContext pc(*this);
  auto fn = pc.NewFunctionCall(*(*tree)->editor);
  if (!fn.ok()) return fn.error();
  auto cond = pc.NewBoolExpr((*tree)->where_clause.get());
  if (!cond.ok()) return cond.error();
  return Statement(std::move(*fn), std::move(*cond), std::string(text), settings_);
}

Result<std::vector<Statement>> Parser::ParseStatements(const std::vector<std::string>& texts) const {
  return ParseAll<Statement>(texts, "statement", [&](const std::string& t) { return ParseStatement(t); });
}

// Unlike a statement, a condition keeps no settings: ConditionSequence logs through its own.
Result<Condition> Parser::ParseCondition(std::string_view text) const {
  auto tree = Wrapped(grammar::ParseConditionText(text), "condition has invalid syntax: ");
  if (!tree.ok()) return tree.error();
  if (Error err = grammar::CheckForCustomError(**tree)) return err;
  ParseContext pc(*this);
  auto cond = pc.NewBoolExpr(tree->get());
  if (!cond.ok()) return cond.error();
  return Condition(std::move(*cond), std::string(text));
}

Result<std::vector<Condition>> Parser::ParseConditions(const std::vector<std::string>& texts) const {
  return ParseAll<Condition>(texts, "condition", [&](const std::string& t) { return ParseCondition(t); });
}

Result<ValueExpression> Parser::ParseValueExpression(std::string_view text) const {
  auto tree = Wrapped(grammar::ParseValueText(text), "expression has invalid syntax: ");
  if (!tree.ok()) return tree.error();
  if (Error err = grammar::CheckForCustomError(**tree)) return err;
  ParseContext pc(*this);
  auto g = pc.NewGetter(**tree);
  if (!g.ok()) return g.error();
  return ValueExpression(std::move(*g), std::string(text));
}

Result<std::vector<ValueExpression>> Parser::ParseValueExpressions(const std::vector<std::string>& texts) const {
  return ParseAll<ValueExpression>(texts, "value expression", [&](const std::string& t) { return ParseValueExpression(t); });
}

Result<std::string> Parser::PrependContextToStatementPaths(std::string_view context, std::string_view text) const {
  return Prepend(context, text, true);
}
Result<std::string> Parser::PrependContextToConditionPaths(std::string_view context, std::string_view text) const {
  return Prepend(context, text, false);
}

// Parses the text just to locate its paths and then edits the text itself, so spacing and literals
// stay as written. With context span, "name" at offset 4 of "set(name, 1)" gives "set(span.name,
// 1)".
Result<std::string> Parser::Prepend(std::string_view context, std::string_view text, bool statement) const {
  if (!HasPathContextName(context)) {
    return NewError("unknown context \"" + std::string(context) + "\" for parser " + TypeName() +
                    ", valid options are: " + BuildPathContextNamesText(""));
  }
  std::vector<grammar::PathNode> paths;
  if (statement) {
    auto tree = Wrapped(grammar::ParseStatementText(text), "statement has invalid syntax: ");
    if (!tree.ok()) return tree.error();
    if (Error err = grammar::CheckForCustomError(**tree)) return err;
    paths = grammar::GetParsedStatementPaths(**tree);
  } else {
    auto tree = Wrapped(grammar::ParseConditionText(text), "condition has invalid syntax: ");
    if (!tree.ok()) return tree.error();
    if (Error err = grammar::CheckForCustomError(**tree)) return err;
    paths = grammar::GetConditionPaths(**tree);
  }
  // A text without paths comes back unchanged, but only after the context name and the syntax have
  // been checked.
  if (paths.empty()) return std::string(text);
  std::vector<int> offsets;
  for (const auto& p : paths) {
    // A path is skipped only when its leading context is an accepted name. With an unaccepted one
    // it is prefixed like a bare path, so under span "foo.bar" becomes "span.foo.bar".
    if (!p.context.empty() && HasPathContextName(p.context)) continue;
    // A first name that is an operator word was read as a name only because it was glued to the
    // word before it ("[05true]"); after "<context>." it would read as the operator.
    const std::string_view first = grammar::LeadingName(p);
    // One such path fails the whole text; no partly prefixed text is returned.
    if (first == "nil" || first == "not" || first == "or" || first == "and" || first == "true" || first == "false") {
      return NewError("cannot add context \"" + std::string(context) + "\" to path \"" + grammar::BuildOriginalText(p) +
                      "\": its first name is an operator word");
    }
    offsets.push_back(p.pos.offset);
  }
  return InsertContextIntoPathsOffsets(context, text, std::move(offsets));
}

Result<std::string> InsertContextIntoPathsOffsets(std::string_view context, std::string_view text,
                                                  std::vector<int> offsets) {
  if (offsets.empty()) return std::string(text);
  const std::string prefix = std::string(context) + ".";
  // The copy below takes off - last bytes as an unsigned number; out of order, that would wrap
  // around and copy the rest of the text.
  std::sort(offsets.begin(), offsets.end());
  std::string out;
  // Exact unless separating spaces are added: 6 + 2 * 5 = 16 bytes in the example above.
  out.reserve(text.size() + offsets.size() * prefix.size());
  size_t last = 0;
  for (int off : offsets) {
    // The negative test comes first because the cast would turn -1 into a huge number. An offset
    // equal to the size is allowed and puts the prefix at the end.
    if (off < 0 || static_cast<size_t>(off) > text.size()) {
      return NewError(fmt::format("failed to insert context \"{}\" into statement \"{}\": offset {} is out of range",
                                  context, text, off));
    }
    out.append(text.substr(last, static_cast<size_t>(off) - last));
    // A path glued to the word before it ("[05x]", "[0x1x]") is kept apart from it, so that the
    // prefix does not join that word.
    if (off > 0) {
      // Looks at the source text, not at out. In "[05x]" with offset 3 the byte before is '5', so
      // the result is "[05 span.x]".
      const char c = text[static_cast<size_t>(off) - 1];
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') out.push_back(' ');
    }
    out += prefix;
    last = static_cast<size_t>(off);
  }
  out.append(text.substr(last));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Statements, conditions, values and sequences

namespace {

// Sequences receive their telemetry settings directly, without the logger check of Parser::New, so
// the core is tested before the level is asked.
bool DebugEnabled(const component::TelemetrySettings& s) {
  return s.Logger.Core() != nullptr && s.Logger.Enabled(log::Level::kDebug);
}

// The marshaler may be empty, and calling an empty std::function throws.
log::Field ContextField(const ContextMarshaler& m, TCtx tctx) {
  return log::Inline(NewTransformContextMarshaller(m ? m(tctx) : nullptr));
}

}  // namespace

// A failed condition leaves condition_matched false and the editor unrun; a failed editor reports
// condition_matched true together with the error.
ExecuteResult Statement::Execute(const Context& ctx, TCtx tctx) const {
  ExecuteResult out;
  BoolResult cond = condition_->Eval(ctx, tctx);
  if (cond.err) {
    out.err = std::move(cond.err);
  } else if (cond.value) {
    out.condition_matched = true;
    auto v = function_.Eval(ctx, tctx);
    if (v.ok()) {
      out.result = std::move(*v);
    } else {
      out.err = v.error();
    }
  }
  // Comes after the editor, so the entry shows the context as the editor left it, and it is
  // written on failure and on no match too. cond.err may have been moved from by now, but
  // cond.value is still good to read.
  if (DebugEnabled(settings_->settings)) LogExecution(tctx, cond.value);
  return out;
}

Error Statement::Run(const Context& ctx, TCtx tctx) const {
  Error err;
  // Evaluate reports failure through err beside its bool, so a true value counts only while err is
  // empty. The final return covers a failed condition, a condition that did not hold and success
  // alike.
  if (condition_->Evaluate(ctx, tctx, err) && !err) {
    auto v = function_.Eval(ctx, tctx);
    if (!v.ok()) return v.error();
  }
  return err;
}

[[gnu::noinline]] void Statement::LogExecution(TCtx tctx, bool condition_matched) const {
  settings_->settings.Logger.Debug("TransformContext after statement execution", log::String("statement", text_),
                                   log::Bool("condition matched", condition_matched),
                                   ContextField(settings_->marshaler, tctx));
}

namespace {
// A plain map as a data-model map of its own.
Result<Value> OwnedPMapOf(const Value& v) {
  auto m = pcommon::NewMap();
  // A null map becomes an empty data-model map, not an error.
  if (v.AsMap() != nullptr) {
    if (Error err = ktlcommon::FromRawMap(*v.AsMap(), m.view())) return err;
  }
  return Value::OwnedPMap(std::move(m));
}
}  // namespace

Result<Value> ValueExpression::Eval(const Context& ctx, TCtx tctx) const {
  // One result, returned in place (the usual value is handed on as the getter made it).
  Result<Value> v = getter_->Get(ctx, tctx);
  // A failed conversion replaces the value, so the caller sees the error and not the plain map.
  if (v.ok() && v->kind() == ktlcommon::Kind::kMap) v = OwnedPMapOf(*v);
  return v;
}

namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

Error ErrorMode::UnmarshalText(std::string_view text) {
  std::string m = Lower(text);
  // Checked before the assignment, so an unknown word leaves the previous mode in place. Storing
  // the lowered form matters, since HandleFailure compares with lower-case words: "Propagate" is
  // kept as "propagate".
  if (m != "ignore" && m != "silent" && m != "propagate") return NewError("unknown error mode " + m);
  mode_ = std::move(m);
  return Error();
}

Error LogicOperation::UnmarshalText(std::string_view text) {
  std::string o = Lower(text);
  if (o != "and" && o != "or") return NewError("unknown LogicOperation " + o);
  // Stored in lower case because ConditionSequence compares with "and" when it is constructed;
  // "AND" would otherwise count as or.
  op_ = std::move(o);
  return Error();
}

bool StatementSequence::DebugEnabled() const {
  // Each statement carries the settings of the parser that built it, whose logger may differ from
  // the sequence's.
  return dyn::DebugEnabled(settings_) || std::any_of(statements_.begin(), statements_.end(), [](const Statement& s) {
           return dyn::DebugEnabled(s.settings().settings);
         });
}

// With debug false the loggers are not asked for their level and no debug entries are written; the
// statements run and the error handling are the same.
Error StatementSequence::Execute(const Context& ctx, TCtx tctx, bool debug) const {
  if (debug) return ExecuteWithDebug(ctx, tctx);
  for (const auto& s : statements_) {
    if (Error err = s.Run(ctx, tctx)) {
      if (Error out = HandleFailure(s, err)) return out;
    }
  }
  return Error();
}

[[gnu::noinline]] Error StatementSequence::ExecuteWithDebug(const Context& ctx, TCtx tctx) const {
  if (dyn::DebugEnabled(settings_)) {
    std::shared_ptr<const log::ObjectMarshaler> m = marshaler_ ? marshaler_(tctx) : nullptr;
    // A missing marshaler or a null result skips this entry, while ContextField passes the null on
    // to its wrapper.
    if (m) settings_.Logger.Debug("initial TransformContext before executing StatementSequence", log::Object("TransformContext", m));
  }
  for (const auto& s : statements_) {
    ExecuteResult r = s.Execute(ctx, tctx);
    if (!r.err) continue;
    if (Error out = HandleFailure(s, r.err)) return out;
  }
  return Error();
}

// The failure of one statement under the sequence's error mode: the failure to return, or none
// to go on.
[[gnu::noinline]] Error StatementSequence::HandleFailure(const Statement& s, const Error& err) const {
  if (mode_.String() == "propagate") {
    return WithCause("failed to execute statement: " + s.String() + ", " + err.Message(), err);
  }
  if (mode_.String() == "ignore") {
    settings_.Logger.Warn("failed to execute statement", log::Err(err), log::String("statement", s.String()));
  }
  // Reached in silent mode without an entry and in ignore mode after the warning; the empty error
  // tells the loops to go on.
  return Error();
}

// The failure of one condition under the sequence's error mode: the failure to return, or none
// to go on. Kept out of line so that the evaluation loop stays small.
[[gnu::noinline]] Error ConditionSequence::HandleFailure(const Condition& c, const Error& err) const {
  if (mode_.String() == "propagate") return WithCause("failed to eval condition: " + c.String() + ", " + err.Message(), err);
  if (mode_.String() == "ignore") {
    settings_.Logger.Warn("failed to eval condition", log::Err(err), log::String("condition", c.String()));
  }
  // A condition whose failure is swallowed here counts neither for nor against the result; the
  // loops skip it.
  return Error();
}

// Makes the same decisions as Eval plus one entry for each condition evaluated, so a change to
// either loop belongs in both. Conditions after the deciding one are neither evaluated nor logged.
[[gnu::noinline]] Result<bool> ConditionSequence::EvalWithDebug(const Context& ctx, TCtx tctx) const {
  bool matched = false;
  for (const auto& c : conditions_) {
    Error err;
    const bool v = c.expr()->Evaluate(ctx, tctx, err);
    settings_.Logger.Debug("condition evaluation result", log::String("condition", c.String()), log::Bool("match", v),
                           ContextField(marshaler_, tctx));
    if (err) {
      if (Error out = HandleFailure(c, err)) return out;
      continue;
    }
    if (v) {
      if (!is_and_) return true;
      matched = true;
    } else if (is_and_) {
      return false;
    }
  }
  return is_and_ ? matched : false;
}

Result<bool> ConditionSequence::Eval(const Context& ctx, TCtx tctx) const {
  if (DebugEnabled(settings_)) return EvalWithDebug(ctx, tctx);
  // Records that some condition held, which only "and" needs at the end.
  bool matched = false;
  for (const auto& c : conditions_) {
    Error err;
    const bool v = c.expr()->Evaluate(ctx, tctx, err);
    if (err) {
      if (Error out = HandleFailure(c, err)) return out;
      continue;
    }
    if (v) {
      if (!is_and_) return true;
      matched = true;
    } else if (is_and_) {
      return false;
    }
  }
  // Under "or" the end is reached only when nothing held. Under "and" it means that no condition
  // was false, but one must also have held: true, failure, true gives true in ignore mode, while
  // an empty sequence or one where all conditions failed gives false.
  return is_and_ ? matched : false;
}

}  // namespace kes::ktl::dyn
