// The parser of one transform context and what it builds: statements, conditions, value
// expressions and their sequences. This is the untyped core; ktl.h wraps it per context.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/ktl/boolexpr.h"
#include "collection/pkg/ktl/functions.h"
#include "collection/pkg/ktl/getters.h"
#include "collection/pkg/ktl/paths.h"
#include "core/component/telemetry.h"
#include "core/log/field.h"

namespace kes::ktl::dyn {

using PathExpressionParser = std::function<Result<GetSetterPtr>(Path&)>;
// Maps an enumeration symbol (null when the value holds none) to its value.
using EnumParser = std::function<Result<int64_t>(const std::string* symbol)>;

// Writes the transform context of one evaluation into a log entry (the context's own rendering).
using ContextMarshaler = std::function<std::shared_ptr<const log::ObjectMarshaler>(TCtx)>;

struct ParserSettings {
  FactoryMap functions;
  PathExpressionParser path_parser;
  component::TelemetrySettings settings;
  // The context's type name for messages ("ktlspan.TransformContext").
  std::string context_type_name;
  // How a transform context writes itself into debug entries; may be empty.
  ContextMarshaler marshaler;
};

class Parser;
using ParserOption = std::function<void(Parser&)>;
ParserOption WithEnumParser(EnumParser p);
// Replaces the accepted context names (kept in the given order for messages).
ParserOption WithPathContextNames(std::vector<std::string> names);

// The result of one statement: the editor's value, whether the where clause held, the failure.
struct ExecuteResult {
  Value result;
  bool condition_matched = false;
  Error err;
};

class Statement {
 public:
  Statement(Expr function, BoolExprPtr condition, std::string text, std::shared_ptr<const ParserSettings> settings)
      : function_(std::move(function)), condition_(std::move(condition)), text_(std::move(text)),
        settings_(std::move(settings)) {}
  ExecuteResult Execute(const Context& ctx, TCtx tctx) const;
  const std::string& String() const { return text_; }
  const ParserSettings& settings() const { return *settings_; }

 private:
  friend class StatementSequence;
  // Execute as a sequence runs it when no debug entry is written: the editor's value is dropped.
  Error Run(const Context& ctx, TCtx tctx) const;
  void LogExecution(TCtx tctx, bool condition_matched) const;

  Expr function_;
  BoolExprPtr condition_;
  std::string text_;
  std::shared_ptr<const ParserSettings> settings_;
};

class Condition {
 public:
  Condition(BoolExprPtr condition, std::string text) : condition_(std::move(condition)), text_(std::move(text)) {}
  BoolResult Eval(const Context& ctx, TCtx tctx) const { return condition_->Eval(ctx, tctx); }
  const std::string& String() const { return text_; }
  const BoolExprPtr& expr() const { return condition_; }

 private:
  BoolExprPtr condition_;
  std::string text_;
};

class ValueExpression {
 public:
  ValueExpression(GetterPtr getter, std::string text) : getter_(std::move(getter)), text_(std::move(text)) {}
  // The getter's value; a plain map becomes a new data-model Map.
  Result<Value> Eval(const Context& ctx, TCtx tctx) const;
  const std::string& String() const { return text_; }

 private:
  GetterPtr getter_;
  std::string text_;
};

// "ignore" (warn and go on), "silent" (go on), "propagate" (stop and fail).
class ErrorMode {
 public:
  ErrorMode() = default;
  static ErrorMode Ignore() { return ErrorMode("ignore"); }
  static ErrorMode Silent() { return ErrorMode("silent"); }
  static ErrorMode Propagate() { return ErrorMode("propagate"); }
  // Accepts the three words in any letter case ("unknown error mode %v").
  Error UnmarshalText(std::string_view text);
  const std::string& String() const { return mode_; }
  friend bool operator==(const ErrorMode&, const ErrorMode&) = default;

 private:
  explicit ErrorMode(std::string m) : mode_(std::move(m)) {}
  std::string mode_ = "propagate";
};

// "and" or "or".
class LogicOperation {
 public:
  LogicOperation() = default;
  static LogicOperation And() { return LogicOperation("and"); }
  static LogicOperation Or() { return LogicOperation("or"); }
  Error UnmarshalText(std::string_view text);  // "unknown LogicOperation %v"
  const std::string& String() const { return op_; }
  friend bool operator==(const LogicOperation&, const LogicOperation&) = default;

