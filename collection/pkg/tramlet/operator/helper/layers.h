// The layers every operator is assembled from: identity and logger (Basic), outputs and fan-out
// (Writer), the on_error policy and the `if` expression (Transformer), entry creation (Input) and
// the end of a chain (Output). Each has a configuration half, whose keys sit at the level of the
// operator's own keys, and an operator half that the configuration's Build produces; a concrete
// operator derives from the operator half it needs and is constructed from the built layer.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collection/pkg/exprlang/exprlang.h"
#include "collection/pkg/tramlet/entry/entry.h"
#include "collection/pkg/tramlet/operator/helper/expr.h"
#include "collection/pkg/tramlet/operator/operator.h"
#include "core/base/context.h"
#include "core/component/telemetry.h"

namespace kes::tramlet::helper {

using operators::Operator;

// The on_error modes.
inline constexpr std::string_view kSendOnError = "send";
inline constexpr std::string_view kSendOnErrorQuiet = "send_quiet";
inline constexpr std::string_view kDropOnError = "drop";
inline constexpr std::string_view kDropOnErrorQuiet = "drop_quiet";

// ---- Basic ----

class BasicOperator : public Operator {
 public:
  std::string ID() const override { return OperatorID.empty() ? OperatorType : OperatorID; }
  std::string Type() const override { return OperatorType; }
  const log::Logger& Logger() const override { return settings.Logger; }
  Error Start(std::shared_ptr<operators::Persister>) override { return Error(); }
  Error Stop() override { return Error(); }
  // The layers above supply these; at this layer an operator neither takes nor sends entries.
  bool CanOutput() const override { return false; }
  bool CanProcess() const override { return false; }
  std::vector<std::string> GetOutputIDs() const override { return {}; }
  std::vector<Operator*> Outputs() const override { return {}; }
  void SetOutputIDs(std::vector<std::string>) override {}
  Error SetOutputs(const std::vector<std::shared_ptr<Operator>>&) override;
  // Concrete operators that take entries override these.
  Error Process(const Context&, entry::Entry* e) override;
  Error ProcessBatch(const Context&, std::vector<entry::Entry*> entries) override;

  std::string OperatorID;
  std::string OperatorType;
  component::TelemetrySettings settings;
};

struct BasicConfig {
  std::string OperatorID;
  std::string OperatorType;

  template <class V>
  void Visit(V& v) {
    v("id", OperatorID);
    v("type", OperatorType);
  }
  std::string ID() const { return OperatorID.empty() ? OperatorType : OperatorID; }
  std::string Type() const { return OperatorType; }
  void SetID(std::string id) { OperatorID = std::move(id); }
  // "missing required `type` field.", "operator build context is missing a logger." (agent errors).
  Result<BasicOperator> Build(const component::TelemetrySettings& set) const;
};

// ---- Writer ----

class WriterOperator : public BasicOperator {
 public:
  bool CanOutput() const override { return true; }
  bool CanProcess() const override { return false; }
  std::vector<std::string> GetOutputIDs() const override { return OutputIDs; }
  std::vector<Operator*> Outputs() const override { return OutputOperators; }
  void SetOutputIDs(std::vector<std::string> ids) override { OutputIDs = std::move(ids); }
  // "operator '<id>' does not exist", "operator '<id>' can not process entries".
  Error SetOutputs(const std::vector<std::shared_ptr<Operator>>& operators) override;

  // Every output but the last gets a copy; the last gets the entry itself and gives the result.
  Error Write(const Context& ctx, entry::Entry* e) const;
  Error WriteBatch(const Context& ctx, std::vector<entry::Entry*> entries) const;

  std::vector<std::string> OutputIDs;
  std::vector<Operator*> OutputOperators;
};

struct WriterConfig : BasicConfig {
  std::vector<std::string> OutputIDs;

  template <class V>
  void Visit(V& v) {
    BasicConfig::Visit(v);
    v("output", OutputIDs);
  }
  Result<WriterOperator> Build(const component::TelemetrySettings& set) const;
};

// ---- Transformer ----

// A function that forwards an entry.
using WriteFunc = std::function<Error(const Context&, entry::Entry*)>;

class TransformerOperator : public WriterOperator {
 public:
  bool CanProcess() const override { return true; }

  // Whether the entry passes untouched because `if` yields false ("running if expr: <cause>").
  Result<bool> Skip(const Context& ctx, const entry::Entry* e) const;
  // Applies the on_error mode to a failed entry.
  Error HandleEntryErrorWithWrite(const Context& ctx, entry::Entry* e, const Error& err, const WriteFunc& write) const;
  Error HandleEntryError(const Context& ctx, entry::Entry* e, const Error& err) const;

