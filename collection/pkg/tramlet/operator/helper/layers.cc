/*
 * Builds the shared layers of pipeline operators from their configurations and moves entries
 * between them. Each Build first builds the layer below, assigns it to the base part of the new
 * operator and then adds its own settings. Writers are wired afterwards by SetOutputs, which turns
 * configured IDs into operator pointers. An entry belongs to whichever operator receives it: it is
 * passed on or put back into the pool, also on failure, so a caller must not touch it after the
 * call.
 */
#include "collection/pkg/tramlet/operator/helper/layers.h"

#include "collection/pkg/tramlet/tramleterrors/agent_error.h"
#include "core/log/field.h"

namespace kes::tramlet::helper {

namespace {

// Signed and unsigned integers are kept apart, because a kUint64 such as 18446744073709551615 does
// not fit a signed 64-bit number. Lists and maps are converted recursively.
log::Value ToLogValue(const entry::Value& v) {
  using entry::Kind;
  switch (v.kind()) {
    case Kind::kNil:
      return log::Value();
    case Kind::kString:
      return log::Value(v.AsString());
    case Kind::kBool:
      return log::Value(v.AsBool());
    case Kind::kInt64:
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
      return log::Value(v.SignedValue());
    case Kind::kByte:
    case Kind::kUint:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return log::Value(v.UnsignedValue());
    case Kind::kFloat32:
    case Kind::kFloat64:
      return log::Value(v.FloatValue());
    case Kind::kList: {
      log::Value::List l;
      for (const auto& e : v.AsList()) l.push_back(ToLogValue(e));
      return log::Value(std::move(l));
    }
    case Kind::kMap: {
      log::Value::Map m;
      for (const auto& [k, e] : v.AsMap()) m.emplace_back(k, ToLogValue(e));
      return log::Value(std::move(m));
    }
    // Kinds without a case of their own, such as byte strings, string lists and times, are logged
    // as formatted text.
    default:
      return log::Value(entry::FormatValue(v));
  }
}

}  // namespace

Error BasicOperator::SetOutputs(const std::vector<std::shared_ptr<Operator>>&) {
  return NewError("operator can not output");
}

// Refuses the entry but still releases it, since the caller gave it up with the call. Operators
// that handle entries override this.
Error BasicOperator::Process(const Context&, entry::Entry* e) {
  entry::Put(e);
  return NewError("operator does not process entries");
}

Error BasicOperator::ProcessBatch(const Context&, std::vector<entry::Entry*> entries) {
  for (entry::Entry* e : entries) entry::Put(e);
  return NewError("operator does not process entries");
}

// Checks the type before the logger, so a configuration lacking both is reported for its type.
Result<BasicOperator> BasicConfig::Build(const component::TelemetrySettings& set) const {
  if (OperatorType.empty()) {
    return tramleterrors::NewError("missing required `type` field.",
                                   "ensure that all operators have a uniquely defined `type` field.",
                                   {"operator_id", ID()});
  }
  if (set.Logger.Core() == nullptr) {
    return tramleterrors::NewError("operator build context is missing a logger.",
                                   "this is an unexpected internal error",
                                   {"operator_id", ID(), "operator_type", OperatorType});
  }
  BasicOperator op;
  op.OperatorID = ID();
  op.OperatorType = OperatorType;
  op.settings = set;
  // Replaces the copied logger with one that carries the operator's ID and type, so messages from
  // the layers above need not add them.
  op.settings.Logger = set.Logger.With(log::String("operator_id", ID()), log::String("operator_type", OperatorType));
  return op;
}

Result<WriterOperator> WriterConfig::Build(const component::TelemetrySettings& set) const {
  auto basic = BasicConfig::Build(set);
  if (!basic.ok()) return basic.error();
  WriterOperator w;
  static_cast<BasicOperator&>(w) = std::move(basic).value();
  // Only the IDs are known at this point. Until SetOutputs resolves them there are no output
  // operators, and Write releases what it is given.
  w.OutputIDs = OutputIDs;
  return w;
}

// Resolves the IDs in their configured order, taking the first operator that matches each. The
// stored pointers do not own anything, so the operators must outlive this one.
Error WriterOperator::SetOutputs(const std::vector<std::shared_ptr<Operator>>& operators) {
  std::vector<Operator*> outs;
  outs.reserve(OutputIDs.size());
  for (const auto& id : OutputIDs) {
    Operator* found = nullptr;
    for (const auto& op : operators) {
      if (op->ID() == id) {
        found = op.get();
        break;
      }
    }
    if (found == nullptr) return Errorf("operator '{}' does not exist", id);
    if (!found->CanProcess()) return Errorf("operator '{}' can not process entries", id);
    outs.push_back(found);
  }
  // Assigned only after every ID has been resolved, so a failed call leaves the earlier wiring as
  // it was.
  OutputOperators = std::move(outs);
  return Error();
}

// Gives copies to all outputs but the last, which gets the original: three outputs cost two
// copies. The original must go last, because Process takes ownership and the entry could not be
// copied afterwards. Errors of the earlier outputs are only logged, and the caller sees the last
// one's result.
Error WriterOperator::Write(const Context& ctx, entry::Entry* e) const {
  if (OutputOperators.empty()) {
    entry::Put(e);
    return Error();
  }
  for (size_t i = 0; i + 1 < OutputOperators.size(); ++i) {
    if (Error err = OutputOperators[i]->Process(ctx, e->Copy())) {
      Logger().Error("Failed to process entry", log::Err(err));
    }
  }
  return OutputOperators.back()->Process(ctx, e);
}

Error WriterOperator::WriteBatch(const Context& ctx, std::vector<entry::Entry*> entries) const {
  if (OutputOperators.empty()) {
    for (entry::Entry* e : entries) entry::Put(e);
    return Error();
  }
  for (size_t i = 0; i + 1 < OutputOperators.size(); ++i) {
    // Each output needs its own list of fresh copies, since ProcessBatch takes over both the list
    // and its entries.
    std::vector<entry::Entry*> copies;
    copies.reserve(entries.size());
    for (const entry::Entry* e : entries) copies.push_back(e->Copy());
    if (Error err = OutputOperators[i]->ProcessBatch(ctx, std::move(copies))) {
      Logger().Error("Failed to process entries", log::Err(err));
    }
  }
  return OutputOperators.back()->ProcessBatch(ctx, std::move(entries));
}

Result<TransformerOperator> TransformerConfig::Build(const component::TelemetrySettings& set) const {
  auto writer = WriterConfig::Build(set);
  // Adds the operator's ID to the error, whichever lower layer raised it.
  if (!writer.ok()) return tramleterrors::WithDetails(writer.error(), {"operator_id", ID()});
  if (OnError != kSendOnError && OnError != kSendOnErrorQuiet && OnError != kDropOnError &&
      OnError != kDropOnErrorQuiet) {
    return tramleterrors::NewError(
        "operator config has an invalid `on_error` field.",
        "ensure that the `on_error` field is set to one of `send`, `send_quiet`, `drop`, `drop_quiet`.",
        {"on_error", OnError});
  }
  TransformerOperator t;
  static_cast<WriterOperator&>(t) = std::move(writer).value();
  t.OnError = OnError;
  // An empty expression leaves the operator's IfExpr unset, and Skip then lets every entry be
  // processed.
  if (!IfExpr.empty()) {
    auto prog = ExprCompileBool(IfExpr);
    if (!prog.ok()) return WithCause(fmt::format("failed to compile expression '{}': {}", IfExpr, prog.error().Message()), prog.error());
    t.IfExpr = std::move(prog).value();
  }
  return t;
}

// Returns true when the expression does not match. For `body.level == 3`, an entry with level 3
// gives false and is processed. A result that is not a boolean, such as nil, counts as no match.
Result<bool> TransformerOperator::Skip(const Context&, const entry::Entry* e) const {
  if (!IfExpr) return false;
  ExprEnv* env = GetExprEnv(e);
  exprlang::PooledMachine machine;
  auto v = IfExpr->Run(*machine, *env);
  // Given back before the result is checked, so a failed run returns the environment as well.
  PutExprEnv(env);
  if (!v.ok()) return Wrap(v.error(), "running if expr");
  return !(v.value().IsBool() && v.value().AsBool());
}

// Settles an entry whose processing failed: it is logged, then sent on through write or released,
// depending on OnError. Without a quiet mode the original error is returned even if the entry was
// sent on successfully. The quiet modes log at debug level and return no error.
Error TransformerOperator::HandleEntryErrorWithWrite(const Context& ctx, entry::Entry* e, const Error& err,
                                                     const WriteFunc& write) const {
  if (e == nullptr) return NewError("got a nil entry, this should not happen and is potentially a bug");
  const bool quiet = OnError == kSendOnErrorQuiet || OnError == kDropOnErrorQuiet;
  const log::Level level = quiet ? log::Level::kDebug : log::Level::kError;
  // Formatting the timestamp and attributes costs time, so it is skipped when the level is off.
  // Logging has to come first, as the entry is gone after write or Put.
  if (Logger().Enabled(level)) {
    std::vector<log::Field> fields;
    if (err) fields.push_back(log::Err(err));
    fields.push_back(log::String("action", OnError));
    fields.push_back(log::String("entry.timestamp", entry::FormatRFC3339Nano(e->Timestamp)));
    if (e->Attributes) {
      for (const auto& [k, v] : *e->Attributes) fields.push_back(log::Any(k, ToLogValue(v)));
    }
    Logger().Log(level, "Failed to process entry", fields);
  }
  if (OnError == kSendOnError || OnError == kSendOnErrorQuiet) {
    // A failed send is returned here, before the quiet check, so even `send_quiet` reports it.
    if (Error werr = write(ctx, e)) return Wrap(werr, "failed to send entry after error");
  } else {
    entry::Put(e);
  }
  if (quiet) return Error();
  return err;
}

Error TransformerOperator::HandleEntryError(const Context& ctx, entry::Entry* e, const Error& err) const {
  return HandleEntryErrorWithWrite(ctx, e, err, [this](const Context& c, entry::Entry* en) { return Write(c, en); });
}

// Templates are compiled here, so a malformed attribute or resource expression fails at build time
// rather than with the first entry.
Result<InputOperator> InputConfig::Build(const component::TelemetrySettings& set) const {
  auto writer = WriterConfig::Build(set);
  if (!writer.ok()) return tramleterrors::WithDetails(writer.error(), {"operator_id", ID()});
  auto attr = attributer.Build();
  if (!attr.ok()) return tramleterrors::WithDetails(attr.error(), {"operator_id", ID()});
  auto ident = identifier.Build();
  if (!ident.ok()) return tramleterrors::WithDetails(ident.error(), {"operator_id", ID()});
  InputOperator in;
  static_cast<WriterOperator&>(in) = std::move(writer).value();
  in.attributer = std::move(attr).value();
  in.identifier = std::move(ident).value();
  return in;
}

namespace {

Error CannotProcess() {
  return tramleterrors::NewError("Operator can not process logs.",
                                 "Ensure that operator is not configured to receive logs from other operators");
}

}  // namespace

// An input creates entries itself and accepts none from other operators; one that arrives is
// logged, released and refused.
Error InputOperator::Process(const Context&, entry::Entry* e) {
  Logger().Error("Operator received an entry, but can not process");
  entry::Put(e);
  return CannotProcess();
}

Error InputOperator::ProcessBatch(const Context&, std::vector<entry::Entry*> entries) {
  Logger().Error("Operator received a batch of entries, but can not process");
  for (entry::Entry* e : entries) entry::Put(e);
  return CannotProcess();
}

// The caller owns the returned entry. The body is set first because the templates may read it, and
// attributes come before the resource, so resource templates can use the attributes just stamped.
// If either step fails the entry is released, and the body moved into it is lost.
Result<entry::Entry*> InputOperator::NewEntry(entry::Value body) const {
  entry::Entry* e = entry::New();
  e->Body = std::move(body);
  if (Error err = attributer.Attribute(e)) {
    entry::Put(e);
    return Wrap(err, "add attributes to entry");
  }
  if (Error err = identifier.Identify(e)) {
    entry::Put(e);
    return Wrap(err, "add resource keys to entry");
  }
  return e;
}

Result<OutputOperator> OutputConfig::Build(const component::TelemetrySettings& set) const {
  auto basic = BasicConfig::Build(set);
  if (!basic.ok()) return basic.error();
  OutputOperator out;
  static_cast<BasicOperator&>(out) = std::move(basic).value();
  return out;
}

// Replaces the basic layer's refusal with an error that also carries a suggestion.
Error OutputOperator::SetOutputs(const std::vector<std::shared_ptr<Operator>>&) {
  return tramleterrors::NewError("Operator can not output, but is attempting to set an output.",
                                 "This is an unexpected internal error. Please submit a bug/issue.");
}

WriterConfig NewWriterConfig(std::string id, std::string type) {
  WriterConfig c;
  c.OperatorID = std::move(id);
  c.OperatorType = std::move(type);
  return c;
}

TransformerConfig NewTransformerConfig(std::string id, std::string type) {
  TransformerConfig c;
  // Assigns only the writer part, so the transformer's own fields, such as OnError, keep their
  // defaults.
  static_cast<WriterConfig&>(c) = NewWriterConfig(std::move(id), std::move(type));
  return c;
}

InputConfig NewInputConfig(std::string id, std::string type) {
  InputConfig c;
  static_cast<WriterConfig&>(c) = NewWriterConfig(std::move(id), std::move(type));
  return c;
}

OutputConfig NewOutputConfig(std::string id, std::string type) {
  OutputConfig c;
  c.OperatorID = std::move(id);
  c.OperatorType = std::move(type);
  return c;
}

}  // namespace kes::tramlet::helper
