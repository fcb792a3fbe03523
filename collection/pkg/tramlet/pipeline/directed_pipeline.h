// The operator pipeline: a list of operator configurations built into a directed acyclic graph of
// operators, started downstream first and stopped upstream first. Entries flow between operators
// by direct calls; the pipeline is not on the data path.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collection/pkg/tramlet/operator/config.h"
#include "collection/pkg/tramlet/operator/operator.h"
#include "core/internal/dag/dag.h"

namespace kes::tramlet::pipeline {

using operators::Operator;

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // In topological order (every operator before those it outputs to).
  virtual std::vector<std::shared_ptr<Operator>> Operators() const = 0;
  virtual Result<std::string> Render() const = 0;
  virtual Error Start(std::shared_ptr<operators::Persister> persister) = 0;
  virtual Error Stop() = 0;
};

class OperatorNode {
 public:
  OperatorNode(std::shared_ptr<operators::Operator> op, std::map<std::string, int64_t> outputs, int64_t id)
      : operator_(std::move(op)), outputIDs_(std::move(outputs)), id_(id) {}
  const std::shared_ptr<operators::Operator>& Operator() const { return operator_; }
  int64_t ID() const { return id_; }
  std::string DOTID() const { return operator_->ID(); }
  const std::map<std::string, int64_t>& OutputIDs() const { return outputIDs_; }

 private:
  std::shared_ptr<operators::Operator> operator_;
  std::map<std::string, int64_t> outputIDs_;
  int64_t id_;
};

// The node id of an operator id: its 64-bit FNV-1a hash, as a signed number.
int64_t NodeID(std::string_view operator_id);

class DirectedPipeline final : public Pipeline {
 public:
  std::vector<std::shared_ptr<Operator>> Operators() const override;
  // The graph in the DOT language: digraph G, one node per operator named by its id.
  Result<std::string> Render() const override;
  // Once; later calls fail with "pipeline already started".
  Error Start(std::shared_ptr<operators::Persister> persister) override;
  // Once; later calls fail with "pipeline already stopped". Stops every operator, errors joined.
  Error Stop() override;

 private:
  friend Result<std::shared_ptr<DirectedPipeline>> NewDirectedPipeline(std::vector<std::shared_ptr<Operator>> ops);
  bool Sorted(std::vector<int64_t>& order) const;

  std::map<int64_t, std::shared_ptr<OperatorNode>> nodes_;
  dag::Edges out_;
  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
};

Result<std::shared_ptr<DirectedPipeline>> NewDirectedPipeline(std::vector<std::shared_ptr<Operator>> ops);

struct Config {
  std::optional<std::vector<operators::Config>> Operators;
  std::shared_ptr<Operator> DefaultOutput;

  // "logger must be provided", "operators must be specified", "empty pipeline not allowed", the
  // first operator build error, or the graph's errors.
  Result<std::shared_ptr<DirectedPipeline>> Build(const component::TelemetrySettings& set);
};

// Gives operators configured without an id (their id is their type) unique ids: json_parser,
// json_parser1, json_parser2, skipping ids already taken.
void DeduplicateIDs(std::vector<operators::Config>& ops);

}  // namespace kes::tramlet::pipeline