  // One entry: skip check, transform, write.
  template <class Transform>
  Error ProcessWith(const Context& ctx, entry::Entry* e, Transform&& transform) const {
    auto skip = Skip(ctx, e);
    if (!skip.ok()) return HandleEntryError(ctx, e, skip.error());
    if (!skip.value()) {
      if (Error err = transform(e)) return HandleEntryError(ctx, e, err);
    }
    return Write(ctx, e);
  }

  // A batch: every surviving entry (also those forwarded after a failure in a send mode) in one
  // WriteBatch, in input order; the errors joined, one per line.
  template <class Transform>
  Error ProcessBatchWithTransform(const Context& ctx, std::vector<entry::Entry*> entries, Transform&& transform) const {
    std::vector<entry::Entry*> batch;
    batch.reserve(entries.size());
    std::vector<Error> errs;
    const WriteFunc to_batch = [&batch](const Context&, entry::Entry* e) {
      batch.push_back(e);
      return Error();
    };
    for (entry::Entry* e : entries) {
      auto skip = Skip(ctx, e);
      if (!skip.ok()) {
        errs.push_back(HandleEntryErrorWithWrite(ctx, e, skip.error(), to_batch));
      } else if (skip.value()) {
        batch.push_back(e);
      } else if (Error err = transform(e)) {
        errs.push_back(HandleEntryErrorWithWrite(ctx, e, err, to_batch));
      } else {
        batch.push_back(e);
      }
    }
    errs.push_back(WriteBatch(ctx, std::move(batch)));
    return Join(errs, "\n");
  }

  // Calls process for each entry; the failures joined with "; ".
  template <class ProcessFn>
  Error ProcessBatchWith(const Context& ctx, std::vector<entry::Entry*> entries, ProcessFn&& process) const {
    std::vector<Error> errs;
    for (entry::Entry* e : entries) {
      if (Error err = process(ctx, e)) errs.push_back(std::move(err));
    }
    return Join(errs, "; ");
  }

  std::string OnError;
  std::optional<exprlang::Program> IfExpr;
};

struct TransformerConfig : WriterConfig {
  std::string OnError = std::string(kSendOnError);
  std::string IfExpr;

  template <class V>
  void Visit(V& v) {
    WriterConfig::Visit(v);
    v("on_error", OnError);
    v("if", IfExpr);
  }
  Result<TransformerOperator> Build(const component::TelemetrySettings& set) const;
};

// ---- Input ----

class InputOperator : public WriterOperator {
 public:
  bool CanProcess() const override { return false; }
  // Inputs take no entries: logged and refused ("Operator can not process logs.").
  Error Process(const Context& ctx, entry::Entry* e) override;
  Error ProcessBatch(const Context& ctx, std::vector<entry::Entry*> entries) override;
  // A new entry with the body, the attributes and the resource keys
  // ("add attributes to entry: <cause>", "add resource keys to entry: <cause>").
  Result<entry::Entry*> NewEntry(entry::Value body) const;

  Attributer attributer;
  Identifier identifier;
};

struct InputConfig : WriterConfig {
  AttributerConfig attributer;
  IdentifierConfig identifier;

  template <class V>
  void Visit(V& v) {
    WriterConfig::Visit(v);
    v.Squash("attributer", attributer);
    v.Squash("identifier", identifier);
  }
  Result<InputOperator> Build(const component::TelemetrySettings& set) const;
};

// ---- Output ----

class OutputOperator : public BasicOperator {
 public:
  bool CanOutput() const override { return false; }
  bool CanProcess() const override { return true; }
  std::vector<std::string> GetOutputIDs() const override { return {}; }
  std::vector<Operator*> Outputs() const override { return {}; }
  void SetOutputIDs(std::vector<std::string>) override {}
  // "Operator can not output, but is attempting to set an output." (agent error).
  Error SetOutputs(const std::vector<std::shared_ptr<Operator>>&) override;
};

struct OutputConfig : BasicConfig {
  Result<OutputOperator> Build(const component::TelemetrySettings& set) const;
};

// Constructors of the configuration layers with an operator id and type.
WriterConfig NewWriterConfig(std::string id, std::string type);
TransformerConfig NewTransformerConfig(std::string id, std::string type);
InputConfig NewInputConfig(std::string id, std::string type);
OutputConfig NewOutputConfig(std::string id, std::string type);

}  // namespace kes::tramlet::helper