 private:
  explicit LogicOperation(std::string o) : op_(std::move(o)) {}
  std::string op_ = "or";
};

class StatementSequence {
 public:
  StatementSequence(std::vector<Statement> statements, component::TelemetrySettings settings, ErrorMode mode,
                    ContextMarshaler marshaler)
      : statements_(std::move(statements)), settings_(std::move(settings)), mode_(std::move(mode)),
        marshaler_(std::move(marshaler)) {}
  Error Execute(const Context& ctx, TCtx tctx) const { return Execute(ctx, tctx, DebugEnabled()); }
  // Whether an execution may write debug entries (the sequence's logger or a statement's is at
  // debug level). A caller that runs the sequence on every item of a batch reads it once per
  // batch and passes it to the overload below; when it is true, each logger is asked as usual.
  bool DebugEnabled() const;
  Error Execute(const Context& ctx, TCtx tctx, bool debug) const;
  const ErrorMode& error_mode() const { return mode_; }

 private:
  [[gnu::noinline]] Error HandleFailure(const Statement& s, const Error& err) const;
  Error ExecuteWithDebug(const Context& ctx, TCtx tctx) const;

  std::vector<Statement> statements_;
  component::TelemetrySettings settings_;
  ErrorMode mode_;
  ContextMarshaler marshaler_;
};

class ConditionSequence {
 public:
  ConditionSequence(std::vector<Condition> conditions, component::TelemetrySettings settings, ErrorMode mode,
                    LogicOperation op, ContextMarshaler marshaler)
      : conditions_(std::move(conditions)), settings_(std::move(settings)), mode_(std::move(mode)),
        op_(std::move(op)), is_and_(op_.String() == "and"), marshaler_(std::move(marshaler)) {}
  Result<bool> Eval(const Context& ctx, TCtx tctx) const;
  const ErrorMode& error_mode() const { return mode_; }
  const LogicOperation& logic_operation() const { return op_; }

 private:
  Error HandleFailure(const Condition& c, const Error& err) const;
  Result<bool> EvalWithDebug(const Context& ctx, TCtx tctx) const;

  std::vector<Condition> conditions_;
  component::TelemetrySettings settings_;
  ErrorMode mode_;
  LogicOperation op_;
  bool is_and_;
  ContextMarshaler marshaler_;
};

class Parser {
 public:
  // Fails with "logger cannot be nil" when the settings carry no logger.
  static Result<Parser> New(ParserSettings settings, const std::vector<ParserOption>& options = {});

  Result<Statement> ParseStatement(std::string_view text) const;
  Result<std::vector<Statement>> ParseStatements(const std::vector<std::string>& texts) const;
  Result<Condition> ParseCondition(std::string_view text) const;
  Result<std::vector<Condition>> ParseConditions(const std::vector<std::string>& texts) const;
  Result<ValueExpression> ParseValueExpression(std::string_view text) const;
  Result<std::vector<ValueExpression>> ParseValueExpressions(const std::vector<std::string>& texts) const;

  // The text with the context name put in front of every path that names no accepted context.
  Result<std::string> PrependContextToStatementPaths(std::string_view context, std::string_view text) const;
  Result<std::string> PrependContextToConditionPaths(std::string_view context, std::string_view text) const;
  // "\"span.<path>\", \"resource.<path>\"" over the accepted names, in their order.
  std::string BuildPathContextNamesText(std::string_view path) const;

  const ParserSettings& settings() const { return *settings_; }
  const std::shared_ptr<const ParserSettings>& shared_settings() const { return settings_; }
  const EnumParser& enum_parser() const { return enum_parser_; }
  const std::vector<std::string>& path_context_names() const { return path_context_names_; }
  bool HasPathContextName(std::string_view name) const;
  // "ktl.Parser[<context type>]".
  std::string TypeName() const;

 private:
  friend ParserOption WithEnumParser(EnumParser p);
  friend ParserOption WithPathContextNames(std::vector<std::string> names);
  Result<std::string> Prepend(std::string_view context, std::string_view text, bool statement) const;

  std::shared_ptr<const ParserSettings> settings_;
  EnumParser enum_parser_;
  std::vector<std::string> path_context_names_;
};

// Inserts "<context>." at each byte offset ("failed to insert context ... offset %d is out of range").
Result<std::string> InsertContextIntoPathsOffsets(std::string_view context, std::string_view text,
                                                  std::vector<int> offsets);

}  // namespace kes::ktl::dyn
